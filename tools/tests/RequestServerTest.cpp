// The request server's session and waiting caps, in process: a
// CRequestServer with small limits on an ephemeral loopback port, served
// on a thread of the test, its clients real CECComClient sessions.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/wire/tests/support/Loopback.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "tools/RequestServer.h"
#include "tools/tests/support/ProgressRequest.h"
#include "tools/tests/support/StatusReply.h"

namespace {

// Reads a request of these tests' clients whole: its number, and nothing
// after it.
void ReadRequest(CECComClient& peer) {
  peer.CheckSOM();
  peer.ResetReplySlots();
  peer.GetInt();
  peer.CheckEOM();
}

// One session at a time, two proven connections waiting for it at most.
// Each session answers one progress request; the first holds its answer
// until the test releases it, so that the only session stays busy.
class RequestServerTest : public testing::Test {
 protected:
  void SetUp() override {
    CServerLimits limits;
    limits.max_sessions = 1;
    limits.max_waiting = 2;
    server_ = std::make_unique<CRequestServer>("127.0.0.1", 0, limits);
    running_ = std::thread([this] { server_->Run([this](CECComClient& peer, int) { Serve(peer); }); });
  }

  void TearDown() override {
    Release();
    server_->Stop();
    running_.join();
  }

  void Serve(CECComClient& peer) {
    ReadRequest(peer);
    if (sessions_++ == 0) {
      busy_.set_value();
      released_.wait();
    }
    peer.PutSOM();
    peer.PutInt(0);
    peer.PutInt(100);
    peer.PutEOM();
    peer.Flush();
  }

  void Release() {
    if (!release_sent_) release_.set_value();
    release_sent_ = true;
  }

  CTestSettings settings_;  // the server key lies in its folder
  std::unique_ptr<CRequestServer> server_;
  std::thread running_;
  std::atomic<int> sessions_{0};
  std::promise<void> busy_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  bool release_sent_ = false;
};

// Which of the clients the server has answered without a session (a
// refusal, then the end of the connection), once at least count of them
// are (a client that waits hears nothing before its session). The wait is
// bounded only so that a server that never answers fails the test.
std::vector<bool> RefusedOnceAtLeast(const std::vector<std::unique_ptr<CECComClient>>& clients,
                                     size_t count) {
  std::vector<pollfd> polled;
  for (const auto& client : clients) polled.push_back({client->GetSocket(), POLLIN | POLLRDHUP, 0});
  std::vector<bool> refused(clients.size(), false);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    poll(polled.data(), polled.size(), 100);
    size_t refused_count = 0;
    for (size_t client_no = 0; client_no < clients.size(); ++client_no) {
      refused[client_no] = polled[client_no].revents != 0;
      refused_count += refused[client_no] ? 1 : 0;
    }
    if (refused_count >= count) break;
  }
  return refused;
}

const nvx_test::ProgressReply kNoFreeSession{1, 0, "the server has no free session"};

TEST_F(RequestServerTest, ProvenConnectionsBeyondTheWaitingCapAreRefusedAndTheWaitingServed) {
  CECComClient holder;
  holder.ConnectToServer("127.0.0.1", server_->Port());
  nvx_test::SendProgressRequest(holder);
  busy_.get_future().wait();
  // Five more prove the key while the only session is busy: two wait for
  // it, three are told that no session is free rather than held.
  std::vector<std::unique_ptr<CECComClient>> proven;
  for (int client_no = 0; client_no < 5; ++client_no) {
    proven.push_back(std::make_unique<CECComClient>());
    proven.back()->ConnectToServer("127.0.0.1", server_->Port());
  }
  const std::vector<bool> refused = RefusedOnceAtLeast(proven, 3);
  ASSERT_EQ(std::count(refused.begin(), refused.end(), true), 3);
  // The session ends; each waiting connection gets it in turn and is
  // served, and the refused ones read their refusal.
  Release();
  EXPECT_EQ(nvx_test::ReadProgressReply(holder), (nvx_test::ProgressReply{0, 100, ""}));
  for (size_t client_no = 0; client_no < proven.size(); ++client_no) {
    if (refused[client_no]) {
      EXPECT_EQ(nvx_test::ReadProgressReply(*proven[client_no]), kNoFreeSession) << client_no;
    } else {
      EXPECT_EQ(nvx_test::AskProgress(*proven[client_no]), (nvx_test::ProgressReply{0, 100, ""}))
          << client_no;
    }
  }
  EXPECT_EQ(sessions_, 3);
}

// Two sessions and three waiting places, each session answering progress
// requests until its client leaves or it is ended; a connection waits
// grace seconds before an idle session gives way to it, and wait seconds
// for a session at most.
class FairShareTest : public testing::Test {
 protected:
  void Start(std::chrono::seconds grace, std::chrono::seconds wait) {
    settings_.Set(kSettingSocketTimeout, "10");
    CServerLimits limits;
    limits.max_sessions = 2;
    limits.max_waiting = 3;
    limits.idle_grace = grace;
    limits.session_wait = wait;
    server_ = std::make_unique<CRequestServer>("127.0.0.1", 0, limits);
    running_ = std::thread([this] {
      server_->Run([this](CECComClient& peer, int socket) {
        while (server_->WaitForRequest(peer, socket)) {
          ReadRequest(peer);
          peer.PutSOM();
          peer.PutInt(0);
          peer.PutInt(100);
          peer.PutEOM();
          CRequestServer::SendReplies(peer);
        }
      });
    });
  }

  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    running_.join();
  }

  std::unique_ptr<CECComClient> From(const char* address) {
    auto client = std::make_unique<CECComClient>();
    EXPECT_TRUE(ConnectFrom(*client, address, server_->Port())) << address;
    return client;
  }

  CTestSettings settings_;
  std::unique_ptr<CRequestServer> server_;
  std::thread running_;
};

const nvx_test::ProgressReply kServed{0, 100, ""};

// Whether the server has ended the connection of client already.
bool Ended(CECComClient& client) {
  pollfd state{client.GetSocket(), POLLIN | POLLRDHUP, 0};
  return poll(&state, 1, 200) == 1 && (state.revents & POLLRDHUP) != 0;
}

TEST_F(FairShareTest, SessionIdleLongestGivesWayAfterTheGrace) {
  Start(std::chrono::seconds(1), std::chrono::seconds(10));
  // Loopback holds both sessions, idle after one request each; the first
  // has been idle longest.
  std::vector<std::unique_ptr<CECComClient>> idle;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    idle.push_back(From(from));
    EXPECT_EQ(nvx_test::AskProgress(*idle.back()), kServed);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A client from another loopback address (the same machine) waits the
  // grace, then takes the session idle longest, whatever its address.
  const auto started = std::chrono::steady_clock::now();
  const auto late = From("127.0.0.4");
  EXPECT_EQ(nvx_test::AskProgress(*late), kServed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(Ended(*idle[0]));
  EXPECT_FALSE(Ended(*idle[1]));
  EXPECT_EQ(nvx_test::AskProgress(*idle[1]), kServed);
}

TEST_F(FairShareTest, ShareAddressCountsAllOfLoopbackAsOne) {
  const auto address = [](const char* dotted) {
    in_addr parsed{};
    inet_pton(AF_INET, dotted, &parsed);
    return parsed.s_addr;
  };
  EXPECT_EQ(ShareAddress(address("127.0.0.1")), address("127.0.0.0"));
  EXPECT_EQ(ShareAddress(address("127.255.3.9")), address("127.0.0.0"));
  EXPECT_EQ(ShareAddress(address("10.1.2.3")), address("10.1.2.3"));
  EXPECT_EQ(ShareAddress(address("128.0.0.1")), address("128.0.0.1"));
}

TEST_F(FairShareTest, ConnectionThatWaitsInVainIsToldSo) {
  // The grace is longer than the wait, so no idle session gives way.
  Start(std::chrono::seconds(30), std::chrono::seconds(1));
  std::vector<std::unique_ptr<CECComClient>> holders;
  for (int client_no = 0; client_no < 2; ++client_no) {
    holders.push_back(From("127.0.0.1"));
    EXPECT_EQ(nvx_test::AskProgress(*holders.back()), kServed);
  }
  const auto started = std::chrono::steady_clock::now();
  const auto late = From("127.0.0.1");
  EXPECT_EQ(nvx_test::AskProgress(*late), kNoFreeSession);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(nvx_test::AskProgress(*holders[0]), kServed);
}

// A request that arrives too slowly is cut off at the arrival bound (a
// second here) and its session goes to a waiting client, who is served.
class SlowSenderTest : public testing::Test {
 protected:
  CTestSettings settings_;  // the server key lies in its folder
};

TEST_F(SlowSenderTest, SlowSenderIsEndedForAWaitingClient) {
  CServerLimits limits;
  limits.max_sessions = 1;
  limits.arrival = std::chrono::seconds(1);
  CRequestServer server("127.0.0.1", 0, limits);
  std::thread running([&] {
    server.Run([&](CECComClient& peer, int socket) {
      while (server.WaitForRequest(peer, socket)) {
        ReadRequest(peer);
        CRequestServer::Reply(peer, 0, "");
      }
    });
  });
  // The only session: the first four bytes of a request, one every 300
  // ms, then nothing.
  CECComClient slow;
  slow.ConnectToServer("127.0.0.1", server.Port());
  std::thread drip([&] {
    for (char byte : std::string("\x0A\x00\x03\x00", 4)) {
      send(slow.GetSocket(), &byte, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  CECComClient waiting;
  waiting.ConnectToServer("127.0.0.1", server.Port());
  waiting.PutSOM();
  waiting.PutInt(1);
  waiting.PutEOM();
  waiting.Flush();
  EXPECT_EQ(nvx_test::ReadStatusReply(waiting).status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  drip.join();
  // The slow sender was told why, then ended.
  const nvx_test::StatusReply told = nvx_test::ReadStatusReply(slow);
  EXPECT_EQ(told.status, 1);
  EXPECT_THAT(told.message, testing::HasSubstr("did not arrive whole within 1 seconds"));
  server.Stop();
  running.join();
}

// A request whose client leaves while it is served: the session thread's
// stop is raised, its long work ends, and the only session is free
// for the next client.
TEST_F(SlowSenderTest, WorkWhoseClientLeftIsAskedToStop) {
  CServerLimits limits;
  limits.max_sessions = 1;
  CRequestServer server("127.0.0.1", 0, limits);
  std::promise<void> working;
  std::promise<bool> stopped;
  std::atomic<int> requests{0};
  std::thread running([&] {
    server.Run([&](CECComClient& peer, int socket) {
      while (server.WaitForRequest(peer, socket)) {
        ReadRequest(peer);
        if (requests++ == 0) {
          // Long work with work points, at most 20 s.
          working.set_value();
          const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (!ThreadStopRaised() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          stopped.set_value(ThreadStopRaised());
        }
        CRequestServer::Reply(peer, 0, "");
      }
    });
  });
  {
    CECComClient leaving;
    leaving.ConnectToServer("127.0.0.1", server.Port());
    leaving.PutSOM();
    leaving.PutInt(1);
    leaving.PutEOM();
    leaving.Flush();
    working.get_future().wait();
  }  // leaves while its request is served
  auto stop = stopped.get_future();
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(stop.get());
  CECComClient next;
  next.ConnectToServer("127.0.0.1", server.Port());
  next.PutSOM();
  next.PutInt(1);
  next.PutEOM();
  next.Flush();
  EXPECT_EQ(nvx_test::ReadStatusReply(next).status, 0);
  server.Stop();
  running.join();
}

// A connection that waits in vain is told so before the client's own
// time-out: the wait is at most two thirds of the socket time-out.
TEST(ServerLimitsTest, SessionWaitEndsBeforeTheClientsTimeOut) {
  struct Case {
    const char* session_wait;  // nullptr: not set
    const char* socket_timeout;
    int64_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 20}, {nullptr, "6", 4}, {"2", nullptr, 2}, {"60", "90", 60},
      {"60", "1", 1},
  };
  for (const Case& c : cases) {
    CTestSettings settings;
    if (c.session_wait != nullptr) settings.Set(kSettingSessionWait, c.session_wait);
    if (c.socket_timeout != nullptr) settings.Set(kSettingSocketTimeout, c.socket_timeout);
    EXPECT_EQ(ReadServerLimits().session_wait.count(), c.expected)
        << (c.session_wait ? c.session_wait : "-") << " "
        << (c.socket_timeout ? c.socket_timeout : "-");
  }
}

}  // namespace

// Handshakes under a flood: a server whose loopback (one address) holds at
// most four handshakes at once, each answering progress requests.
class HandshakeRoomTest : public testing::Test {
 protected:
  void SetUp() override {
    settings_.Set(kSettingSocketTimeout, "10");
    CServerLimits limits;
    limits.max_handshakes_per_address = 4;
    limits.arrival = std::chrono::seconds(1);
    limits.handshake = std::chrono::seconds(60);
    server_ = std::make_unique<CRequestServer>("127.0.0.1", 0, limits);
    running_ = std::thread([this] {
      server_->Run([this](CECComClient& peer, int socket) {
        while (server_->WaitForRequest(peer, socket)) {
          ReadRequest(peer);
          CRequestServer::Reply(peer, 0, "");
        }
      });
    });
  }

  void TearDown() override {
    server_->Stop();
    running_.join();
  }

  CTestSettings settings_;
  std::unique_ptr<CRequestServer> server_;
  std::thread running_;
};

// Silent connections keep reconnecting, a hundred open at any time, every
// other one from 127.0.0.1 and the rest from 127.0.0.2 to 127.0.0.65; a
// client with the key connecting meanwhile from 127.0.0.1 is served every
// time (its handshake under way never gives way to a silent one). The
// flood is bounded, and its connections from 127.0.0.1 take their ports as
// a plain connect does (ports in TIME_WAIT reused), so that it leaves
// other tests on this machine ports to listen on.
TEST_F(HandshakeRoomTest, ClientWithTheKeyIsServedThroughAFloodOfSilentConnections) {
  constexpr size_t kMostConnections = 8000;
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    std::vector<std::unique_ptr<CRawConnection>> open(100);
    char from[32];
    for (size_t turn = 0; flooding && turn < kMostConnections; ++turn) {
      std::snprintf(from, sizeof from, "127.0.0.%zu", 2 + turn % 64);
      open[turn % open.size()] =
          std::make_unique<CRawConnection>(server_->Port(), turn % 2 == 0 ? nullptr : from);
    }
  });
  const CServerKey key = LoadServerKey(false);
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < 14; ++attempt) {
    CECComClient client;
    try {
      CRawConnection raw(server_->Port(), "127.0.0.1", std::chrono::seconds(10));
      CHandshakeResult proven = ClientHandshake(raw.Socket(), key);
      client.Attach(raw.Release(), std::move(proven.cipher));
      client.PutSOM();
      client.PutInt(1);
      client.PutEOM();
      client.Flush();
      const auto reply = nvx_test::ReadStatusReply(client);
      if (reply.status != 0) failures.push_back(reply.message);
    } catch (CException& failure) {
      failures.push_back(WideToAnsi(failure.GetErrorString(100)));
    }
  }
  flooding = false;
  flood.join();
  EXPECT_THAT(failures, testing::IsEmpty());
}

// Carries bytes both ways between the sockets a and b until one of them
// closes or done is set.
void Pump(int a, int b, const std::atomic<bool>& done) {
  char bytes[4096];
  while (!done) {
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(ends, 2, 100) <= 0) continue;
    for (int from = 0; from < 2; ++from) {
      if (ends[from].revents == 0) continue;
      const ssize_t n = recv(ends[from].fd, bytes, sizeof bytes, 0);
      if (n <= 0 || send(ends[1 - from].fd, bytes, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        return;
      }
    }
  }
}

// A client with the key whose handshake is under way before a flood of
// silent connections from its own address keeps its place: its hello
// stops after four bytes, and it goes on only once the flood has been
// dealt with (each of its connections closed, after a second of silence).
// Its handshake is then finished and its request served.
TEST_F(HandshakeRoomTest, HandshakeUnderWayKeepsItsPlaceThroughAFlood) {
  // The client speaks through a socket pair whose other end the test
  // carries to the server, holding back most of the hello.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<bool> done{false};
  std::string outcome;
  std::thread client([&, end = pair[0]] {
    CHandshakeResult proven;
    try {
      proven = ClientHandshake(end, LoadServerKey(false));
    } catch (CException& failure) {
      outcome = WideToAnsi(failure.GetErrorString(100));
      close(end);
      done = true;
      return;
    }
    CECComClient served;
    served.Attach(end, std::move(proven.cipher));
    try {
      served.PutSOM();
      served.PutInt(1);
      served.PutEOM();
      served.Flush();
      outcome = "status " + std::to_string(nvx_test::ReadStatusReply(served).status);
    } catch (CException& failure) {
      outcome = WideToAnsi(failure.GetErrorString(100));
    }
    done = true;
  });
  {
    // However the test goes, the client's wait ends and it is joined.
    struct Ending {
      int end;
      std::thread& client;
      ~Ending() {
        shutdown(end, SHUT_RDWR);
        client.join();
        close(end);
      }
    } ending{pair[1], client};
    CRawConnection server_side(server_->Port(), "127.0.0.1", std::chrono::seconds(10));
    ASSERT_TRUE(server_side.Connected());
    std::string hello(kClientHelloBytes, '\0');
    for (size_t got = 0; got < hello.size();) {
      const ssize_t n = recv(pair[1], hello.data() + got, hello.size() - got, 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
    ASSERT_TRUE(server_side.Send(hello.substr(0, 4)));
    // Older than the second after which a silent connection may give way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    std::vector<std::unique_ptr<CRawConnection>> flood;
    for (int connection = 0; connection < 32; ++connection) {
      flood.push_back(std::make_unique<CRawConnection>(server_->Port(), "127.0.0.1"));
    }
    for (const auto& silent : flood) {
      EXPECT_TRUE(silent->ReadUntilClosed(std::chrono::seconds(20)).has_value());
    }
    ASSERT_TRUE(server_side.Send(hello.substr(4)));
    Pump(server_side.Socket(), pair[1], done);
  }
  EXPECT_EQ(outcome, "status 0");
}

struct GiveWayCase {
  const char* name;
  size_t max_handshakes;
  size_t max_handshakes_per_address;
  // Rule 1. lets only a connection silent for a second give way.
  bool silent_a_second;
  const char* from;                 // the silent connection's address
  std::vector<const char*> others;  // the connections that come after it
};

const GiveWayCase kGiveWayCases[] = {
    // Loopback beyond its four handshakes.
    {"BeyondTheAddressShare", 256, 4, true, "127.0.0.1",
     {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}},
    // A full server: the address holding the most gives way to another.
    {"FullServer", 4, 32, false, "127.0.0.2", {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}},
};

void PrintTo(const GiveWayCase& c, std::ostream* out) { *out << c.name; }

class GiveWayTest : public testing::TestWithParam<GiveWayCase> {};

// A silent connection closed to make room for another is told that the
// server is busy (its client says so, never that the keys differ), under
// the bound of its address and under the server's.
TEST_P(GiveWayTest, SilentConnectionThatGivesWayHearsTheServerIsBusy) {
  const GiveWayCase& c = GetParam();
  CTestSettings settings;
  CServerLimits limits;
  limits.max_handshakes = c.max_handshakes;
  limits.max_handshakes_per_address = c.max_handshakes_per_address;
  limits.arrival = std::chrono::seconds(5);
  CRequestServer server("127.0.0.1", 0, limits);
  std::thread running([&] { server.Run([](CECComClient&, int) {}); });
  CRawConnection silent(server.Port(), c.from);
  ASSERT_TRUE(silent.Connected());
  if (c.silent_a_second) std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::vector<std::unique_ptr<CRawConnection>> others;
  for (const char* from : c.others) {
    others.push_back(std::make_unique<CRawConnection>(server.Port(), from));
  }
  EXPECT_EQ(silent.ReadUntilClosed(std::chrono::seconds(20)),
            std::string(kServerBusyMagic, sizeof kServerBusyMagic));
  server.Stop();
  running.join();
}

INSTANTIATE_TEST_SUITE_P(Rules, GiveWayTest, testing::ValuesIn(kGiveWayCases),
                         [](const testing::TestParamInfo<GiveWayCase>& info) {
                           return std::string(info.param.name);
                         });

// While every handshake of loopback is under way (a hello begun), a new
// connection is told that the server is busy, never that its key differs;
// once they are done, the next one is served.
TEST_F(HandshakeRoomTest, ConnectionWithoutRoomHearsTheServerIsBusy) {
  std::vector<std::unique_ptr<CRawConnection>> under_way;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    under_way.push_back(std::make_unique<CRawConnection>(server_->Port(), from));
    ASSERT_TRUE(under_way.back()->Send("NVXH"));
  }
  // The server reads the first bytes of each before the next arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  CECComClient refused;
  std::string text;
  try {
    refused.ConnectToServer("127.0.0.1", server_->Port());
  } catch (CException& failure) {
    text = WideToAnsi(failure.GetErrorString(100));
  }
  EXPECT_EQ(refused.LastHandshakeFailure(), HandshakeFailure::kBusy);
  EXPECT_THAT(text, testing::HasSubstr("busy"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("key")));
  under_way.clear();
  // Served once the server has seen them go (it may not have yet).
  CECComClient next;
  for (int attempt = 0; attempt < 100 && !ConnectFrom(next, "127.0.0.1", server_->Port());
       ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  next.PutSOM();
  next.PutInt(1);
  next.PutEOM();
  next.Flush();
  EXPECT_EQ(nvx_test::ReadStatusReply(next).status, 0);
}

// A connection that sends nothing is closed at the arrival bound (1 s
// here, the handshake's own bound being 60 s), from any loopback address.
TEST_F(HandshakeRoomTest, SilentConnectionsEndAtTheArrivalBoundFromEveryLoopbackAddress) {
  for (const char* from : {"127.0.0.1", "127.0.0.9", "127.0.3.200"}) {
    CRawConnection silent(server_->Port(), from);
    EXPECT_TRUE(silent.ReadUntilClosed(std::chrono::seconds(20)).has_value()) << from;
  }
}
