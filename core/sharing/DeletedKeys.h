// The "DeletedKeys" unit: the deleted-key file "<findex>.del" of a findex,
// the ascending list of keys whose rows searches drop until the next
// rebuild, as the builder (builder/SaDelete.h) and the flex-data indexer
// (flexdata/DrDelete.h) update it. See builder/doc/findex_format.md.
//
// Adding a key (AddKey):
//  1. A set publish of the findex cut off before (which may list the .del,
//     core/sharing/FindexSet.h) is undone or finished first, under the findex's
//     own locks (findex_set::RecoverLeftover): undoing it after the change
//     would put back the list without the new key.
//  2. The writer lock and all ten reader counts of lock (1, group, upper-case
//     findex name) are taken before the list is read and held until the
//     deletion is sent to the synchronization server, so two deletions never
//     work on the same old list and no reader sees the file replaced. The
//     deleted keys' generation is read right after them; the new list is
//     moved into place under their publish lock (core/sharing/PublishLock.h),
//     after the writer lock is confirmed: a deletion whose lock the lock
//     server ended adds nothing and says so. A publish of the findex (a
//     rebuild or a drop removes the list) moves the deleted keys' generation
//     too: a deletion that finds another generation under the publish lock
//     reads the list again there and adds its key to the list as it stands,
//     so it never writes back keys that a rebuild removed. Every lock is
//     given back before success is reported; a give-back that fails (a lost
//     lock) fails the deletion, unless the list was already published.
//  3. Only a missing file reads as the empty list; a file that cannot be
//     opened or read, or whose count, length or order is wrong, fails the
//     deletion (a message naming it, or catalogue error 53) and stays.
//  4. A key already listed changes no file and sends nothing; its deletion
//     is acknowledged all the same, so it moves the deleted keys'
//     generation under their publish lock like any other: a build that
//     began before it learns that a key was deleted again (KeptSince).
//  5. The new list is written to a fresh temporary file of the Indexes folder,
//     flushed and renamed over the old file (error 43 when that fails, the
//     temporary file removed); the old file is never deleted first.
//
// A build that replaces the list (a rebuild removes it) reads the deleted
// keys' generation and list together as it begins, before it reads any row
// (Begin), and compares under its publish (KeptSince): the keys deleted
// since it began may be in the rows it read, so they stay deleted in the
// list it publishes with its findex; a deletion once acknowledged is never
// undone, also one of a key listed already. Every deletion moves the
// generation by one: when the moves since the build began are as many as
// the keys added since, those keys are the ones deleted since; otherwise a
// listed key was deleted again, which the list cannot name, and the whole
// list stays. A list that could not be read as the build began refuses the
// publish when a deletion came after it.
//
// The functions are templates on the calling unit's exception class, whose
// module word the errors carry; they borrow the settings and may run on any
// thread that holds none of the locks named above.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/CaselessPath.h"
#include "core/wire/ECComClient.h"
#include "core/sharing/FindexSet.h"
#include "core/GlobalDefs.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/PublishLock.h"
#include "core/sharing/ReplicaLag.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

// The number of a deleted-key file's lock (with the group and the findex).
constexpr int kDeletedKeysLock = 1;

namespace deleted_keys {

// The index of the last key of keys[0..count) smaller than key (-1 when
// there is none), or -2 when the key is listed. Requires: keys ascend.
inline int32_t FindKeyPosition(const int32_t* keys, int32_t key, int32_t count) {
  const int32_t* end = keys + count;
  const int32_t* position = std::lower_bound(keys, end, key);
  if (position != end && *position == key) return -2;
  return static_cast<int32_t>(position - keys) - 1;
}

// Inserts key into keys (ascending) where it belongs; false when it is
// listed already.
inline bool InsertKey(std::vector<int32_t>& keys, int32_t key) {
  const int32_t position = FindKeyPosition(keys.data(), key, static_cast<int32_t>(keys.size()));
  if (position == -2) return false;
  keys.insert(keys.begin() + (position + 1), key);
  return true;
}

// A damaged deleted-key file: error 53 with the reason as its cause.
template <class Exception>
[[noreturn]] void ThrowDamaged(const std::string& path, const char* reason) {
  const Exception detail("Deleted-key file %S is damaged: %S", "ReadKeys", nullptr, path, reason);
  throw Exception(kErrIndex, "ReadKeys", &detail);
}

// The keys of a .del file, ascending; empty when the file does not exist.
template <class Exception>
std::vector<int32_t> ReadKeys(const std::string& path) {
  File file;
  const FileOpenResult opened = file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead);
  if (opened.status == FileOpenStatus::kNotFound) return {};
  if (!opened.Opened()) {
    throw Exception("Could not open deleted-key file %S: %S", "ReadKeys", nullptr, path,
                    opened.Describe());
  }
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(file.Size());
    if (!file.ReadExact(bytes.data(), bytes.size())) {
      ThrowDamaged<Exception>(path, "cut short while read");
    }
  } catch (const std::system_error& failure) {
    throw Exception("Could not read deleted-key file %S: %S", "ReadKeys", nullptr, path,
                    std::string(failure.what()));
  }
  if (bytes.size() < 4) ThrowDamaged<Exception>(path, "no key count");
  int32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  if (count < 0) ThrowDamaged<Exception>(path, "negative key count");
  if (bytes.size() - 4 != static_cast<uint64_t>(count) * 4) {
    ThrowDamaged<Exception>(path, "the length does not match the key count");
  }
  std::vector<int32_t> keys(static_cast<size_t>(count));
  if (count > 0) std::memcpy(keys.data(), bytes.data() + 4, keys.size() * 4);
  for (size_t index = 1; index < keys.size(); ++index) {
    if (keys[index - 1] >= keys[index]) ThrowDamaged<Exception>(path, "keys not strictly ascending");
  }
  return keys;
}

// A new file of a folder under a temporary name of the group's
// ("tmpxxxx_<n>_p<pid>.tmp", core/STDFUN.h), created here (so it named no
// file before) and removed in the destructor unless Release was called.
// A process killed while it holds one leaves a name that the group's next
// writer (a build, a deletion, a drop) or flex-data open removes
// (CSTDFUN::RemoveAbandonedTempFiles).
template <class Exception>
class CScratchFile {
 public:
  CScratchFile(const CGlobalDefs& settings, const std::string& folder) {
    try {
      CStr name;
      CSTDFUN::SLGetTempFileName(settings, name, folder, ".tmp");
      path_ = folder + (name.Text() ? name.Text() : "") + ".tmp";
    } catch (const CException& caught) {
      throw Exception("Could not create a temporary file in %S", "DeleteID", &caught, folder);
    }
  }
  ~CScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  CScratchFile(const CScratchFile&) = delete;
  CScratchFile& operator=(const CScratchFile&) = delete;

  const std::string& Path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

// Writes the file form of keys (little-endian: the count, then the keys).
template <class Exception>
void WriteKeys(const std::string& path, const std::vector<int32_t>& keys) {
  std::vector<uint8_t> bytes((keys.size() + 1) * 4);
  const int32_t count = static_cast<int32_t>(keys.size());
  std::memcpy(bytes.data(), &count, 4);
  if (!keys.empty()) std::memcpy(bytes.data() + 4, keys.data(), keys.size() * 4);
  try {
    File file;
    const FileOpenResult opened = file.Open(path, FileMode::kCreateTruncate, FileShare::kExclusive);
    if (!opened.Opened()) {
      throw Exception("Could not write temporary file %S: %S", "DeleteID", nullptr, path,
                      opened.Describe());
    }
    file.Write(bytes.data(), bytes.size());
  } catch (const std::system_error& failure) {
    throw Exception("Could not write temporary file %S: %S", "DeleteID", nullptr, path,
                    std::string(failure.what()));
  }
}

// Moves the finished file temp over target (fsync, then rename); removes
// temp and raises 43 with method when that fails. Requires: the caller holds
// the publish lock of the file's item (publish_lock::CPublish, which checked
// the writer locks and the generation).
template <class Exception>
void Publish(const std::string& temp, const std::string& target, const char* method) {
  try {
    PublishFile(temp, target);
  } catch (const std::system_error& failure) {
    ::unlink(temp.c_str());
    const Exception detail("%S", method, nullptr, std::string(failure.what()));
    throw Exception(kErrRenameTimeout, method, &detail);
  }
}

// Adds key to the .del file of findex (a plain name, any case) of the
// current group, after rule 1 and under the locks of rule 2; with
// synchronize set the deletion is replicated. rename_del moves the written
// list into place. Returns whether the key was new.
template <class Exception, class RenameDel>
bool AddKey(CGlobalDefs& settings, const std::string& findex, int32_t key, int synchronize,
            RenameDel&& rename_del) {
  CSTDFUN::CheckPlainName(findex, "findex", "DeleteID");
  CStr folder_text;
  CSTDFUN::GetDataPath(settings, folder_text, patFullPathIndexes);
  const std::string folder = folder_text.Text() ? folder_text.Text() : "";
  findex_set::RecoverLeftover(settings, folder, findex, 0);
  const std::string del_path = caseless_path::CaselessPath(folder, findex + ".del");

  // One lock for every spelling of the name.
  CLockManager lock;
  lock.SetLockName(settings.Group.Text(), AnsiUpper(findex).c_str(), kDeletedKeysLock, 0);
  lock.LockAll();
  const publish_lock::CItem item =
      publish_lock::DeletedKeysItem(settings.Group.Text() ? settings.Group.Text() : "", findex);
  const uint64_t started = publish_lock::Generation(item);

  std::vector<int32_t> keys = ReadKeys<Exception>(del_path);
  bool added = InsertKey(keys, key);
  // Made for a listed key too: it may be missing from the list read again
  // below, and no temporary name is issued under the publish lock.
  CScratchFile<Exception> scratch(settings, folder);
  const replica_lag::CItem sync_item{kSyncSetFindex,
                                     settings.Group.Text() ? settings.Group.Text() : "", findex};
  if (added) {
    WriteKeys<Exception>(scratch.Path(), keys);
    step_points::Reach("DeletedKeys.Written");
    // The replica gets the whole deleted-key file once the statement's
    // locks are given back (core/sharing/ReplicaLag.h): a lost request
    // leaves no gap.
    if (synchronize != 0) replica_lag::Note(sync_item, {del_path}, {});
  } else {
    step_points::Reach("DeletedKeys.Listed");
  }
  // From here rename_del either moves the file into place or removes it.
  const std::string temp = scratch.Path();
  {
    // Moves the generation even for a listed key (rule 4).
    const publish_lock::CPublish publish(item, started, "deletion", {},
                                         publish_lock::OnNewer::kReadAgain);
    if (publish.ReadAgain()) {
      // The findex was rebuilt or dropped since the list was read.
      std::vector<int32_t> now = ReadKeys<Exception>(del_path);
      const bool listed_before = !added;
      added = InsertKey(now, key);
      if (added) WriteKeys<Exception>(temp, now);
      // A listed key that a rebuild removed meanwhile is added as a new
      // one, and its replica must learn of it as well.
      if (added && listed_before && synchronize != 0) replica_lag::Note(sync_item, {del_path}, {});
    }
    if (added) {
      scratch.Release();
      rename_del(temp, del_path);
    }
  }
  lock.ReleaseAll();
  return added;
}

// The deleted keys of a findex as a build of it began: their generation
// and the list of the same moment (nullopt: it could not be read).
struct CBegun {
  uint64_t generation = 0;
  std::optional<std::vector<int32_t>> keys;
};

// What a build of findex (a plain name, any case) of group begins from;
// del_path is the findex's deleted-key file. Read under the deleted keys'
// publish lock. Requires: no publish lock held by the calling thread.
template <class Exception>
CBegun Begin(const std::string& group, const std::string& findex, const std::string& del_path) {
  CBegun begun;
  begun.generation = publish_lock::Generation(publish_lock::DeletedKeysItem(group, findex), [&] {
    try {
      begun.keys = ReadKeys<Exception>(del_path);
    } catch (const CException&) {
      // A damaged list: any deletion after this moment refuses the publish.
    }
  });
  return begun;
}

// Under the publish of a build of findex that began from begun (publish
// holds the deleted keys' publish lock): the keys of del_path that the new
// findex keeps as its deleted keys, ascending; empty when no deletion came
// since the build began. Those added since when each deletion since added
// one, else the whole list (a listed key was deleted again). A deletion
// after a build that could not read the list refuses the publish (nothing
// is published).
template <class Exception>
std::vector<int32_t> KeptSince(const CBegun& begun, const publish_lock::CPublish& publish,
                               const std::string& findex, const std::string& del_path,
                               const char* method) {
  const uint64_t found = publish.DeletedKeysFound().value_or(begun.generation);
  if (found == begun.generation) return {};
  if (!begun.keys) {
    throw Exception("Findex %S: a deletion came after this build began; nothing was published",
                    method, nullptr, findex);
  }
  std::vector<int32_t> now = ReadKeys<Exception>(del_path);
  std::vector<int32_t> added;
  std::set_difference(now.begin(), now.end(), begun.keys->begin(), begun.keys->end(),
                      std::back_inserter(added));
  const bool each_added_one = found > begun.generation &&
                              found - begun.generation == added.size() &&
                              std::includes(now.begin(), now.end(), begun.keys->begin(),
                                            begun.keys->end());
  return each_added_one ? added : now;
}

}  // namespace deleted_keys
