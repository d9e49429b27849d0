# Search statements: the command tree and command list, the result SQL, the
# repository, collector and definition readers, and the result set's rows
# and key strings.
target_sources(norvex PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/GiCmdTree.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiCmdContainer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiRepository.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiTreeRowset.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/VadudRepository.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/VadudCollector.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/VadudDefinition.cpp
)

nvx_test_program(search_parser_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiCmdTreeTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiRepositoryTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiTreeRowsetTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/KeyTextTest.cpp
  LIBS norvex)
