# Findex files (word tree and word records) and deleted-key files.
target_sources(Sarnic PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/SaDelete.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SaFIndex.cpp
)

nvx_test_program(builder_findex_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaFIndexTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaFIndexLongWordTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaDeleteTest.cpp
          ${PROJECT_SOURCE_DIR}/core/wire/tests/support/FakeServer.cpp
          ${PROJECT_SOURCE_DIR}/core/wire/tests/support/Loopback.cpp
  LIBS Sarnic nvx_test_databases)
