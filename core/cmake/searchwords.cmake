# The search engine's word matching: pattern split form, wildcard match,
# edit measures and date texts.
target_sources(nvx_core PRIVATE
  Split.cpp
  StringFuncUSearch.cpp
  ValueSearch.cpp
)

nvx_test_program(core_searchwords_tests
  SOURCES tests/SplitTest.cpp
  LIBS nvx_core)
