/*
 * Serves the lock server's requests. CLockServer::Serve loops over one connection's requests.
 * HandleLock reads each request and updates two records in step: the shared CLockTable, and the
 * connection's own map of what it holds. The table grants locks under one mutex, waking every 50
 * ms or on a change to retry, and gives up on a deadline, a vanished peer or a stopping server.
 * When Serve ends for any reason, its GiveBack guard returns everything the map still lists, so
 * the table only ever holds what live connections hold.
 */
#include "tools/LockServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/sharing/LockManager.h"
#include "platform/Registry.h"
#include "tools/RequestText.h"

namespace {

NVX_EXCEPTION_CLASS(LockServer);

// Reply statuses besides 0: a take that timed out, and a give-back of something the connection
// does not hold.
constexpr int kStatusTimeout = 42;
constexpr int kStatusNotHeld = 1;
constexpr size_t kMaxLockName = 1000;
constexpr int kDefaultLockSessions = 4096;
constexpr auto kLockSessionWait = std::chrono::seconds(10);

// What one connection holds, per lock name.
struct CHeld {
  // The connection's own share of one name: readers runs from 0 to kReaderCounts. An entry exists
  // only while something is held.
  bool writer = false;
  int readers = 0;
};


// The names a connection holds, for the log.
std::string HeldNames(const std::map<std::string, CHeld>& held) {
  std::string names;
  // Joins the names with ", " in the map's sorted order, e.g. "A, B".
  for (const auto& entry : held) names += (names.empty() ? "" : ", ") + entry.first;
  return names;
}

// Serves one request; returns its code.
int32_t HandleLock(CLockTable& table, std::map<std::string, CHeld>& held, CECComClient& peer,
                   int socket, std::chrono::seconds held_silence) {
  peer.CheckSOM();
  peer.ResetReplySlots();
  const int32_t code = peer.GetInt();
  // Read whole: a name holding a NUL refuses the request (ServeRequest),
  // rather than standing for the shorter name before the NUL.
  const std::string name = ReadStr(peer);
  peer.CheckEOM();
  // Checked before any lookup, so an empty or over-long name never reaches the table.
  if (name.empty() || name.size() > kMaxLockName) {
    throw CLockServerException("Invalid lock name", "HandleLock", nullptr);
  }
  // The keep-alive is answered before the name limit is checked, so it never counts as a new name.
  // Its reply carries status 0, then the silence in seconds.
  if (code == kLockKeepAlive) {
    // Its arrival alone restarts the hold silence; nothing else changes.
    peer.PutSOM();
    peer.PutInt(0);
    peer.PutInt(static_cast<int32_t>(held_silence.count()));
    peer.PutEOM();
    CRequestServer::SendReplies(peer);
    return code;
  }
  const auto found = held.find(name);
  // A copy of what this connection holds; it is empty for a name it holds nothing of.
  const CHeld mine = found == held.end() ? CHeld{} : found->second;
  const bool take =
      code == kLockTakeWriter || code == kLockTakeAllReaders || code == kLockTakeOneReader;
  // Only a new name counts against the limit. With 16 names held, a take on a 17th throws, while
  // more reader counts on one of the 16 proceed.
  if (take && found == held.end() && held.size() >= kMaxNamesPerConnection) {
    throw CLockServerException("A connection holds locks of at most %i names", "HandleLock",
                               nullptr, static_cast<int32_t>(kMaxNamesPerConnection));
  }
  bool granted = true;
  CHeld taken;
  switch (code) {
    case kLockTakeWriter:
      // A second writer take by the same holder would only wait on itself until the writer
      // time-out, so it is refused at once.
      if (mine.writer) throw CLockServerException("Writer lock already held", "HandleLock", nullptr);
      granted = table.TakeWriter(name, socket);
      taken.writer = granted;
      break;
    case kLockTakeAllReaders:
    case kLockTakeOneReader: {
      const int counts = code == kLockTakeAllReaders ? kReaderCounts : 1;
      // With ten counts, a holder of 3 that asks for all of them would reach 13, so it is refused
      // rather than left to wait.
      if (mine.readers + counts > kReaderCounts) {
        throw CLockServerException("Reader counts already held", "HandleLock", nullptr);
      }
      granted = table.TakeReaders(name, socket, counts);
      if (granted) taken.readers = counts;
      break;
    }
    case kLockReleaseWriter:
      if (!mine.writer) {
        CRequestServer::Reply(
            peer, kStatusNotHeld,
            "The writer lock of lock " + name + " is not held by this connection");
        return code;
      }
      table.GiveWriter(name);
      held[name].writer = false;
      break;
    case kLockReleaseOneReader:
    case kLockReleaseAllReaders: {
      // 120 gives back every count the connection holds (one to ten).
      const int counts =
          std::min(mine.readers, code == kLockReleaseAllReaders ? kReaderCounts : 1);
      if (counts == 0) {
        CRequestServer::Reply(peer, kStatusNotHeld,
                              "A reader count of lock " + name + " is not held by this connection");
        return code;
      }
      table.GiveReaders(name, counts);
      held[name].readers -= counts;
      break;
    }
    default:
      throw CLockServerException("Unknown request %i", "HandleLock", nullptr, code);
  }
  // Drops the connection's entry once a release has emptied it, so the names limit counts only
  // names still held.
  const auto forget_if_free = [&] {
    const auto entry = held.find(name);
    if (entry != held.end() && !entry->second.writer && entry->second.readers == 0) {
      held.erase(entry);
    }
  };
  forget_if_free();
  // A failure while the server stops is thrown, not answered with the time-out status.
  if (!granted && table.Stopping()) {
    throw CLockServerException("The lock server is stopping", "HandleLock", nullptr);
  }
  if (!granted) {
    CRequestServer::Reply(peer, kStatusTimeout, "Time out while waiting for lock " + name);
    return code;
  }
  // The map is updated only after the reply is sent. If sending fails, the grant goes straight
  // back to the table and GiveBack never sees it, so nothing is given back twice.
  try {
    CRequestServer::Reply(peer, 0, "");
  } catch (...) {
    if (taken.writer) table.GiveWriter(name);
    if (taken.readers > 0) table.GiveReaders(name, taken.readers);
    throw;
  }
  if (taken.writer || taken.readers > 0) {
    CHeld& now_held = held[name];
    now_held.writer = now_held.writer || taken.writer;
    now_held.readers += taken.readers;
  }
  return code;
}

}  // namespace

CServerLimits ReadLockServerLimits() {
  CServerLimits limits = ReadServerLimits();
  // Capped at 100000 sessions. A single address may use them all, subject to the half-of-the-rest
  // rule.
  limits.max_sessions = static_cast<int>(
      std::min<int64_t>(RegistryReadPositive(kSettingLockMaxSessions, kDefaultLockSessions), 100000));
  limits.max_sessions_per_address = limits.max_sessions;
  limits.half_of_rest_per_address = true;
  limits.session_wait = std::min<std::chrono::seconds>(limits.session_wait, kLockSessionWait);
  return limits;
}

std::chrono::seconds ReadLockMaxHold() {
  const std::string text = RegistryRead(kSettingLockMaxHold).value_or("");
  // A literal "0" means no bound. Any other value goes through RegistryReadPositive and is capped
  // at 366 days.
  if (text == "0") return std::chrono::seconds(0);
  return std::chrono::seconds(std::min<int64_t>(
      RegistryReadPositive(kSettingLockMaxHold, kDefaultLockMaxHoldSeconds), 366 * 24 * 3600));
}

bool CLockTable::TakeWriter(const std::string& name, int socket) {
  // try_take runs under the table's mutex on the name's entry and returns whether it granted.
  return Wait(name, socket, kWriterWaitMs, [](State& s) {
    if (s.writer) return false;
    s.writer = true;
    return true;
  });
}

bool CLockTable::TakeReaders(const std::string& name, int socket, int counts) {
  // Counts are taken one at a time, each with its own wait. If the 7th of 10 fails, the 6 already
  // taken are given back.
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

void CLockTable::GiveWriter(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto entry = locks_.find(name);
  if (entry == locks_.end()) return;
  entry->second.writer = false;
  // notify_all wakes waiters at once so they retry; otherwise they would wait for their 50 ms
  // poll.
  ForgetIfFree(name);
  changed_.notify_all();
}

void CLockTable::GiveReaders(const std::string& name, int counts) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto entry = locks_.find(name);
  if (entry == locks_.end()) return;
  // Clamped at zero, so over-giving cannot drive the count negative.
  entry->second.readers = std::max(0, entry->second.readers - counts);
  ForgetIfFree(name);
  changed_.notify_all();
}

size_t CLockTable::Size() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return locks_.size();
}

void CLockTable::ForgetIfFree(const std::string& name) {
  const auto entry = locks_.find(name);
  if (entry != locks_.end() && !entry->second.writer && entry->second.readers == 0) {
    locks_.erase(entry);
  }
}

template <class Try>
bool CLockTable::Wait(const std::string& name, int socket, int wait_ms, Try try_take) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  std::unique_lock<std::mutex> hold(mutex_);
  while (true) {
    // A stopping server grants nothing: the holders it lets go give their
    // locks back to no one. The entry made for the try goes with a failure
    // when nothing else holds the name.
    if (stopping_()) break;
    // locks_[name] creates the entry when the name is new; this is how a waiting request gets an
    // entry of its own.
    if (try_take(locks_[name])) return true;
    if (std::chrono::steady_clock::now() >= deadline || !PeerStillThere(socket)) break;
    // The 50 ms timeout lets the loop notice the deadline, a closed peer or a stopping server even
    // when no change is signalled.
    changed_.wait_for(hold, std::chrono::milliseconds(50));
  }
  // Removes the entry made for this try if nothing else holds the name.
  ForgetIfFree(name);
  return false;
}

CLockServer::CLockServer(CRequestServer& server, std::chrono::seconds max_hold, Log log)
    : server_(server),
      table_([&server] { return server.Stopping(); }),
      max_hold_(max_hold),
      log_(log ? std::move(log) : Log([](const std::string& line) {
        std::fprintf(stderr, "nvxlockserver: %s\n", line.c_str());
      })) {
  server_.SetBusyText(kNoFreeLockSession);
}

void CLockServer::Serve(CECComClient& peer, int socket) {
  std::map<std::string, CHeld> held;
  // Its destructor runs on any exit from Serve, including exceptions, and gives back everything
  // the map lists.
  struct GiveBack {
    CLockTable& table;
    std::map<std::string, CHeld>& held;
    ~GiveBack() {
      for (const auto& [name, mine] : held) {
        if (mine.writer) table.GiveWriter(name);
        if (mine.readers > 0) table.GiveReaders(name, mine.readers);
      }
    }
  } give_back{table_, held};
  using Clock = std::chrono::steady_clock;
  const std::chrono::seconds silence = server_.Limits().held_silence;
  // Invariant 7: the hold began at hold_start; told once it passed the
  // silence through keep-alives.
  Clock::time_point hold_start;
  bool told = false;
  // No deadline while nothing is held or when max_hold_ is zero. Otherwise the hold ends max_hold_
  // after it began.
  const auto hold_end = [&] {
    return held.empty() || max_hold_.count() == 0 ? Clock::time_point::max()
                                                  : hold_start + max_hold_;
  };
  const auto held_by = [&] { return HeldNames(held) + " by " + PeerAddress(socket, "?"); };
  while (server_.WaitForRequest(peer, socket, !held.empty(), hold_end())) {
    // A request that arrives after the bound ends the connection instead of being served.
    if (Clock::now() >= hold_end()) break;
    const bool holding = !held.empty();
    int32_t code = 0;
    // code stays 0 when HandleLock throws, so a failed request never counts as a keep-alive.
    ServeRequest(peer, [&] { code = HandleLock(table_, held, peer, socket, silence); });
    if (held.empty()) {
      told = false;
      continue;
    }
    // A hold begins when the map goes from empty to non-empty; it is reset only by emptying, not
    // by each take.
    if (!holding) hold_start = Clock::now();
    // Logged at most once per hold: told is cleared only when the map empties.
    if (code == kLockKeepAlive && !told && Clock::now() - hold_start > silence) {
      told = true;
      log_("The hold of lock " + held_by() + " has passed the hold silence of " +
           std::to_string(silence.count()) + " s through keep-alives");
    }
  }
  // Logs only when the bound, not the peer or the silence, ended the connection.
  if (!held.empty() && Clock::now() >= hold_end()) {
    log_("The hold of lock " + held_by() + " is ended at the maximum hold of " +
         std::to_string(max_hold_.count()) + " s");
  }
}
