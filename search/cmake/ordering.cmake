# Ordering: the order reader and the ordering, grouping and group cursor of
# a result set.
target_sources(norvex PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/GiOrder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiTreeOrder.cpp
)

nvx_test_program(search_ordering_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiOrderTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiTreeOrderTest.cpp
          ${PROJECT_SOURCE_DIR}/builder/tests/support/OrderFixture.cpp
  LIBS norvex Sarnic nvx_test_databases)
