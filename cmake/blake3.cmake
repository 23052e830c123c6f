# BLAKE3 from the C sources Debian installs with its Rust crate; the portable
# code is plenty for the short hashes of the vault seal and the browser bridge.
# Its own target so that the storage layer and the browser host both link it.
file(GLOB QUILLMAR_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
find_path(QUILLMAR_BLAKE3_DIR blake3.h PATHS ${QUILLMAR_BLAKE3_DIRS} NO_DEFAULT_PATH REQUIRED)
add_library(quillmar_blake3 STATIC
  ${QUILLMAR_BLAKE3_DIR}/blake3.c
  ${QUILLMAR_BLAKE3_DIR}/blake3_dispatch.c
  ${QUILLMAR_BLAKE3_DIR}/blake3_portable.c)
target_compile_definitions(quillmar_blake3 PRIVATE
  BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512 BLAKE3_USE_NEON=0)
target_compile_options(quillmar_blake3 PRIVATE -w)
target_include_directories(quillmar_blake3 SYSTEM PUBLIC ${QUILLMAR_BLAKE3_DIR})
