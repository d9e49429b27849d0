# Message stream, socket client and lock manager.
target_sources(nvx_core PRIVATE
  wire/Stream.cpp
  wire/ServerAuth.cpp
  wire/ECComClient.cpp
  LockManager.cpp
  ReplicaLag.cpp
)

nvx_test_program(core_wire_tests
  SOURCES
    wire/tests/StreamTest.cpp
    wire/tests/ServerAuthTest.cpp
    wire/tests/ECComClientTest.cpp
    tests/LockManagerTest.cpp
    wire/tests/support/Loopback.cpp
    wire/tests/support/FakeServer.cpp
  LIBS nvx_core)
