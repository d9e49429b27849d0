// The "PublishLock" unit: every publish of an item's files is a
// compare-and-swap. An item (a findex with its companions, the deleted
// keys of a findex, an order with its columns, the chunk file of a
// flex-data index) has a local publish lock and a generation. A writer
// learns the generation when it starts, under its writer lock; it
// publishes (renames and removes the item's files) only under the publish
// lock, and only when the generation is still the one it started from, and
// its publish moves the generation on. A writer lock of the lock server can
// be lost (its holder hung past the hold silence, or held it past the
// maximum hold) while its holder goes on: another writer may then take the
// lock and publish. The publish lock is a lock file of this machine
// (platform/LockFile.h), whatever the settings say of the lock server, so
// it never lapses while its holder lives, and the generation tells the
// stale writer that someone published since it began.
//
// Invariants:
//  1. Every change of an item's files (a publish, a drop, an undoing of a
//     publish cut off) happens under the item's publish lock.
//  2. Under it, before the first change, a publish confirms the writer
//     locks it rests on (CLockManager::ConfirmWriters) and compares the
//     generation with the one it started from; either failing, it changes
//     nothing.
//  3. Every publish moves the generation on before its first change, so a
//     publish that fails or is killed halfway has moved it too: a writer
//     that started before it never publishes over what it left.
//  4. The publish lock is held only from the check to the last rename or
//     removal (or while the generation is read), never while its holder
//     waits for any other lock: it is taken last and given back first.
//  5. A findex and its deleted keys are one compare-and-swap: a publish of
//     a findex (which may remove or replace its deleted-key file: a
//     rebuild, a drop, a replica's set) also holds the publish lock of its
//     deleted keys and moves their generation on, and an undoing of a
//     findex's publish holds both; so a deletion that began before it
//     finds that the list was replaced and reads it again. A build that
//     replaces the list (a rebuild) reads the deleted keys' generation and
//     list as it begins, before it reads any row, and compares under the
//     publish: keys deleted after it began stay deleted in the list it
//     publishes (core/sharing/DeletedKeys.h), so a deletion once
//     acknowledged is never undone.
//  6. A publish that completed under the compare-and-swap stands, even when
//     the lock server's session of a lock it rests on lapsed meanwhile (no
//     other writer could publish the item while it held the publish lock):
//     it marks the locks its writer holds from the lock server
//     (CLockManager::NotePublished), whose give-back then finds a lost
//     session a warning in the trace, not a failure. A publish refused, or
//     one that failed, marks nothing: it changed nothing, and fails.
//
// Order in which locks are taken (each later one only while the earlier
// ones are held, never the other way round): a statement's lock (the
// builder's, the synchronization server's), the item's writer lock (that
// of each companion after the findex's), the reader counts (the findex's,
// then each companion's), the publish lock (a findex's, then that of its
// deleted keys). A reader takes only reader counts, and the writer lock
// with all counts to undo a publish cut off, then the publish lock; so no
// reader waits for the publish lock except while a publish renames or a
// stale writer holds it, and no deadlock arises between the publish lock
// and the reader counts or writer locks.
//
// The lock and the generation: the lock file of the name
// "NORVEX_PUBLISH_<kind>_<GROUP>/<NAME>", group and item upper-cased as in
// every other lock name of an item (core/sharing/LockManager.h), so that
// one item has one publish lock whatever happens to its folder, and joined
// by a "/", which no group or item name holds, so that no two items share
// one (group PUBLIC with item A_B, group PUBLIC_A with item B); its first
// 8 bytes hold the generation (platform/doc/lock_file_format.md; a file
// without them reads as 0). The generation lives as long as the lock file,
// which is never removed, so a drop moves it on like any publish and an
// item made again (in a group folder made again too) never repeats an
// older generation; where the file has another name as well (a backup of
// the lock folder by hard links), the publish writes the next generation
// to a fresh file put in its place (LockFile::WriteNumber), so the count
// goes on and the other name's file keeps what it held.
//
// Threads: a publish lock is held by one thread (the object lives on its
// stack); this thread's publish locks are known to CRecovery, which takes
// nothing the thread holds. Failures: CPublishLockException, catalogue
// error 42 when the lock stays taken for kWriterWaitMs, the refusal below,
// or a message naming the lock file that could not be used; the lost lock
// of ConfirmWriters passes on unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sharing/LockManager.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(PublishLock);

namespace publish_lock {

// A publish lock held by the calling thread (PublishLock.cpp).
class CHeld;

// What an item is.
enum class Kind {
  kFindex,       // a findex (or flex-data part) with its companions, .rep files and set journal
  kDeletedKeys,  // the deleted-key file of a findex
  kOrder,        // an order: information, key and column files
  kChunkFile,    // the chunk file of a flex-data index
};

// One item: its kind, its group and its name, upper-cased; a companion's
// name stands for its findex.
struct CItem {
  Kind kind = Kind::kFindex;
  std::string group;
  std::string name;
};

CItem FindexItem(const std::string& group, const std::string& findex);
CItem DeletedKeysItem(const std::string& group, const std::string& findex);
CItem OrderItem(const std::string& group, const std::string& order);
CItem ChunkFileItem(const std::string& group, const std::string& index);

// The name of the item's publish lock (see above).
std::string LockName(const CItem& item);

// The item's generation now, read under its publish lock; 0 for an item
// never published. A writer calls it when it starts, under its writer lock.
// also_read, when given, runs under the publish lock right after the read
// (it reads what the generation stands for, so that both are of one
// moment), and must take no publish lock.
uint64_t Generation(const CItem& item, const std::function<void()>& also_read = {});

// A publish of item, from the check to its last rename or removal: takes
// the publish lock (waiting up to kWriterWaitMs; the step point
// "PublishLock.Wait" is reached before a wait), and that of the findex's
// deleted keys for a findex (invariant 5), confirms the writer locks of the
// calling thread and of `also` (a session's locks, which other threads may
// have taken), and moves the generation on (the deleted keys' too). A
// generation other than `started` is refused with "<Kind> <NAME>: another
// writer published <NAME> since this <operation> began; nothing was
// published", or, with kReadAgain, taken: the caller then reads the item
// again under the lock (ReadAgain) before it changes it. Gives the publish
// locks back when it ends; ended without an exception on its way, it marks
// the locks of the calling thread and of `also` as resting on a completed
// publish (invariant 6).
enum class OnNewer { kRefuse, kReadAgain };

// Whether failure comes from a publish's check or its lock (a
// CPublishLockException or the lock manager's, a lost lock among them):
// only its kErrLockTimeout was a wait.
bool IsRefusal(const CException& failure);

class CPublish {
 public:
  CPublish(const CItem& item, uint64_t started, const char* operation,
           const std::vector<const CLockManager*>& also = {}, OnNewer on_newer = OnNewer::kRefuse);
  ~CPublish();
  CPublish(const CPublish&) = delete;
  CPublish& operator=(const CPublish&) = delete;

  const CItem& Item() const { return item_; }
  // The generation this publish made: a writer that publishes the item
  // again under the same writer lock starts from it.
  uint64_t Generation() const { return generation_; }
  // Whether another writer published the item since `started` (kReadAgain).
  bool ReadAgain() const { return read_again_; }
  // A findex's: the generation of its deleted keys found under their
  // publish lock, before this publish moved it on (to one more); a writer
  // that replaces the deleted keys compares it with the one it began from.
  std::optional<uint64_t> DeletedKeysFound() const { return deleted_keys_found_; }

 private:
  CItem item_;
  std::unique_ptr<CHeld> lock_;
  std::unique_ptr<CHeld> deleted_keys_;  // a findex's: taken after lock_, given back first
  std::vector<const CLockManager*> also_;
  int uncaught_ = 0;
  uint64_t generation_ = 0;
  std::optional<uint64_t> deleted_keys_found_;
  bool read_again_ = false;
};

// Holds the item's publish lock (a findex's with that of its deleted keys)
// while a publish cut off is undone (or its end finished), unless the
// calling thread holds it already (a publish that undoes its own failure).
// Moves no generation: what was there before the cut-off publish comes
// back, and that publish moved the generation when it began. A recovery
// inside it takes nothing either.
class CRecovery {
 public:
  explicit CRecovery(const CItem& item);
  ~CRecovery();
  CRecovery(const CRecovery&) = delete;
  CRecovery& operator=(const CRecovery&) = delete;

 private:
  std::unique_ptr<CHeld> lock_;
  std::unique_ptr<CHeld> deleted_keys_;
};

}  // namespace publish_lock
