// An engine server stand-in on loopback for tests of the server objects'
// remote mode: it records every request as its items and answers with
// reply bytes that the test builds with the item helpers below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/wire/tests/support/Loopback.h"

// Reply bytes of the message format (core/wire/doc/stream_format.md).
std::string Le32(int32_t value);
extern const std::string kSom;
extern const std::string kEom;
std::string IntItem(int32_t value);
std::string StrItem(const std::string& text);
std::string WideItem(const std::u16string& text);
// Start mark, status 0, the items, end mark.
std::string Ok(const std::string& items = "");

// CEngineServer accepts one connection that proves the installation's
// server key (the key is made when missing) and serves any number of requests
// on it; each request is recorded as its items ("i:53", "s:KEY", "w:text")
// and answered with what the handler returns. An empty answer closes the
// connection instead. Owns its listener and its thread; the destructor
// waits for the thread, which ends when the client leaves.
class CEngineServer {
 public:
  using Items = std::vector<std::string>;
  using Handler = std::function<std::string(const Items&)>;

  explicit CEngineServer(Handler handler);
  CEngineServer(const CEngineServer&) = delete;
  CEngineServer& operator=(const CEngineServer&) = delete;
  ~CEngineServer() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return listener_.Port(); }
  // Read after Join.
  const std::vector<Items>& Requests() const { return requests_; }

 private:
  CLoopbackListener listener_;
  std::vector<Items> requests_;
  std::thread thread_;
};
