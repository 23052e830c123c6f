# The precompiled headers (QUILLMAR_PCH): one for the libraries, one for the test programs,
# each built once by a target of its own and reused by every target of its kind. The GTK and
# WebKit headers are left out: one file reads them.
set(quillmar_pch_headers_lib <nlohmann/json.hpp> <fmt/format.h> <algorithm> <chrono> <cstdint>
    <functional> <map> <memory> <optional> <string> <string_view> <vector>)
set(quillmar_pch_headers_test ${quillmar_pch_headers_lib} <gtest/gtest.h> <filesystem>)

# Sources a unity build (CMAKE_UNITY_BUILD, as CI builds) compiles on their own: their
# file-local names clash with another file's of the same target. Globs from the repository root.
set(quillmar_unity_alone
  src/platform/files.cpp
  src/platform/beneath_root.cpp
  src/page_bridge/page_bridge.cpp
  src/platform/local_authentication.cpp
  src/platform/secure_store.cpp
  src/platform/terminal_launcher.cpp
  src/storage/durable_write.cpp
  src/unlock/master_password_change.cpp
  src/unlock/telegram.cpp
  # Each has its own table of command rows, kRows.
  src/shell/dispatch_*.cpp
  # test_without_hooks links its own copies of these: each must stay an archive member alone.
  src/platform/automation.cpp
  src/platform/scripted_confirmation.cpp
  src/platform/http_client.cpp
  src/server_sync/sync_settings.cpp
  src/server_sync/device_sync_provisioning.cpp
  src/unlock/notification_endpoints.cpp
  src/password_health/breach_endpoints.cpp
  src/updater/version_check.cpp
  tests/document/elements_json_test.cpp
  tests/document/settings_test.cpp
  tests/document/sync_metadata_test.cpp
  tests/password_generator/password_generator_test.cpp
  tests/storage/vault_crypt_test.cpp
  tests/unlock/telegram_test.cpp
  # Its own account and vault ids, as other hosted-sync tests have theirs.
  tests/server_sync/merge_two_device_test.cpp
  # Each on its own: the other files of their targets keep their batches.
  src/platform/host_info.cpp
  tests/server_sync/history_restore_test.cpp
  tests/server_sync/shown_times_test.cpp
  # Both name their error kinds Kind.
  tests/password_health/range_provider_test.cpp
  tests/password_health/account_provider_test.cpp)

function(quillmar_unity_exclusions sources)
  foreach(pattern IN LISTS quillmar_unity_alone)
    file(GLOB matches ${PROJECT_SOURCE_DIR}/${pattern})
    foreach(file IN LISTS matches)
      if(file IN_LIST sources)
        set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
endfunction()

function(quillmar_use_pch target kind)
  if(NOT QUILLMAR_PCH)
    return()
  endif()
  set(pch quillmar_pch_${kind})
  if(NOT TARGET ${pch})
    # Built with what every user of it has (the flags of common and, for tests, GoogleTest),
    # so the compiler accepts it for each of them.
    add_library(${pch} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_link_libraries(${pch} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    if(kind STREQUAL "lib")
      target_compile_options(${pch} PRIVATE ${QUILLMAR_FUZZ_COVERAGE})
    endif()
    if(kind STREQUAL "test")
      target_compile_options(${pch} PRIVATE ${QUILLMAR_TEST_PROGRAM_OPTIONS})
      target_link_libraries(${pch} PRIVATE GTest::gtest)
      # Compiled as the test programs are: position-independent for an executable, not a library.
      set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      if(CMAKE_POSITION_INDEPENDENT_CODE)
        target_compile_options(${pch} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      endif()
    endif()
    target_precompile_headers(${pch} PRIVATE ${quillmar_pch_headers_${kind}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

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
  quillmar_unity_exclusions("${sources}")
  target_include_directories(quillmar_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quillmar_${name} PUBLIC ${ARG_DEPS})
  target_compile_options(quillmar_${name} PRIVATE ${QUILLMAR_FUZZ_COVERAGE})
  quillmar_use_pch(quillmar_${name} lib)
  add_library(quillmar::${name} ALIAS quillmar_${name})
endfunction()

# Data from outside the project is read where it lies, beside the checkout;
# tests whose data is absent skip. Point this elsewhere to see them without it.
cmake_path(SET quillmar_shared_data_default NORMALIZE "${PROJECT_SOURCE_DIR}/../shared/data")
set(QUILLMAR_SHARED_DATA_DIR "${quillmar_shared_data_default}" CACHE PATH
    "Folder of the data the tests read from outside the project")

# Each test of a program is a ctest test of its own, in a process of its own, unless the
# programs run in this many shards (CI: a process's start costs more than most tests, most of all
# under ASan).
set(QUILLMAR_TEST_SHARDS 0 CACHE STRING "Run each test program in this many shards (0: one test a process)")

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
  quillmar_unity_exclusions("${sources}")
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_options(test_${name} PRIVATE ${QUILLMAR_TEST_PROGRAM_OPTIONS})
  target_compile_definitions(test_${name} PRIVATE
    QUILLMAR_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
    QUILLMAR_SHARED_DATA_DIR="${QUILLMAR_SHARED_DATA_DIR}")
  quillmar_use_pch(test_${name} test)
  if(QUILLMAR_TEST_SHARDS GREATER 0)
    # GoogleTest's own sharding: every test of the program runs in exactly one shard.
    math(EXPR last "${QUILLMAR_TEST_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${name}.shard${shard} COMMAND test_${name})
      set_tests_properties(${name}.shard${shard} PROPERTIES TIMEOUT 1800 ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${QUILLMAR_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(test_${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
