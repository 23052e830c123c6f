# BLAKE3 from the C sources Debian installs with its Rust crate. On x86-64 its
# own SSE/AVX assembly goes in too, chosen at run time by the processor: the
# import's read-back check and the backups hash files of a hundred MB, where
# the portable code runs at a fifth of the speed. Its own target so that the
# storage layer and the browser host both link it.
file(GLOB QUILLMAR_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
find_path(QUILLMAR_BLAKE3_DIR blake3.h PATHS ${QUILLMAR_BLAKE3_DIRS} NO_DEFAULT_PATH REQUIRED)
add_library(quillmar_blake3 STATIC
  ${QUILLMAR_BLAKE3_DIR}/blake3.c
  ${QUILLMAR_BLAKE3_DIR}/blake3_dispatch.c
  ${QUILLMAR_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  enable_language(ASM)
  target_sources(quillmar_blake3 PRIVATE
    ${QUILLMAR_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${QUILLMAR_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${QUILLMAR_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${QUILLMAR_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  target_compile_definitions(quillmar_blake3 PRIVATE BLAKE3_USE_NEON=0)
else()
  target_compile_definitions(quillmar_blake3 PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
endif()
target_compile_options(quillmar_blake3 PRIVATE -w)
target_include_directories(quillmar_blake3 SYSTEM PUBLIC ${QUILLMAR_BLAKE3_DIR})
