# Compiler settings shared by every target of ours, and the helpers that
# declare a module's library and its test program.

add_library(nvx_options INTERFACE)
target_compile_options(nvx_options INTERFACE -Wall -Wextra)
# Our shared libraries never have their own functions replaced from outside:
# calls inside a library bind to it directly (and may be inlined), calls
# between libraries go through the GOT without lazy-binding stubs. Searches
# run each statement on cold caches, where every stub costs.
target_compile_options(nvx_options INTERFACE -fno-semantic-interposition -fno-plt)
if(NVX_WERROR)
  target_compile_options(nvx_options INTERFACE -Werror)
endif()
if(NVX_SANITIZE)
  target_compile_options(nvx_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(nvx_options INTERFACE -fsanitize=address,undefined)
endif()
if(NVX_TSAN)
  target_compile_options(nvx_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(nvx_options INTERFACE -fsanitize=thread)
endif()
target_include_directories(nvx_options INTERFACE ${PROJECT_SOURCE_DIR})

# The tests' own code (their programs and support libraries; mostly
# GoogleTest's macros expanded) is compiled at -O1 in the optimized trees:
# it builds in about half the time of -O2, and the code under test keeps the
# tree's optimization. Link it only from test code: it passes the option on.
add_library(nvx_test_code INTERFACE)
target_compile_options(nvx_test_code INTERFACE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)

# How CTest runs a GoogleTest program: NVX_TEST_SHARDS tests, each running
# a share of the program's tests in one process (GoogleTest's own sharding,
# GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX). A process per test costs more
# than most tests do (a sanitizer's start and exit, a PostgreSQL cluster of
# the test databases), so shards are the default. 0 registers every test on
# its own under its GoogleTest name, so that `ctest -R Suite.Test` picks
# tests; the ThreadSanitizer tree, which runs a few named tests, does so.
set(NVX_TEST_SHARDS 4 CACHE STRING
    "CTest tests per GoogleTest program (0: one CTest test per test)")

# nvx_gtest_tests(<target> [ISOLATED]): registers the GoogleTest program
# <target> with CTest as NVX_TEST_SHARDS says. ISOLATED programs hold tests
# that need a process of their own (for example each points the ODBC driver
# manager at other data sources, which it reads once per process): they are
# registered test by test whatever the setting. Tests run in the build
# folder of their module; NVX_TEST_SOURCE_DIR names the source tree.
function(nvx_gtest_tests target)
  cmake_parse_arguments(ARG "ISOLATED" "" "" ${ARGN})
  set(environment "NVX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_ISOLATED OR NVX_TEST_SHARDS EQUAL 0)
    gtest_discover_tests(${target}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES ENVIRONMENT "${environment}"
      DISCOVERY_TIMEOUT 60)
    return()
  endif()
  math(EXPR last "${NVX_TEST_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${target}.shard${shard} COMMAND ${target}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${target}.shard${shard} PROPERTIES ENVIRONMENT
      "${environment};GTEST_TOTAL_SHARDS=${NVX_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# nvx_test_program(<name> SOURCES <files...> LIBS <targets...> [ISOLATED]):
# one GoogleTest program, registered with CTest by nvx_gtest_tests. Its
# main starts the process as every program starts: nvx_test_main (the core
# library's start) from the core module up, nvx_platform_test_main (the
# character type alone) in the modules below it.
function(nvx_test_program name)
  if(NOT NVX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "ISOLATED" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(TARGET nvx_test_main)
    set(test_main nvx_test_main)
  else()
    set(test_main nvx_platform_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${test_main} GTest::gmock GTest::gtest
    nvx_options nvx_test_code)
  if(ARG_ISOLATED)
    nvx_gtest_tests(${name} ISOLATED)
  else()
    nvx_gtest_tests(${name})
  endif()
endfunction()

# nvx_compile_alone(<sources...>): keeps these sources (of the current
# folder) out of the unity batches of their target (NVX_UNITY_BUILD): their
# file-local names are also used by another source of the same target.
function(nvx_compile_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
