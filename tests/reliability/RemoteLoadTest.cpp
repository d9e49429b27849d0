// The engine server under load on loopback: many clients at once, each
// with its own connections to the command listener and the search
// listener, asking for information whose answer names what was asked and
// running searches whose SQL names the client, the request and the keys
// found, beside clients that hang up in the middle of a request and
// clients that send garbage. Every reply reaches the client that asked,
// the server stays up, and its memory stays flat.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "builder/db.h"
#include "platform/CodePage.h"
#include "platform/Registry.h"
#include "platform/tests/support/ChildProgram.h"
#include "search/ZiVuz.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ChildProgram;
using nvx_test::ReliabilityFolder;

namespace {

// Sanitizer builds hold freed memory in quarantine, so their resident size
// says nothing about leaks; LeakSanitizer checks those builds instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool LongTests() {
  const char* value = std::getenv("NVX_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// A port that no listener held a moment ago, for the command listener: the
// server names only its first listener's port (the search listener's).
int FreePort() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  socklen_t length = sizeof(where);
  int port = -1;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&where), &length) == 0) {
    port = ntohs(where.sin_port);
  }
  ::close(socket);
  return port;
}

// The keys of table docs (rows 1..kRows, made by ReliabilityFolder::MakeTable
// with stem WORD) whose title holds word, as "(k1,k2,...)"; "" for none.
constexpr int kRows = 20;

std::string KeysOf(char family, int value) {
  std::string keys;
  for (int row = 1; row <= kRows; ++row) {
    const bool holds = (family == 'A' && row == value) || (family == 'B' && row % 7 == value) ||
                       (family == 'C' && row % 13 == value) || (family == 'E' && row % 3 == value);
    if (holds) keys += (keys.empty() ? "" : ",") + std::to_string(row);
  }
  return keys.empty() ? "" : "(" + keys + ")";
}

int ConnectRaw(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

struct LoadFigures {
  std::atomic<int> served{0};
  std::atomic<int> searches{0};
  std::atomic<int> wrong{0};
  std::atomic<int> rude{0};
  std::atomic<int> refused{0};
};

class RemoteLoadTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_.MakeTable("docs", "WORD", 1, kRows);
    ASSERT_EQ(folder_.Run("CREATE FINDEX news ON docs title KEY id").number, -1);
    // The search listener takes any free port and names it on the first
    // line; the command listener takes a port found free just before,
    // another one should a program have taken it in between.
    RegistryWrite("client_giport", "0");
    for (int attempt = 0; attempt < 5 && engine_port_ <= 0; ++attempt) {
      const int port = FreePort();
      server_ = std::make_unique<ChildProgram>(
          NVX_ENGINE_SERVER, std::vector<std::string>{"--port", std::to_string(port)},
          ChildProgram::Output::kFirstLine);
      if (server_->FirstLine().rfind("search listening on ", 0) == 0 && server_->Port() > 0) {
        engine_port_ = port;
        search_port_ = server_->Port();
      }
    }
    ASSERT_GT(engine_port_, 0) << server_->FirstLine();
    RegistryWrite(kSettingClientSaPort, std::to_string(engine_port_));
    RegistryWrite("client_giport", std::to_string(search_port_));
    DllRegisterServer();
  }

  // One search on the client's search connection: Execute, GetSql, Close
  // (or, every 25th search, a new connection instead of Close).
  // Its SQL must carry the client's own tag and the keys of its word.
  bool Search(norvex::db& search, int client, int request) {
    const std::string tag = "C" + std::to_string(client) + "R" + std::to_string(request);
    static const char kFamilies[] = {'A', 'B', 'C', 'E', 'Z'};
    const char family = kFamilies[(request / 2) % 5];
    const int value = family == 'A' ? 1 + (client * 7 + request) % kRows
                      : family == 'B' ? (client + request) % 7
                      : family == 'C' ? (client + request) % 13
                                      : (client + request) % 3;
    const std::string word = "WORD" + std::string(1, family) + std::to_string(value);
    const std::string statement =
        "SELECT id FROM docs WHERE [NEWS = " + word + "] AND title <> '" + tag + "'";
    const std::string keys = KeysOf(family, value);
    std::u16string sql;
    bool right = search.Execute(AnsiToWide(statement)) == S_OK &&
                 search.GetSql(1, 1000, &sql) == S_OK && search.IsRemote();
    const std::string text = WideToAnsi(sql);
    // A word without keys leaves a test that no row passes.
    right = right && text.find(keys.empty() ? "(1=0)" : keys) != std::string::npos &&
            text.find("'" + tag + "'") != std::string::npos;
    // Now and then the client hangs up with its result still open and
    // comes back on a new connection: the server drops that session.
    if (request % 50 == 49) {
      right = search.DisconnectFromServer() == S_OK &&
              search.ConnectToServer(u"127.0.0.1") == S_OK && right;
    } else {
      right = search.Close() == S_OK && right;
    }
    right = right && search.IsRemote();
    if (!right) {
      ADD_FAILURE() << tag << " " << statement << " -> " << text;
      TakeLastErrorRecord();
    }
    return right;
  }

  // One client: its own objects and connections; every other request a
  // search, the others information calls whose answers name what was asked
  // (a missing findex's name, the existing findex's table).
  void Client(int client, int requests) {
    db object;
    norvex::db search;
    if (object.ConnectToServer(u"127.0.0.1") != S_OK ||
        search.ConnectToServer(u"127.0.0.1") != S_OK) {
      ADD_FAILURE() << "client " << client << " could not connect";
      figures_.wrong += requests;
      return;
    }
    for (int request = 0; request < requests; ++request) {
      if (request % 2 == 1) {
        ++figures_.searches;
        ++(Search(search, client, request) ? figures_.served : figures_.wrong);
        continue;
      }
      const std::string name = "C" + std::to_string(client) + "R" + std::to_string(request);
      std::u16string text;
      bool right = false;
      switch ((request / 2) % 3) {
        case 0: {
          const HRESULT status =
              object.GetFindexInfo(u"PUBLIC", AnsiToWide(name), idxTableName, &text);
          const auto record = TakeLastErrorRecord();
          right = status == DISP_E_EXCEPTION && record &&
                  WideToAnsi(record->description).find(name) != std::string::npos;
          break;
        }
        case 1:
          right = object.GetFindexInfo(u"PUBLIC", u"NEWS", idxTableName, &text) == S_OK &&
                  text == u"docs";
          break;
        default: {
          VARIANT_BOOL exists = VARIANT_FALSE;
          const bool news = (request / 2) % 2 != 0;
          right = object.FindexExist(news ? u"NEWS" : AnsiToWide(name), u"PUBLIC", &exists) ==
                      S_OK &&
                  (exists != VARIANT_FALSE) == news;
          break;
        }
      }
      ++(right ? figures_.served : figures_.wrong);
    }
    EXPECT_TRUE(object.IsRemote()) << "client " << client << " lost its connection";
    EXPECT_TRUE(search.IsRemote()) << "client " << client << " lost its search connection";
  }

  // Connects, sends the start of a request or garbage, and hangs up.
  void RudeClient(int seed, int rounds, int port) {
    std::mt19937 random(static_cast<unsigned>(seed));
    for (int round = 0; round < rounds; ++round) {
      const int socket = ConnectRaw(port);
      if (socket < 0) {
        ++figures_.refused;
        continue;
      }
      std::string bytes;
      if (round % 2 == 0) {
        // A request cut short: start mark, a request number, half a text.
        bytes = std::string("\x0A\x00\x01\x00\x00\x00\x02\x00\x10\x00\x00\x00PUB", 15);
      } else {
        const size_t length = 1 + random() % 200;
        for (size_t at = 0; at < length; ++at) bytes += static_cast<char>(random());
      }
      ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::close(socket);
      ++figures_.rude;
    }
  }

  void RunLoad(int clients, int requests, int rude_clients) {
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
      threads.emplace_back([this, client, requests] { Client(client, requests); });
    }
    for (int rude = 0; rude < rude_clients; ++rude) {
      const int port = rude % 2 == 0 ? engine_port_ : search_port_;
      threads.emplace_back([this, rude, requests, port] { RudeClient(rude, requests / 10, port); });
    }
    for (std::thread& thread : threads) thread.join();
  }

  ReliabilityFolder folder_;
  std::unique_ptr<ChildProgram> server_;
  int engine_port_ = -1;
  int search_port_ = -1;
  LoadFigures figures_;
};

TEST_F(RemoteLoadTest, EveryReplyReachesItsClientAndTheServerStaysUp) {
  const int clients = LongTests() ? 32 : 8;
  const int requests = LongTests() ? 1000 : 150;
  // A first round brings the server to its working size.
  RunLoad(clients, requests / 3, 2);
  const long warm_kb = nvx_test::ProcStatus(server_->Pid(), "VmRSS");
  RunLoad(clients, requests, 4);
  RunLoad(clients, requests, 4);
  const long after_kb = nvx_test::ProcStatus(server_->Pid(), "VmRSS");

  EXPECT_TRUE(server_->Alive());
  EXPECT_EQ(figures_.wrong.load(), 0);
  EXPECT_EQ(figures_.served.load(), clients * (requests / 3 + 2 * requests));
  // Every rude client got through on every round.
  EXPECT_EQ(figures_.refused.load(), 0);
  EXPECT_EQ(figures_.rude.load(), 2 * (requests / 3 / 10) + 8 * (requests / 10));
  ASSERT_GT(warm_kb, 0) << "no resident size of the server";
  ASSERT_GT(after_kb, 0) << "no resident size of the server";
  RecordProperty("served", figures_.served.load());
  RecordProperty("searches", figures_.searches.load());
  RecordProperty("rude", figures_.rude.load());
  RecordProperty("warm_kb", static_cast<int>(warm_kb));
  RecordProperty("after_kb", static_cast<int>(after_kb));
  // Flat: twice the load of the warm-up round may not grow the server by
  // more than a few megabytes (a leak per request would show many).
  if (!kSanitized) {
    EXPECT_LT(after_kb - warm_kb, 16 * 1024) << warm_kb << " kB -> " << after_kb << " kB";
  }
}

}  // namespace
