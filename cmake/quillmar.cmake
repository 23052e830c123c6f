# One static library per subsystem: every .cpp in the directory, public headers
# reached as "<subsystem>/<file>.h" from src/. EXCLUDE names subdirectories
# that build libraries of their own.
function(quillmar_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(dir IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(NOT sources)
    # A subsystem whose first sources have not landed yet.
    add_library(quillmar_${name} INTERFACE)
    target_include_directories(quillmar_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(quillmar_${name} INTERFACE ${ARG_DEPS})
    add_library(quillmar::${name} ALIAS quillmar_${name})
    return()
  endif()
  add_library(quillmar_${name} STATIC ${sources})
  target_include_directories(quillmar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillmar_${name} PUBLIC ${ARG_DEPS})
  add_library(quillmar::${name} ALIAS quillmar_${name})
endfunction()

# Data from outside the project is read where it lies, beside the checkout;
# tests whose data is absent skip. Point this elsewhere to see them without it.
cmake_path(SET quillmar_shared_data_default NORMALIZE "${PROJECT_SOURCE_DIR}/../shared/data")
set(QUILLMAR_SHARED_DATA_DIR "${quillmar_shared_data_default}" CACHE PATH
    "Folder of the data the tests read from outside the project")

# One test program per subsystem: every .cpp in tests/<name>/. HOOKS names the files whose
# tests need the test hooks (loopback endpoints, overrides): left out without QUILLMAR_TEST_HOOKS.
function(quillmar_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;HOOKS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(file IN LISTS ARG_HOOKS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "quillmar_test(${name}): no file ${file} to leave out without hooks")
    endif()
    if(NOT QUILLMAR_TEST_HOOKS)
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endif()
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    QUILLMAR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QUILLMAR_SHARED_DATA_DIR="${QUILLMAR_SHARED_DATA_DIR}")
  gtest_discover_tests(test_${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
