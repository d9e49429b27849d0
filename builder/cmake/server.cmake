# The command server object and its start point: the class `db` registered
# as "Sarnic.db", local and remote calls, workers with progress.
target_sources(Sarnic PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/SaStartPoint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/db.cpp
)

nvx_test_program(builder_server_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/SaStartPointTest.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/dbTest.cpp
          ${PROJECT_SOURCE_DIR}/core/wire/tests/support/FakeServer.cpp
          ${PROJECT_SOURCE_DIR}/core/wire/tests/support/Loopback.cpp
  LIBS Sarnic)
