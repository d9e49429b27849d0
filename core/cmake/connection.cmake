# Connection strings and what is shown: the one reader of connection
# strings and the rules they follow (the drivers of the ODBC configuration
# and the PostgreSQL client library's environment among them), the SQLite
# guard that a process restriction installs, the start of every program,
# the one cutter of statement lists, and the sink of every shown line that
# masks the passwords they hold.
target_sources(nvx_core PRIVATE
  connection/ConnectionRules.cpp
  connection/ProgramStart.cpp
  connection/OdbcDrivers.cpp
  connection/PostgresEnvironment.cpp
  connection/ShownLine.cpp
  connection/StatementList.cpp
  connection/SqlGuard.cpp
  connection/SqlWaitStop.cpp
)
# The SQLite library that the SQLite ODBC driver loads too: a restricted
# server guards every SQLite connection of its process through it.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(nvx_core PRIVATE PkgConfig::SQLITE3)

nvx_test_program(core_connection_tests
  SOURCES connection/tests/ConnectionMaskTest.cpp connection/tests/ShownLineTest.cpp
          connection/tests/StatementListTest.cpp
          connection/tests/PostgresEnvironmentTest.cpp
  LIBS nvx_core)
