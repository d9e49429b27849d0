# A findex built from a PostgreSQL SELECT, its files checked structurally.
nvx_test_program(builder_pgbuild_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaFIndexSelectTest.cpp
  LIBS Sarnic nvx_test_databases)
