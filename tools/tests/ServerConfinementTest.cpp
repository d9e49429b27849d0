// The engine server against members of the installation and strangers on
// the same machine: a group folder that is a link out of the data folder
// leads nowhere, a peer without the key that floods the listener from one
// address keeps no one else out, and the server takes the descriptors its
// limits need. The server runs as a real program on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "core/wire/ECComClient.h"
#include "core/wire/ServerAuth.h"
#include "core/tests/support/InstallFolder.h"
#include "core/wire/tests/support/Loopback.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "platform/tests/support/ErrorDescription.h"
#include "search/ZiVuz.h"
#include "tools/RequestServer.h"
#include "tools/tests/support/EngineServer.h"
#include "tools/tests/support/ProgressRequest.h"

namespace {

using nvx_test::ChildProgram;
using testing::HasSubstr;
namespace fs = std::filesystem;

class ServerConfinementTest : public testing::Test {
 protected:
  void SetUp() override {
    install_.MakeGroup("PUBLIC");
    DllRegisterServer();
  }

  // nvxserver; the tests speak to its search listener.
  void Start() { nvx_test::StartEngineServer(server_); }

  nvx_test::InstallFolder install_;
  std::unique_ptr<ChildProgram> server_;
};

// ---- A link as group folder ----

struct GroupRoad {
  const char* name;
  std::function<HRESULT(db& builder, norvex::db& search)> call;
};

// Each road, taken by new builder and search objects connected to the
// server, fails with a message holding refusal.
template <size_t N>
void ExpectEveryRoadRefused(const GroupRoad (&roads)[N], const char* refusal) {
  for (const GroupRoad& road : roads) {
    db builder;
    norvex::db search;
    ASSERT_EQ(builder.ConnectToServer(u"127.0.0.1"), S_OK) << road.name;
    ASSERT_EQ(search.ConnectToServer(u"127.0.0.1"), S_OK) << road.name;
    const HRESULT status = road.call(builder, search);
    EXPECT_EQ(status, DISP_E_EXCEPTION) << road.name;
    EXPECT_THAT(nvx_test::ErrorDescription(status), HasSubstr(refusal)) << road.name;
  }
}

const GroupRoad kGroupRoads[] = {
    {"EngineStatement",
     [](db& builder, norvex::db&) { return builder.Execute(u"SET GROUP LNK2; DROP FINDEX SECRET"); }},
    {"EngineSetGroupRequest",
     [](db& builder, norvex::db&) {
       builder.SetGroup(u"LNK2");
       return builder.Execute(u"DROP FINDEX SECRET");
     }},
    {"Search",
     [](db&, norvex::db& search) {
       search.SetGroup(u"LNK2");
       return search.Execute(u"SELECT id FROM t WHERE [SECRET = WORD]");
     }},
};

TEST_F(ServerConfinementTest, GroupFolderThatLinksOutOfTheDataFolderIsRefused) {
  // Another installation's group, which members of this one may not reach.
  const std::string elsewhere = install_.Root() + "/elsewhere/OTHERG";
  fs::create_directories(elsewhere + "/Indexes");
  for (const char* file : {"/Indexes/SECRET.fst", "/Indexes/SECRET.sdx"}) {
    std::ofstream(elsewhere + file) << "secret";
  }
  fs::create_directory_symlink(elsewhere, install_.Data() + "LNK2");
  Start();
  ExpectEveryRoadRefused(kGroupRoads, "leads outside the server's data folder");
  EXPECT_TRUE(fs::exists(elsewhere + "/Indexes/SECRET.fst"));
  EXPECT_TRUE(fs::exists(elsewhere + "/Indexes/SECRET.sdx"));
}

// The synchronization server's receive folder in a shared data folder is
// no group and no data folder of the engine, search or flex-data sessions.
const GroupRoad kReceiveFolderRoads[] = {
    {"EngineStatement",
     [](db& builder, norvex::db&) {
       return builder.Execute(u"SET GROUP .receive; DROP FINDEX SECRET");
     }},
    {"EngineSetGroupRequest",
     [](db& builder, norvex::db&) {
       builder.SetGroup(u".RECEIVE");
       return builder.Execute(u"DROP FINDEX SECRET");
     }},
    {"EngineDataPath",
     [](db& builder, norvex::db&) {
       const std::string data = RegistryRead("path").value_or("");
       const HRESULT status = builder.SetDataPath(AnsiToWide(data + ".receive"));
       return Failed(status) ? status : builder.Execute(u"SET GROUP PUBLIC; DROP FINDEX SECRET");
     }},
    {"Search",
     [](db&, norvex::db& search) {
       search.SetGroup(u".Receive");
       return search.Execute(u"SELECT id FROM t WHERE [SECRET = WORD]");
     }},
};

TEST_F(ServerConfinementTest, ReceiveFolderIsNoGroupAndNoDataFolder) {
  const std::string receive = install_.Data() + ".receive/";
  fs::create_directories(receive + "Indexes");
  fs::create_directories(receive + "PUBLIC/Indexes");
  for (const char* file : {"Indexes/SECRET.fst", "PUBLIC/Indexes/SECRET.fst"}) {
    std::ofstream(receive + file) << "received";
  }
  Start();
  ExpectEveryRoadRefused(kReceiveFolderRoads, "which is reserved for the server's own use");
  EXPECT_TRUE(fs::exists(receive + "Indexes/SECRET.fst"));
  EXPECT_TRUE(fs::exists(receive + "PUBLIC/Indexes/SECRET.fst"));
}

// Home placed inside the data folder: no group, group folder or data path
// of a session reaches it, though it lies below the data folder.
const GroupRoad kHomeRoads[] = {
    {"EngineStatement",
     [](db& builder, norvex::db&) { return builder.Execute(u"SET GROUP home; DROP FINDEX SECRET"); }},
    {"EngineSetGroupRequest",
     [](db& builder, norvex::db&) {
       builder.SetGroup(u"HOME");
       return builder.Execute(u"DROP FINDEX SECRET");
     }},
    {"EngineDataPath",
     [](db& builder, norvex::db&) {
       const std::string data = RegistryRead("path").value_or("");
       return builder.SetDataPath(AnsiToWide(data + "home/Tasks"));
     }},
    {"Search",
     [](db&, norvex::db& search) {
       search.SetGroup(u"Home");
       return search.Execute(u"SELECT id FROM t WHERE [SECRET = WORD]");
     }},
};

TEST_F(ServerConfinementTest, HomeInsideTheDataFolderIsReachedByNoSession) {
  const std::string home = install_.Data() + "home/";
  fs::create_directories(home + "Indexes");
  fs::create_directories(home + "Tasks");
  for (const char* file : {"Indexes/SECRET.fst", "Indexes/SECRET.sdx", "Tasks/Nightly_Update"}) {
    std::ofstream(home + file) << "the owner's";
  }
  RegistryWrite("home", home);
  Start();
  ExpectEveryRoadRefused(kHomeRoads, "which no remote request reaches");
  for (const char* file : {"Indexes/SECRET.fst", "Indexes/SECRET.sdx", "Tasks/Nightly_Update"}) {
    EXPECT_EQ(ReadWholeFile(home + file), "the owner's") << file;
  }
}

// ---- Handshakes under a flood ----

// A client a long way off: it pauses for delay before each of its
// handshake messages (core/wire/doc/server_handshake_format.md), then asks for
// the progress. True when the server let it in and answered.
bool DelayedClientGetsIn(const char* from, int port, const CServerKey& key,
                         std::chrono::milliseconds delay) {
  CRawConnection connection(port, from, std::chrono::seconds(5));
  if (!connection.Connected()) return false;
  std::string hello("NVXH\x01\0\0\0", 8);
  hello.resize(kClientHelloBytes);
  randombytes_buf(hello.data() + 8, 32);
  std::this_thread::sleep_for(delay);
  std::string server_hello;
  if (!connection.Send(hello) || !connection.Receive(server_hello, kServerHelloBytes)) return false;
  const std::string proven = "NVX client proof" + hello + server_hello;
  std::string proof(kClientProofBytes, '\0');
  crypto_auth(reinterpret_cast<unsigned char*>(proof.data()),
              reinterpret_cast<const unsigned char*>(proven.data()), proven.size(), key.data());
  std::this_thread::sleep_for(delay);
  if (!connection.Send(proof)) return false;
  try {
    CECComClient client;
    client.Attach(connection.Release());
    return nvx_test::AskProgress(client).status == 0;
  } catch (const CException&) {
    return false;
  }
}

struct FloodCase {
  const char* name;
  const char* from;
  bool known;  // completed a handshake before the flood
};

const FloodCase kFloodCases[] = {
    {"FromAnotherAddress", "127.0.0.2", false},
    {"FromAnAddressThatCompletedHandshakes", "127.0.0.3", true},
};

TEST_F(ServerConfinementTest, KeylessFloodFromOneAddressKeepsNoOneElseOut) {
  Start();
  const int port = server_->PortOf("listening on");
  const CServerKey key = LoadServerKey(false);
  for (const FloodCase& c : kFloodCases) {
    if (c.known) {
      ASSERT_TRUE(DelayedClientGetsIn(c.from, port, key, std::chrono::milliseconds(0))) << c.name;
    }
    // Connections without a key, as fast as one thread opens them, the
    // latest 400 held open.
    std::atomic<bool> flooding{true};
    std::atomic<long> opened{0};
    std::thread flood([&] {
      std::deque<int> open;
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
      while (flooding) {
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(socket, reinterpret_cast<sockaddr*>(&server), sizeof(server));
        open.push_back(socket);
        ++opened;
        if (open.size() > 400) {
          close(open.front());
          open.pop_front();
        }
      }
      for (int socket : open) close(socket);
    });
    while (opened < 1000) std::this_thread::yield();
    int got_in = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (DelayedClientGetsIn(c.from, port, key, std::chrono::milliseconds(50))) ++got_in;
    }
    flooding = false;
    flood.join();
    EXPECT_GE(got_in, 9) << c.name << " (flood of " << opened << " connections)";
  }
}

TEST_F(ServerConfinementTest, ServerRaisesItsSoftDescriptorLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard descriptor limit leaves no room";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  Start();  // inherits the low soft limit
  setrlimit(RLIMIT_NOFILE, &saved);
  rlimit server{};
  ASSERT_EQ(prlimit(server_->Pid(), RLIMIT_NOFILE, nullptr, &server), 0);
  EXPECT_EQ(server.rlim_cur, saved.rlim_max);
}

}  // namespace
