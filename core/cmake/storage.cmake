# Item rows and sort entries, typed buffered files, the rules of a group and
# the stemmer.
target_sources(nvx_core PRIVATE
  storage/FreeItem.cpp
  MemoryBudget.cpp
  GlobalRules.cpp
  storage/MFile.cpp
  Stemmer.cpp
)

nvx_test_program(core_storage_tests
  SOURCES
    storage/tests/FreeItemTest.cpp
    tests/GlobalRulesTest.cpp
    storage/tests/MFileTest.cpp
    tests/StemmerTest.cpp
  LIBS nvx_core)
