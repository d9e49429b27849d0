// nvxlockserver: grants the named locks of the lock manager to clients
// over TCP (core/doc/stream_format.md): 115 take the writer lock, 116 give
// it back, 117 take all ten reader counts, 118 take one, 119 give back
// one, 120 give back ten. A connection carries one request after another;
// what it was granted belongs to it.
//
// Invariants:
//  1. Per name at most one writer lock and at most ten reader counts are
//     granted at a time.
//  2. A take is answered only once it is granted (status 0), or with
//     status 42 and its text after the lock manager's waits (writer
//     10000 ms; each reader count 1000 ms, counts taken for a failed 117
//     are given back).
//  3. A grant whose caller has gone (connection closed while it waited, or
//     the reply could not be sent) is given back at once.
//  4. A connection gives back only what it holds itself, and everything it
//     holds is given back when it closes, whatever the reason (the holder
//     gave up, died, or was cut off). A connection that holds something
//     is never closed for being idle.
//
// Usage: nvxlockserver [--address A] [--port N]
// Defaults: 127.0.0.1 and the "server_syncronize_lock_port" setting.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "core/LockManager.h"
#include "platform/Registry.h"
#include "tools/RequestServer.h"

namespace {

NVX_EXCEPTION_CLASS(LockServer);

constexpr int kStatusTimeout = 42;
constexpr char kTimeoutText[] = "Time out while waiting for write access to index";
constexpr size_t kMaxLockName = 1000;

class CLockTable {
 public:
  // stopping: true once the server stops; from then on nothing is granted.
  explicit CLockTable(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}
  bool Stopping() const { return stopping_(); }

  // Waits until the writer lock of name is free or the time is up, or the
  // caller has gone; true when granted.
  bool TakeWriter(const std::string& name, int socket) {
    return Wait(name, socket, kWriterWaitMs, [](State& s) {
      if (s.writer) return false;
      s.writer = true;
      return true;
    });
  }

  // Ten counts one after another, 1000 ms each at most.
  bool TakeReaders(const std::string& name, int socket, int counts) {
    for (int taken = 0; taken < counts; ++taken) {
      const bool granted = Wait(name, socket, kReaderWaitMs, [](State& s) {
        if (s.readers >= kReaderCounts) return false;
        ++s.readers;
        return true;
      });
      if (!granted) {
        GiveReaders(name, taken);
        return false;
      }
    }
    return true;
  }

  void GiveWriter(const std::string& name) {
    std::lock_guard<std::mutex> hold(mutex_);
    locks_[name].writer = false;
    changed_.notify_all();
  }

  void GiveReaders(const std::string& name, int counts) {
    std::lock_guard<std::mutex> hold(mutex_);
    State& state = locks_[name];
    state.readers = std::max(0, state.readers - counts);
    changed_.notify_all();
  }

 private:
  struct State {
    bool writer = false;
    int readers = 0;
  };

  template <class Try>
  bool Wait(const std::string& name, int socket, int wait_ms, Try try_take) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock<std::mutex> hold(mutex_);
    while (true) {
      // A stopping server grants nothing: the holders it lets go give
      // their locks back to no one.
      if (stopping_()) return false;
      if (try_take(locks_[name])) return true;
      if (std::chrono::steady_clock::now() >= deadline || !PeerStillThere(socket)) return false;
      changed_.wait_for(hold, std::chrono::milliseconds(50));
    }
  }

  std::function<bool()> stopping_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, State> locks_;
};

// What one connection holds, per lock name.
struct CHeld {
  bool writer = false;
  int readers = 0;
};

void HandleLock(CLockTable& table, std::map<std::string, CHeld>& held, CECComClient& peer,
                int socket) {
  peer.CheckSOM();
  peer.ResetReplySlots();
  const int32_t code = peer.GetInt();
  const std::string name = peer.GetStr();
  peer.CheckEOM();
  if (name.empty() || name.size() > kMaxLockName) {
    throw CLockServerException("Invalid lock name", "HandleLock", nullptr);
  }
  CHeld& mine = held[name];
  bool granted = true;
  int undo_readers = 0;
  bool undo_writer = false;
  switch (code) {
    case kLockTakeWriter:
      if (mine.writer) throw CLockServerException("Writer lock already held", "HandleLock", nullptr);
      granted = table.TakeWriter(name, socket);
      undo_writer = granted;
      break;
    case kLockTakeAllReaders:
    case kLockTakeOneReader: {
      const int counts = code == kLockTakeAllReaders ? kReaderCounts : 1;
      if (mine.readers + counts > kReaderCounts) {
        throw CLockServerException("Reader counts already held", "HandleLock", nullptr);
      }
      granted = table.TakeReaders(name, socket, counts);
      if (granted) undo_readers = counts;
      break;
    }
    case kLockReleaseWriter:
      if (mine.writer) table.GiveWriter(name);
      mine.writer = false;
      break;
    case kLockReleaseOneReader:
    case kLockReleaseAllReaders: {
      const int counts =
          std::min(mine.readers, code == kLockReleaseAllReaders ? kReaderCounts : 1);
      table.GiveReaders(name, counts);
      mine.readers -= counts;
      break;
    }
    default:
      throw CLockServerException("Unknown request %i", "HandleLock", nullptr, code);
  }
  if (!granted && table.Stopping()) {
    throw CLockServerException("The lock server is stopping", "HandleLock", nullptr);
  }
  if (!granted) {
    CRequestServer::Reply(peer, kStatusTimeout, kTimeoutText);
    return;
  }
  try {
    CRequestServer::Reply(peer, 0, "");
  } catch (...) {
    if (undo_writer) table.GiveWriter(name);
    if (undo_readers > 0) table.GiveReaders(name, undo_readers);
    throw;
  }
  mine.writer = mine.writer || undo_writer;
  mine.readers += undo_readers;
  if (!mine.writer && mine.readers == 0) held.erase(name);
}

// Serves one connection; whatever it still holds is given back when it
// ends (invariant 4).
void ServeConnection(CRequestServer& server, CLockTable& table, CECComClient& peer, int socket) {
  std::map<std::string, CHeld> held;
  struct GiveBack {
    CLockTable& table;
    std::map<std::string, CHeld>& held;
    ~GiveBack() {
      for (const auto& [name, mine] : held) {
        if (mine.writer) table.GiveWriter(name);
        if (mine.readers > 0) table.GiveReaders(name, mine.readers);
      }
    }
  } give_back{table, held};
  while (server.WaitForRequest(peer, socket, !held.empty())) HandleLock(table, held, peer, socket);
}

}  // namespace

constexpr char kUsage[] =
    "usage: nvxlockserver [--address A] [--port N] | --help\n"
    "  --address A  listen on A (default 127.0.0.1)\n"
    "  --port N     listen on port N, 1 to 65535 (0: any free port); default: the\n"
    "               \"server_syncronize_lock_port\" setting\n"
    "The settings file is named by NORVEX_REGISTRY (else /etc/norvex/registry.conf).\n";

int main(int argc, char** argv) {
  CServerOptions options;
  if (auto exit = ParseServerOptions(argc, argv, options, "nvxlockserver", kUsage)) return *exit;
  if (options.port < 0) {
    options.port = SettingPort("nvxlockserver", kSettingLockPort);
    if (options.port < 0) return 2;
  }
  try {
    CRequestServer server(options.address, options.port);
    CLockTable table([&server] { return server.Stopping(); });
    std::printf("listening on %s:%d\n", options.address.c_str(), server.Port());
    std::fflush(stdout);
    return server.Run(
        [&](CECComClient& peer, int socket) { ServeConnection(server, table, peer, socket); });
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "nvxlockserver: %s\n", failure.what());
    return 1;
  }
}
