# ODBC access, sort-key tables and database indexes.
target_sources(nvx_core PRIVATE
  data/VadudDatabase.cpp
  data/VadudDatabaseCatalogue.cpp
  ConnectionRules.cpp
)
# The ODBC installer: installed drivers and data sources for desktop
# database files, and the "WideText" option of a data source's odbc.ini
# section.
pkg_check_modules(ODBCINST REQUIRED IMPORTED_TARGET odbcinst)
target_link_libraries(nvx_core PUBLIC PkgConfig::ODBC PkgConfig::ODBCINST)
# The SQLite library that the SQLite ODBC driver loads too: a restricted
# server guards every SQLite connection of its process through it.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(nvx_core PRIVATE PkgConfig::SQLITE3)

# Fresh SQLite and PostgreSQL databases for tests that use real drivers.
if(NVX_TESTS)
  add_library(nvx_test_databases STATIC data/tests/support/TestDatabases.cpp)
  target_link_libraries(nvx_test_databases PUBLIC GTest::gtest PkgConfig::ODBC nvx_options
    nvx_test_code)
endif()

nvx_test_program(core_odbc_tests
  SOURCES data/tests/VadudDatabaseTest.cpp
  LIBS nvx_core nvx_test_databases)
