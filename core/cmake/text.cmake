# Words: the word pipeline shared by the findex builder, the flex-data
# indexer and the search engine (cutting, stemming, the rules of a group),
# and the search engine's word matching (pattern split form, wildcard
# match, edit measures and date texts).
target_sources(nvx_core PRIVATE
  text/GlobalRules.cpp
  text/Split.cpp
  text/Stemmer.cpp
  text/StringFuncUSearch.cpp
  text/ValueSearch.cpp
  text/WordCutter.cpp
)

nvx_test_program(core_text_tests
  SOURCES
    text/tests/GlobalRulesTest.cpp
    text/tests/StemmerTest.cpp
    text/tests/SplitTest.cpp
    text/tests/WordCutterTest.cpp
    text/tests/WordCutterAgreementTest.cpp
  LIBS nvx_core)
