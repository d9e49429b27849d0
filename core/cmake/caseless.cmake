# Lookups of existing files and folders whatever the case of their names.
target_sources(nvx_core PRIVATE
  CaselessPath.cpp
)

nvx_test_program(core_caseless_tests
  SOURCES tests/CaselessPathTest.cpp
  LIBS nvx_core)
