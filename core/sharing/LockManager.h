// Named locks across every process of the machine (or of the lock
// server's clients): a writer lock and ten reader counts per lock name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/wire/ECComClient.h"
#include "core/Value.h"
#include "errors/Exception.h"
#include "platform/LockFile.h"

NVX_EXCEPTION_CLASS(LockManager);

// Waits before a lock fails with the time-out error.
constexpr int kWriterWaitMs = 10000;
constexpr int kReaderWaitMs = 1000;
constexpr int kReaderCounts = 10;

// The longest a lock-server connection that holds locks goes without a
// request: its keep-alive comes at a quarter of the hold silence, at most
// this far apart.
constexpr std::chrono::seconds kLongestKeepAlive{60};
// The first keep-alive of a connection, before the lock server has stated
// its hold silence: a quarter of the shortest silence it can have (1 s).
constexpr std::chrono::milliseconds kFirstKeepAlive{250};

// The one form of every lock name, whoever takes the lock (publisher,
// sender, reader, synchronization server), on lock files and the lock
// server alike: "NORVEX_<number>_<FIRST>_<SECOND>", group and item
// upper-cased, as their names are matched whatever their case.
std::string NumberedLockName(int number, std::string_view first, std::string_view second);

// CLockServerLink is the one connection through which a lock manager
// holds locks of the lock server, for the lock `name`. Once a request on
// it has been granted, a thread of its own sends request 121 whenever no
// request went for the keep-alive interval, so that a holder busy
// elsewhere (a build of more than an hour) is not ended for the server's
// hold silence, while a holder that hangs (a stopped process) still is.
// The interval is a quarter of the hold silence that the lock server states
// in its answer to 121, at most kLongestKeepAlive; until its first answer,
// kFirstKeepAlive (the client's own settings do not count: they may lack
// the server's silence).
//
// Invariants:
//  1. The link's requests and the keep-alive's never interleave on the
//     connection: each takes mutex_ for the whole exchange.
//  2. A keep-alive that fails ends the keep-alive and is kept: every
//     later request of the link throws it (the session is lost and the
//     server has given back its locks), none is sent.
//  3. The thread ends with the link (joined by the destructor); the
//     link's owner ends the link once nothing is held from the server.
// Used by one thread (the owner) beside its own keep-alive thread.
class CLockServerLink {
 public:
  explicit CLockServerLink(std::string name);
  CLockServerLink(const CLockServerLink&) = delete;
  CLockServerLink& operator=(const CLockServerLink&) = delete;
  ~CLockServerLink();

  // One lock request (CECComClient::SynchronizeLock). A take refused by the
  // server (a time-out, no free session) throws what the server said; a
  // give-back that fails, any request after a failed keep-alive, and a take
  // that fails while the link holds locks whose session is then found gone
  // (the server ended it for its hold silence or maximum hold), throw
  // CLockManagerException "The lock server's session of lock <name> is
  // lost: <cause>": what the link held is gone.
  void Send(int code);
  // Request 121 now: the session, and so every lock it holds, still lives.
  // Throws CLockManagerException "The lock server's session of lock <name>
  // is lost: <cause>" when it does not (or a keep-alive already failed).
  void Confirm();

 private:
  void KeepAlive();
  // A keep-alive now, under mutex_: whether the session still lives.
  bool SessionLives();

  const std::string name_;
  CECComClient client_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ending_ = false;
  std::chrono::milliseconds interval_ = kFirstKeepAlive;
  std::chrono::steady_clock::time_point last_request_;
  std::exception_ptr failure_;
  std::thread keep_alive_;  // started by the first granted request
};

// CLockManager guards one named resource: a writer holds the writer lock
// while it changes the resource (and all ten reader counts while it
// replaces files readers may have open); a reader holds one reader count.
// The locks are the lock file of the name (platform/LockFile.h), or, when
// "server_syncronize_lock_enabled" is "1" and the lock is not local-only,
// the lock server's (requests 115 to 121 through CECComClient).
//
// Invariants:
//  1. Writer lock first, then reader counts; give back in the reverse order.
//  2. WriterFlag == 1 exactly while the writer lock is held; ReaderCount
//     is the number of reader counts held (0, 1 or 10).
//  3. A lock is given back where it was taken (the lock file or the lock
//     server), whatever the setting says by then.
//  4. A failed take leaves nothing of that take held.
//  5. While anything is held from the lock server, the manager keeps the
//     one connection that took it open: the server gives back what a
//     connection holds when it closes (this manager ends, or its process
//     dies). The connection closes once nothing is held from the server.
//     Meanwhile it is kept alive (CLockServerLink), so that the server
//     does not end it for its hold silence while the holder works.
//  6. A lock held from the lock server can be lost (the server ended the
//     session for its hold silence or its maximum hold): a writer confirms
//     its writer locks (ConfirmWriters) under the item's local publish
//     lock right before it publishes (core/sharing/PublishLock.h, which also
//     checks that nobody published since the writer began), and publishes
//     nothing when a writer lock it rests on is lost. A lock file's lock is
//     never lost while its process lives. A give-back of a lost lock fails
//     with the lost-session message: a writer gives its locks back with
//     ReleaseWriter / ReleaseAll before it reports success, so that a lost
//     lock never ends in success (the destructor only traces). Once a
//     publish under the lock has completed (NotePublished), its effect
//     stands whatever became of the session since: a give-back that finds
//     the session lost is traced as a warning naming the lock and noted
//     as a warning of the statement (core/sharing/StatementWarnings.h),
//     and succeeds; the mark ends once nothing is held from the lock server.
//
// States and moves:
//   free --LockWriter--> writer --LockAllReaders--> writer+10 readers
//   free --LockReader--> 1 reader
//   ReleaseReaders drops the counts, ReleaseWriter the writer lock;
//   SetLockName and the destructor run both.
//
// The manager lives on the stack of one operation and is used by one thread
// at a time; it owns its lock file and every lock it holds. Throws
// CLockManagerException (catalogue error 42 on every time-out) and passes
// on the lock server client's CECComClientException unchanged.
class CLockManager {
 public:
  // Unnamed: the lock name is "0" and nothing is held until SetLockName.
  CLockManager() = default;
  // A complete lock name (statement locks), local-only off.
  explicit CLockManager(const char* complete_name);
  CLockManager(const CLockManager&) = delete;
  CLockManager& operator=(const CLockManager&) = delete;
  ~CLockManager();

  // Gives back what is held, then names the lock
  // NumberedLockName(number, first, second).
  int SetLockName(const char* first, const char* second, int number, int local_only);
  // Gives back what is held, then takes a complete name (upper-cased, as
  // NumberedLockName), local-only off.
  int SetLockName(const char* complete_name);
  const char* GetLockName() const { return LockName.Text() ? LockName.Text() : ""; }

  int CreateWriterMutex();
  int CreateReaderSemaphore();
  int LockWriter();
  int ReleaseWriter();
  int LockAllReaders();
  int LockReader();
  int ReleaseReaders();
  int LockAll();
  int ReleaseAll();
  // Sends code to the lock server when it handles this lock: 1 when it did,
  // 0 when the local lock file is to be used.
  int ServerLock(int code);

  int GetReaderCount() const { return ReaderCount; }
  int GetWriterFlag() const { return WriterFlag; }

  // Right before a publish (its renames, under the item's publish lock):
  // confirms with the lock server that the writer locks the publish rests
  // on are still held: every writer lock that the calling thread holds
  // from the lock server (the statement's lock held over the whole build,
  // the publish's own), and those of `also` (a session's locks, which
  // other threads may have taken). Writer locks of lock files need no
  // confirm. Throws CLockManagerException "The lock server's session of
  // lock <name> is lost: <cause>" for the first that is lost; the caller
  // then leaves the files as they are.
  static void ConfirmWriters(const std::vector<const CLockManager*>& also = {});
  // A publish confirmed under ConfirmWriters(also) has completed: every
  // manager of `also` and every one that holds anything from the lock
  // server for the calling thread is marked (invariant 6).
  static void NotePublished(const std::vector<const CLockManager*>& also) noexcept;

 private:
  int OpenLockFile(const char* message, const char* method);
  // message ("Error creating mutex: %S", ...) with the lock name and the
  // cause, which names the lock folder or file.
  [[noreturn]] void ThrowLockFailure(const char* message, const char* method,
                                     const std::exception& cause) const;
  // Error 42, caused by an entry that names the lock and its lock file.
  [[noreturn]] void ThrowTimeout(const char* method) const;
  void SendToServer(int code);
  // Keeps the list of managers that hold anything from the lock server, by
  // the thread that took each, for ConfirmWriters and NotePublished; one
  // that holds nothing there any more loses its mark of a publish.
  void NoteServerHolds();
  // Gives back to the lock server (code) once the flags say what is held
  // now; a lost session fails it unless a publish completed under the lock
  // (invariant 6), which makes it a warning in the trace.
  void GiveBackToServer(int code);

  CStr LockName{"0"};
  // The lock file stands for both the mutex and the semaphore; the holds
  // borrow it and are declared after it so that they end first.
  std::unique_ptr<LockFile> lock_file_;
  std::optional<ReaderLockHold> reader_hold_;
  int ReaderCount = 0;
  std::optional<WriterLockHold> writer_hold_;
  int WriterFlag = 0;
  int LocalOnly = 0;
  bool readers_from_server_ = false;
  bool writer_from_server_ = false;
  // A completed publish rests on what is held from the lock server now
  // (invariant 6); set by the publishing thread, which may be another
  // thread of the lock's session.
  mutable std::atomic<bool> published_{false};
  // The loss of the session under a completed publish has been said (once
  // for all that the session held); cleared when a hold from the server
  // begins.
  bool loss_said_ = false;
  std::unique_ptr<CLockServerLink> server_connection_;
};
