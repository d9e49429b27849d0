# Reaching the user's database: ODBC access and its catalogue, sort-key
# tables and database indexes, the checked SELECT of a findex's or order's
# definition and the identity of the connection a definition was made on.
target_sources(nvx_core PRIVATE
  data/ConnectionIdentity.cpp
  data/DefinitionSql.cpp
  data/VadudDatabase.cpp
  data/VadudDatabaseCatalogue.cpp
)

# Fresh SQLite and PostgreSQL databases for tests that use real drivers.
if(NVX_TESTS)
  add_library(nvx_test_databases STATIC data/tests/support/TestDatabases.cpp)
  target_link_libraries(nvx_test_databases PUBLIC GTest::gtest PkgConfig::ODBC nvx_options
    nvx_test_code)
endif()

nvx_test_program(core_data_tests
  SOURCES data/tests/VadudDatabaseTest.cpp data/tests/DefinitionSqlTest.cpp
  LIBS nvx_core nvx_test_databases)
