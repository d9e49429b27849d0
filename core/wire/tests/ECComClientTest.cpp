/*
 * Tests the synchronization and lock client against loopback listeners and a fake server. They
 * cover when a request is sent at all, how bad ports, addresses and an unreachable lock server are
 * reported, what a request carries, how refusals, damaged or cut replies and silent peers end, and
 * that a large file item crosses an authenticated connection whole. Each test sets its values
 * through settings_ before it makes a client. The fake server records each request it gets; the
 * tests read those records only after Join.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/wire/ECComClient.h"
#include "core/GlobalDefs.h"
#include "core/wire/tests/support/FakeServer.h"
#include "core/wire/tests/support/Loopback.h"
#include "core/tests/support/Thrown.h"
#include "platform/CodePage.h"

using testing::HasSubstr;

using nvx_test::ThrownText;

namespace {

class ECComClientTest : public testing::Test {
 protected:
  void EnableSync(int port) {
    settings_.Set(kSettingSyncEnabled, "1");
    settings_.Set(kSettingSyncServer, "127.0.0.1");
    settings_.Set(kSettingSyncPort, std::to_string(port));
  }
  CTestSettings settings_;
};

TEST_F(ECComClientTest, SyncRequestsDoNothingUnlessEnabled) {
  CLoopbackListener listener;
  settings_.Set(kSettingSyncServer, "127.0.0.1");
  settings_.Set(kSettingSyncPort, std::to_string(listener.Port()));
  // Only an exact "1" turns synchronization on. The first pass leaves the setting unset, and each
  // later value stays set for the next pass, so all four passes must return 0 without connecting.
  for (const char* enabled : {"", "0", "yes", "1 "}) {
    if (enabled[0] != '\0') settings_.Set(kSettingSyncEnabled, enabled);
    CGlobalDefs defs;
    CECComClient client;
    EXPECT_EQ(client.SynchronizeDeleteFile(defs, "/data/x"), 0);
    EXPECT_EQ(client.SynchronizeDeleteFromIndex("PUBLIC", "NEWS", 3), 0);
  }
  // -1 means that no connection reached the listener during its wait, so none of the eight calls
  // above opened a socket.
  EXPECT_EQ(listener.Accept(100), -1);
}

TEST_F(ECComClientTest, BadPortsAndAddressesFailBeforeSending) {
  settings_.Set(kSettingSyncEnabled, "1");
  settings_.Set(kSettingSyncServer, "127.0.0.1");
  // Not a number, zero, and a value above the 16-bit port range are all refused before any
  // connection is tried.
  for (const char* port : {"abc", "0", "99999"}) {
    settings_.Set(kSettingSyncPort, port);
    CECComClient client;
    EXPECT_THAT(ThrownText([&] { client.SynchronizeDeleteFromIndex("P", "N", 1); }),
                HasSubstr("Incorrect port (Module:ECComClient,Method:SynchronizeConnect)"));
  }
  CLoopbackListener listener;
  settings_.Set(kSettingSyncPort, std::to_string(listener.Port()));
  // The listener is real, so the failure can only come from giving a host name instead of a
  // numeric address. That failure is reported by ConnectToServer, not by the port check.
  settings_.Set(kSettingSyncServer, "localhost");
  CECComClient client;
  EXPECT_THAT(
      ThrownText([&] { client.SynchronizeDeleteFromIndex("P", "N", 1); }),
      HasSubstr("Socket error. Unable to connect (Module:ECComClient,Method:ConnectToServer)"));
  // No lock port is set yet, so the lock path refuses with its own method name, Lock.
  CECComClient locker;
  EXPECT_THAT(ThrownText([&] { locker.SynchronizeLock(kLockTakeWriter, "L"); }),
              HasSubstr("Incorrect port (Module:ECComClient,Method:Lock)"));
  // A lock server that is not running is named by its address and settings,
  // before the socket's own error.
  int closed_port = 0;
  {
    // The listener is destroyed at the end of this block, which leaves a port number that nothing
    // is listening on.
    const CLoopbackListener gone;
    closed_port = gone.Port();
  }
  settings_.Set(kSettingLockServer, "127.0.0.1");
  settings_.Set(kSettingLockPort, std::to_string(closed_port));
  // The explanation comes first, then "\r\n", then the socket error that caused it.
  EXPECT_THAT(ThrownText([&] { locker.SynchronizeLock(kLockTakeWriter, "L"); }),
              HasSubstr("The lock server at 127.0.0.1:" + std::to_string(closed_port) +
                        " cannot be reached: start nvxlockserver there, or correct the settings "
                        "server_syncronize_lock_server and server_syncronize_lock_port "
                        "(server_syncronize_lock_enabled=0 locks with lock files instead) "
                        "(Module:ECComClient,Method:Lock)\r\nSocket error. Unable to connect "
                        "(Module:ECComClient,Method:ConnectToServer)"));
}

TEST_F(ECComClientTest, DeleteFileSendsTheDataTokenPath) {
  CFakeServer server(1, [](const CFakeRequest&) { return ReplyBytes(0); });
  EnableSync(server.Port());
  CGlobalDefs defs;
  defs.SetDataPath("/srv/Data");
  CECComClient client;
  EXPECT_EQ(client.SynchronizeDeleteFile(defs, "/srv/Data/PUBLIC/Indexes/news.sdx"), 0);
  server.Join();
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].number, kRequestSyncDeleteFile);
  ASSERT_EQ(server.Requests()[0].texts.size(), 1u);
  // rfind with position 0 equals 0 only when the text starts with the token. So the data path must
  // be replaced by the token, and the separators must become backslashes.
  EXPECT_EQ(server.Requests()[0].texts[0].rfind("[NORVEX_DATA]\\PUBLIC", 0), 0u);
  // "Indexes" was sent as "INDEXES", so the path part after the token is upper-cased.
  EXPECT_THAT(server.Requests()[0].texts[0], HasSubstr("INDEXES"));
}

TEST_F(ECComClientTest, RefusalCarriesTheServersMessageAndMethod) {
  CFakeServer server(1, [](const CFakeRequest&) { return ReplyBytes(5, "locked"); });
  EnableSync(server.Port());
  CECComClient client;
  CECComClientException* seen = nullptr;
  try {
    client.SynchronizeDeleteFromIndex("PUBLIC", "NEWS", 7);
  } catch (CECComClientException& failure) {
    // This only records that the refusal arrived as this exception type. Afterwards the pointer is
    // compared with null and never read.
    seen = &failure;
    EXPECT_THAT(WideToUtf8(failure.GetErrorString(200)),
                HasSubstr("locked (Module:ECComClient,Method:SynchronizeDeleteFromIndex)"));
  }
  EXPECT_NE(seen, nullptr);
  server.Join();
  // The request carries the two names as texts. The number 7 does not appear among them.
  EXPECT_EQ(server.Requests()[0].texts, (std::vector<std::string>{"PUBLIC", "NEWS"}));
}

TEST_F(ECComClientTest, ExtraItemAfterStatusFailsAtTheEndMark) {
  CFakeServer server(1, [](const CFakeRequest&) {
    std::string reply = ReplyBytes(0);
    // Cuts two bytes off the end of a status-0 reply and appends eight others, so that one more
    // item follows the status. The client must refuse it where it expects the end mark.
    return reply.substr(0, reply.size() - 2) + std::string("\x03\x00\x01\x00\x00\x00\x09\x00", 8);
  });
  EnableSync(server.Port());
  CECComClient client;
  EXPECT_THAT(ThrownText([&] { client.SynchronizeDeleteFromIndex("P", "N", 1); }),
              HasSubstr("Expected end of message. Recieved Data Type:3"));
}

TEST_F(ECComClientTest, PeerClosingMidReplyIsAnErrorNotAHang) {
  // The reply is cut to its first 12 bytes before the server closes. The client must raise an
  // error when the input ends, rather than wait for the rest.
  CFakeServer server(1, [](const CFakeRequest&) { return ReplyBytes(9, "half").substr(0, 12); });
  EnableSync(server.Port());
  CECComClient client;
  EXPECT_THAT(ThrownText([&] { client.SynchronizeDeleteFromIndex("P", "N", 1); }),
              HasSubstr("Socket Error. The connection was closed by the peer"));
}

TEST_F(ECComClientTest, SilentPeerTimesOutAfterTheSetting) {
  // A one-second socket time-out. It is shorter than the three-second sleep of the quiet server
  // below.
  settings_.Set(kSettingSocketTimeout, "1");
  LoadServerKey(true);
  CLoopbackListener listener;
  CECComClient client;
  // The listener accepts nothing, so the handshake itself times out.
  EXPECT_THAT(ThrownText([&] { client.ConnectToServer("127.0.0.1", listener.Port()); }),
              HasSubstr("authentication failed: the server did not answer in time"));
  // A server that proves the key and then says nothing for longer.
  CLoopbackListener quiet;
  std::thread server([&] {
    CECComClient peer;
    if (quiet.AcceptAuthenticated(LoadServerKey(false), peer) >= 0) sleep(3);
  });
  // The client says it waited for the server (it said "the client").
  CECComClient silent;
  // The handshake succeeds here. Only the later read waits past the time-out.
  silent.ConnectToServer("127.0.0.1", quiet.Port());
  EXPECT_THAT(ThrownText([&] { silent.GetInt(); }),
              HasSubstr("Fatal Error. Timeout waiting for data from the server"));
  server.join();
}

TEST_F(ECComClientTest, LockRequestCarriesCodeAndName) {
  CFakeServer server(2, [](const CFakeRequest& request) {
    return request.number == kLockTakeWriter ? ReplyBytes(0)
                                             : ReplyBytes(42, "Time out while waiting");
  });
  settings_.Set(kSettingLockServer, "127.0.0.1");
  settings_.Set(kSettingLockPort, std::to_string(server.Port()));
  CECComClient first;
  EXPECT_EQ(first.SynchronizeLock(kLockTakeWriter, "NORVEX_2_PUBLIC_NEWS"), 0);
  // The second lock request goes over a new connection, and the server's handler answers it with
  // status 42.
  first.Disconnect();  // the connection that holds a grant stays open until then
  CECComClient second;
  EXPECT_THAT(ThrownText([&] { second.SynchronizeLock(kLockTakeOneReader, "X"); }),
              HasSubstr("Time out while waiting (Module:ECComClient,Method:SynchronizeLock)"));
  server.Join();
  // Only the first request's text is checked: the lock name, sent unchanged.
  EXPECT_EQ(server.Requests()[0].texts, (std::vector<std::string>{"NORVEX_2_PUBLIC_NEWS"}));
}

TEST_F(ECComClientTest, LargeFileTravelsOverLoopback) {
  const std::string folder = settings_.Folder();
  std::string content(300000, 'a');
  // Every 97th byte is a NUL, so the file proves that binary content survives. At 300000 bytes it
  // is also far larger than the 5096-byte buffers, so it must cross in many refills.
  for (size_t byte_no = 0; byte_no < content.size(); byte_no += 97) content[byte_no] = '\0';
  WriteWholeFile(folder + "/big.fst", content);
  CLoopbackListener listener;
  const CServerKey key = LoadServerKey(true);
  std::string received;
  std::thread peer([&] {
    CECComClient side;
    side.SetReceiveFolder(folder);
    // An ASSERT failure here returns only from the thread's lambda. The EXPECT_EQ after join then
    // reports the empty result.
    ASSERT_GE(listener.AcceptAuthenticated(key, side, true), 0);
    side.CheckSOM();
    CSimpleFile record;
    side.Get(record, true);
    side.CheckEOM();
    received = ReadWholeFile(record.LocalPath.Text());
  });
  CECComClient client;
  client.ConnectToServer("127.0.0.1", listener.Port());
  CSimpleFile record;
  record.LocalPath = CStr((folder + "/big.fst").c_str());
  record.TransferName = CStr("BIG.FST");
  client.PutSOM();
  client.Put(record);
  client.PutEOM();
  // PutEOM leaves the tail of the message in the buffer, so one Flush is needed to send it.
  client.Flush();
  peer.join();
  EXPECT_EQ(received, content);
}

}  // namespace
