# Connection strings and what is shown: the one reader of connection
# strings and the rules they follow (the drivers of the ODBC configuration
# and the PostgreSQL client library's environment among them), the SQLite
# guard that a process restriction installs, the start of every program,
# the one cutter of statement lists, the one reader of a search's text, and
# the sink of every shown line that masks the passwords they hold.
#
# A library of its own, which uses platform/ and errors/ alone: it links
# only the platform library (and the ODBC installer's and SQLite's), and its
# sources see no header but theirs and its own. They are compiled with the
# options of every target, but not with its include folder (the source
# tree, where every room's headers lie): their one include folder holds
# links to the rooms they may use, so a header of any other room is not
# found and the compile fails.
add_library(nvx_connection STATIC
  connection/ConnectionRules.cpp
  connection/ProgramStart.cpp
  connection/OdbcDrivers.cpp
  connection/PostgresEnvironment.cpp
  connection/OneStatement.cpp
  connection/SearchText.cpp
  connection/ShownLine.cpp
  connection/StatementList.cpp
  connection/SqlGuard.cpp
  connection/SqlWaitStop.cpp
)
set(connection_includes ${CMAKE_CURRENT_BINARY_DIR}/connection_includes)
file(MAKE_DIRECTORY ${connection_includes}/core)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/platform ${connection_includes}/platform SYMBOLIC)
file(CREATE_LINK ${PROJECT_SOURCE_DIR}/errors ${connection_includes}/errors SYMBOLIC)
file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/connection ${connection_includes}/core/connection
     SYMBOLIC)
target_include_directories(nvx_connection PRIVATE ${connection_includes})
target_compile_options(nvx_connection PRIVATE
  $<TARGET_PROPERTY:nvx_options,INTERFACE_COMPILE_OPTIONS>)
# The SQLite library that the SQLite ODBC driver loads too: a restricted
# server guards every SQLite connection of its process through it.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(nvx_connection
  PUBLIC $<LINK_ONLY:nvx_platform> odbcinst PRIVATE PkgConfig::SQLITE3)
target_link_libraries(nvx_core PUBLIC nvx_connection)

nvx_test_program(core_connection_tests
  SOURCES connection/tests/ConnectionMaskTest.cpp connection/tests/ShownLineTest.cpp
          connection/tests/StatementListTest.cpp connection/tests/SearchTextTest.cpp
          connection/tests/OneStatementTest.cpp
          connection/tests/PostgresEnvironmentTest.cpp connection/tests/SqlGuardTest.cpp
          connection/tests/StatementListCorpusTest.cpp
  LIBS nvx_core PkgConfig::SQLITE3)
if(TARGET core_connection_tests)
  target_compile_definitions(core_connection_tests PRIVATE
    NVX_STATEMENT_LISTS="${CMAKE_CURRENT_SOURCE_DIR}/connection/tests/data/statement_lists.txt")
endif()
