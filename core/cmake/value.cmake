# Strings and typed values, containers, settings record.
target_sources(nvx_core PRIVATE
  Value.cpp
)

nvx_test_program(core_value_tests
  SOURCES tests/ValueTest.cpp
  LIBS nvx_core)
