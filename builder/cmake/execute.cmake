# Statement execution: findex, order, delete, drop, key and index statements
# run end to end against real files and a SQLite database.
nvx_test_program(builder_execute_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaCmdExecuteTest.cpp
  LIBS Sarnic nvx_test_databases)

# The same statements through the command server object, the engine server
# on loopback and the script runner.
nvx_test_program(builder_execute_server_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaCmdServerTest.cpp
  LIBS Sarnic nvx_test_databases nvx_test_support)
if(TARGET builder_execute_server_tests)
  add_dependencies(builder_execute_server_tests nvxserver nvxExecute)
  target_compile_definitions(builder_execute_server_tests PRIVATE
    NVX_ENGINE_SERVER="$<TARGET_FILE:nvxserver>"
    NVX_EXECUTE="$<TARGET_FILE:nvxExecute>")
endif()
