# The whole search road end to end: findexes, an order and a repository built
# by the builder from SQLite and PostgreSQL, searches locally and through the
# engine server on loopback, the rewritten SQL run on the database.
nvx_test_program(search_endtoend_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SearchRoadTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/WideTextTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/SearchWordsTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/KeyRangeTest.cpp
  LIBS norvex Sarnic nvx_test_databases nvx_test_support)
if(TARGET search_endtoend_tests)
  add_dependencies(search_endtoend_tests nvxserver)
  target_compile_definitions(search_endtoend_tests PRIVATE
    NVX_ENGINE_SERVER="$<TARGET_FILE:nvxserver>")
endif()
