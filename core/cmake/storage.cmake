# Item rows and sort entries, typed buffered files, the rules of a group and
# the stemmer.
target_sources(nvx_core PRIVATE
  storage/FreeItem.cpp
  MemoryBudget.cpp
  text/GlobalRules.cpp
  storage/MFile.cpp
  text/Stemmer.cpp
)

nvx_test_program(core_storage_tests
  SOURCES
    storage/tests/FreeItemTest.cpp
    text/tests/GlobalRulesTest.cpp
    storage/tests/MFileTest.cpp
    text/tests/StemmerTest.cpp
  LIBS nvx_core)
