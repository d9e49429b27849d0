# Orders: the order sort, the order column files and the order files.
target_sources(Sarnic PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/SaOrder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SaOrderColumns.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SaOrderSort.cpp
)

nvx_test_program(builder_order_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaOrderSortTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaOrderTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/OrderFixture.cpp
  LIBS Sarnic nvx_test_databases)
