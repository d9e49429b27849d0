# The findex reader, the search session and the search server object.
target_sources(norvex PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/GiFIndex.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiMemory.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/GiStartPoint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ZiVuz.cpp
)

nvx_test_program(search_reader_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiFIndexTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/GiStartPointTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/ZiVuzTest.cpp
          ${PROJECT_SOURCE_DIR}/core/wire/tests/support/Loopback.cpp
          ${PROJECT_SOURCE_DIR}/core/wire/tests/support/RecordingServer.cpp
  LIBS norvex Sarnic)
