// Named locks across every process of the machine (or of the lock
// server's clients): a writer lock and ten reader counts per lock name.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include "core/ECComClient.h"
#include "core/Value.h"
#include "errors/Exception.h"
#include "platform/LockFile.h"

NVX_EXCEPTION_CLASS(LockManager);

// Waits before a lock fails with the time-out error.
constexpr int kWriterWaitMs = 10000;
constexpr int kReaderWaitMs = 1000;
constexpr int kReaderCounts = 10;
// The setting that hands every lock that is not local-only to the lock server.
inline constexpr char kSettingLockEnabled[] = "server_syncronize_lock_enabled";

// CLockManager guards one named resource: a writer holds the writer lock
// while it changes the resource (and all ten reader counts while it
// replaces files readers may have open); a reader holds one reader count.
// The locks are the lock file of the name (platform/LockFile.h), or, when
// "server_syncronize_lock_enabled" is "1" and the lock is not local-only,
// the lock server's (requests 115 to 120 through CECComClient).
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
  // "NORVEX_<number>_<first>_<second>".
  int SetLockName(const char* first, const char* second, int number, int local_only);
  // Gives back what is held, then takes a complete name, local-only off.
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

 private:
  int OpenLockFile(const char* message, const char* method);
  // message ("Error creating mutex: %S", ...) with the lock name and the
  // cause, which names the lock folder or file.
  [[noreturn]] void ThrowLockFailure(const char* message, const char* method,
                                     const std::exception& cause) const;
  // Error 42, caused by an entry that names the lock and its lock file.
  [[noreturn]] void ThrowTimeout(const char* method) const;
  void SendToServer(int code);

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
  std::unique_ptr<CECComClient> server_connection_;
};
