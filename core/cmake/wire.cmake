# Talking to the servers: the message stream, the server handshake and the
# socket client.
target_sources(nvx_core PRIVATE
  wire/ECComClient.cpp
  wire/ServerAuth.cpp
  wire/Stream.cpp
)

nvx_test_program(core_wire_tests
  SOURCES
    wire/tests/StreamTest.cpp
    wire/tests/ServerAuthTest.cpp
    wire/tests/ECComClientTest.cpp
    wire/tests/support/Loopback.cpp
    wire/tests/support/FakeServer.cpp
  LIBS nvx_core)
