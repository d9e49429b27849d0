# Build statements: the command object that parses statement lists, and the
# text functions applied to column text while a findex is built.
target_sources(Sarnic PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/SaCmd.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TextFunctions.cpp
)

nvx_test_program(builder_statement_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaCmdTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/TextFunctionsTest.cpp
  LIBS Sarnic)
