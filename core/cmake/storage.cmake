# Item rows and sort entries, typed buffered files, the rules of a group and
# the stemmer.
target_sources(nvx_core PRIVATE
  FreeItem.cpp
  MemoryBudget.cpp
  GlobalRules.cpp
  MFile.cpp
  Stemmer.cpp
)

nvx_test_program(core_storage_tests
  SOURCES
    tests/FreeItemTest.cpp
    tests/GlobalRulesTest.cpp
    tests/MFileTest.cpp
    tests/StemmerTest.cpp
  LIBS nvx_core)
