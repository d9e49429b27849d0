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

# nvx_test_program(<name> SOURCES <files...> LIBS <targets...>): one
# GoogleTest program, registered test by test with CTest. Tests run in the
# build folder of their module; NVX_TEST_SOURCE_DIR names the source tree.
function(nvx_test_program name)
  if(NOT NVX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main nvx_options)
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "NVX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
    DISCOVERY_TIMEOUT 60)
endfunction()
