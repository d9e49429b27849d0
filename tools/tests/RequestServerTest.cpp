// The request server's session and waiting caps, in process: a
// CRequestServer with small limits on an ephemeral loopback port, served
// on a thread of the test, its clients real CECComClient sessions.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/ECComClient.h"
#include "core/tests/support/Loopback.h"
#include "tools/RequestServer.h"
#include "tools/tests/support/ProgressRequest.h"

namespace {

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
    peer.CheckSOM();
    peer.ResetReplySlots();
    peer.GetInt();
    peer.CheckEOM();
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

// Which of the clients the server has closed, once at least count of them
// are (a client that waits hears nothing before its session). The wait is
// bounded only so that a server that never closes fails the test.
std::vector<bool> ClosedOnceAtLeast(const std::vector<std::unique_ptr<CECComClient>>& clients,
                                    size_t count) {
  std::vector<pollfd> polled;
  for (const auto& client : clients) polled.push_back({client->GetSocket(), POLLIN | POLLRDHUP, 0});
  std::vector<bool> closed(clients.size(), false);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    poll(polled.data(), polled.size(), 100);
    size_t closed_count = 0;
    for (size_t client_no = 0; client_no < clients.size(); ++client_no) {
      closed[client_no] = polled[client_no].revents != 0;
      closed_count += closed[client_no] ? 1 : 0;
    }
    if (closed_count >= count) break;
  }
  return closed;
}

TEST_F(RequestServerTest, ProvenConnectionsBeyondTheWaitingCapAreClosedAndTheWaitingServed) {
  CECComClient holder;
  holder.ConnectToServer("127.0.0.1", server_->Port());
  nvx_test::SendProgressRequest(holder);
  busy_.get_future().wait();
  // Five more prove the key while the only session is busy: two wait for
  // it, three are closed rather than held.
  std::vector<std::unique_ptr<CECComClient>> proven;
  for (int client_no = 0; client_no < 5; ++client_no) {
    proven.push_back(std::make_unique<CECComClient>());
    proven.back()->ConnectToServer("127.0.0.1", server_->Port());
  }
  const std::vector<bool> closed = ClosedOnceAtLeast(proven, 3);
  ASSERT_EQ(std::count(closed.begin(), closed.end(), true), 3);
  // The session ends; each waiting connection gets it in turn and is
  // served, and the closed ones stay closed.
  Release();
  EXPECT_EQ(nvx_test::ReadProgressReply(holder), (nvx_test::ProgressReply{0, 100, ""}));
  for (size_t client_no = 0; client_no < proven.size(); ++client_no) {
    if (closed[client_no]) {
      EXPECT_THROW(nvx_test::AskProgress(*proven[client_no]), CException) << client_no;
    } else {
      EXPECT_EQ(nvx_test::AskProgress(*proven[client_no]), (nvx_test::ProgressReply{0, 100, ""}))
          << client_no;
    }
  }
  EXPECT_EQ(sessions_, 3);
}

}  // namespace
