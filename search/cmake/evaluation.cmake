# The evaluation of search statements: word lookup in findexes and their
# companions, sound rules, and the merge and scoring of partial results.
target_sources(norvex PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/GiRules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiRunUnion.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiTreeRowsetSearch.cpp
)

nvx_test_program(search_evaluation_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiRulesTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiEvaluationTest.cpp
  LIBS norvex Sarnic nvx_test_databases)
