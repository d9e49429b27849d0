# Message stream, socket client and lock manager.
target_sources(nvx_core PRIVATE
  wire/Stream.cpp
  wire/ServerAuth.cpp
  wire/ECComClient.cpp
  sharing/LockManager.cpp
  sharing/ReplicaLag.cpp
)

nvx_test_program(core_wire_tests
  SOURCES
    wire/tests/StreamTest.cpp
    wire/tests/ServerAuthTest.cpp
    wire/tests/ECComClientTest.cpp
    sharing/tests/LockManagerTest.cpp
    wire/tests/support/Loopback.cpp
    wire/tests/support/FakeServer.cpp
  LIBS nvx_core)
