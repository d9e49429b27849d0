# Strings and typed values, containers, settings record.
target_sources(nvx_core PRIVATE
  Collection.cpp
  GlobalDefs.cpp
  Value.cpp
)

nvx_test_program(core_value_tests
  SOURCES tests/ValueTest.cpp tests/CollectionTest.cpp tests/GlobalDefsTest.cpp
  LIBS nvx_core)
