// A one-thread request server on loopback for tests of the socket client:
// it proves the installation's server key to each connection (plain
// session), serves up to a given number of requests (number, then text
// items), each connection until its peer closes, and answers each with the
// reply its handler builds.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/tests/support/Loopback.h"

struct CFakeRequest {
  int number = 0;
  std::vector<std::string> texts;
};

// CFakeServer owns its listener and its thread; the destructor waits for
// the thread, which ends after `requests` requests or when no client
// comes within the accept wait. The handler returns the raw reply bytes.
class CFakeServer {
 public:
  using Handler = std::function<std::string(const CFakeRequest&)>;

  CFakeServer(int requests, Handler handler, int accept_wait_ms = 10000);
  CFakeServer(const CFakeServer&) = delete;
  CFakeServer& operator=(const CFakeServer&) = delete;
  ~CFakeServer();

  int Port() const { return listener_.Port(); }
  // The requests served so far; read after the thread ended (Join).
  void Join();
  const std::vector<CFakeRequest>& Requests() const { return requests_; }

 private:
  CLoopbackListener listener_;
  std::vector<CFakeRequest> requests_;
  std::thread thread_;
};

// Reply bytes: start mark, status, [text], end mark.
std::string ReplyBytes(int status, const std::string& message = "");
// The lock server's reply to a keep-alive (121): status 0 and the hold
// silence it states.
std::string KeepAliveReplyBytes(int held_silence_seconds);
