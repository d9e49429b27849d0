# SQL as data access: the SQLite guard of every connection, the checked
# SELECT of a findex's or order's definition and the identity of the
# connection a definition was made on.
target_sources(nvx_core PRIVATE
  SqlGuard.cpp
  data/DefinitionSql.cpp
  data/ConnectionIdentity.cpp
)

nvx_test_program(core_definition_tests
  SOURCES data/tests/DefinitionSqlTest.cpp
  LIBS nvx_core nvx_test_databases)
