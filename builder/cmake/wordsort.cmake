# The findex word sort: source rows over ODBC cut into sorted word entries.
target_sources(Sarnic PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/SaSort.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SaTextSort.cpp
)

nvx_test_program(builder_wordsort_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaSortTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaSortRunSizeTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaTextSortTest.cpp
  LIBS Sarnic nvx_test_databases)
