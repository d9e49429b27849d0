# The word pipeline shared by the findex builder, the flex-data indexer and
# the search engine.
target_sources(nvx_core PRIVATE
  text/WordCutter.cpp
)

nvx_test_program(core_words_tests
  SOURCES text/tests/WordCutterTest.cpp text/tests/WordCutterAgreementTest.cpp
  LIBS nvx_core)
