# The search engine's word matching: pattern split form, wildcard match,
# edit measures and date texts.
target_sources(nvx_core PRIVATE
  text/Split.cpp
  text/StringFuncUSearch.cpp
  text/ValueSearch.cpp
)

nvx_test_program(core_searchwords_tests
  SOURCES text/tests/SplitTest.cpp
  LIBS nvx_core)
