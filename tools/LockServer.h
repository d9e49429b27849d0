// The lock server's work: the named locks of the lock manager
// (core/sharing/LockManager.h) granted to the connections of a CRequestServer,
// requests 115 to 121 (core/wire/doc/stream_format.md). nvxlockserver runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "tools/RequestServer.h"

// Settings of the lock server (settings file).
inline constexpr char kSettingLockMaxSessions[] = "server_lock_max_sessions";
// Seconds a connection holds locks at most, keep-alives or not (0: no bound).
inline constexpr char kSettingLockMaxHold[] = "server_lock_max_hold";
constexpr int64_t kDefaultLockMaxHoldSeconds = 3600;
// The lock server's refusal to a connection it has no session for.
inline constexpr char kNoFreeLockSession[] = "the lock server has no free session";
// Names one connection may hold or wait for at once (the lock manager
// holds one per connection).
constexpr size_t kMaxNamesPerConnection = 16;

// The lock server's limits: the listeners' (ReadServerLimits), but
// sessions from "server_lock_max_sessions" (default 4096; a lock held is a
// session, each a parked thread), for one client address at most half of
// those that other addresses leave (so a client of a new address always
// finds one), and a wait for a session of 10 s at most, so that a lock
// client hears "the lock server has no free session" well before its
// socket time-out. A connection that holds locks and sends nothing for
// "server_lock_hold_silence" seconds (default 3600) is ended.
CServerLimits ReadLockServerLimits();
// The bound on a hold: "server_lock_max_hold" seconds (default 3600; a
// value that is not a whole number counts as the default); zero: none.
std::chrono::seconds ReadLockMaxHold();

// CLockTable holds, per lock name, whether the writer lock is granted and
// how many of the ten reader counts are. A name has an entry only while
// something of it is granted or a request waits for it. Threads share it
// (one mutex). stopping: true once the server stops; from then on nothing
// is granted.
class CLockTable {
 public:
  explicit CLockTable(std::function<bool()> stopping) : stopping_(std::move(stopping)) {}
  CLockTable(const CLockTable&) = delete;
  CLockTable& operator=(const CLockTable&) = delete;

  bool Stopping() const { return stopping_(); }
  // Waits until the writer lock of name is free or the time is up, or the
  // caller at socket has gone; true when granted.
  bool TakeWriter(const std::string& name, int socket);
  // counts reader counts one after another, 1000 ms each at most; none
  // stays taken when one fails.
  bool TakeReaders(const std::string& name, int socket, int counts);
  void GiveWriter(const std::string& name);
  void GiveReaders(const std::string& name, int counts);
  // Names with an entry.
  size_t Size() const;

 private:
  struct State {
    bool writer = false;
    int readers = 0;
  };

  template <class Try>
  bool Wait(const std::string& name, int socket, int wait_ms, Try try_take);
  // Drops the entry of name when nothing of it is granted. Requires mutex_.
  void ForgetIfFree(const std::string& name);

  std::function<bool()> stopping_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<std::string, State> locks_;
};

// CLockServer serves the lock requests of every session of one
// CRequestServer, which it borrows (the server must outlive it) and gives
// the busy text "the lock server has no free session". What a connection
// was granted belongs to it and is given back when it ends.
//
// Invariants:
//  1. Per name at most one writer lock and at most ten reader counts are
//     granted at a time.
//  2. A take is answered only once it is granted (status 0), or with
//     status 42 and "Time out while waiting for lock <name>" after the
//     lock manager's waits (writer 10000 ms; each reader count 1000 ms,
//     counts taken for a failed 117 are given back).
//  3. A grant whose caller has gone (connection closed while it waited, or
//     the reply could not be sent) is given back at once.
//  4. A connection gives back only what it holds itself: a give-back of
//     what it does not hold is answered with status 1 and the reason. And
//     everything it holds is given back when it closes, whatever the
//     reason (the holder gave up, died, was cut off, its peer stopped
//     answering the server's probes, or it sent nothing for the hold
//     silence). A connection that holds something is not closed for the
//     idle limit, nor ended for another address.
//  5. A connection holds at most kMaxNamesPerConnection names; lock names
//     are 1 to 1000 bytes.
//  6. Request 121 (a holder's keep-alive) changes nothing and is answered
//     with the hold silence in seconds; like any request, it restarts the
//     connection's silence.
//  7. A hold (the time a connection holds anything without a break) ends
//     at max_hold, keep-alives or not: the server closes the connection
//     and gives back what it holds, and the holder learns it at its next
//     request, as after the silence. A hold that passes the hold silence
//     through keep-alives, and one ended at the bound, is logged (lock
//     names and client address).
// Serve runs on each session's thread; the table is shared.
class CLockServer {
 public:
  // Receives one line of the server's log.
  using Log = std::function<void(const std::string&)>;
  // max_hold zero: no bound. log: standard error unless given.
  explicit CLockServer(CRequestServer& server, std::chrono::seconds max_hold = ReadLockMaxHold(),
                       Log log = {});
  CLockServer(const CLockServer&) = delete;
  CLockServer& operator=(const CLockServer&) = delete;

  // Serves one connection until it ends (the request server's handler).
  void Serve(CECComClient& peer, int socket);
  // Names held or waited for.
  size_t Names() const { return table_.Size(); }

 private:
  CRequestServer& server_;
  CLockTable table_;
  const std::chrono::seconds max_hold_;
  const Log log_;
};
