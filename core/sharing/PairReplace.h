// The "PairReplace" unit: replacing the files of one findex (the word tree
// and the word records) or of one order (the information file, the key
// file and the column files) so that a process killed at any point leaves
// a complete set of one build on disk.
//
// A publish moves new files over old ones with one rename each; a process
// killed between them would leave new files beside old ones. Each file of a
// set has a second name (its "aside", "<file>.old" unless the caller names
// another); the first file of the set is its marker. Invariants:
//  1. Every aside of a set except the marker's names the old file of its
//     path, or is stale (its publish ended or never began).
//  2. While the marker's aside exists, every old file of the set that
//     existed has its aside: a publish is under way or was cut off, and the
//     asides are the whole old set.
//  3. Every aside is on disk (the folder flushed) before the first rename,
//     and the marker's aside is removed before any other.
// States and the function that makes each move:
//   old set --Begin: rest's asides, then the marker's--> pending
//   pending --caller renames each new file over its path--> pending
//   pending --End: marker's aside, then the rest's--> new set
//   pending --Recover: rest's asides back, then the marker's--> old set
// Recover runs where no publish is under way (the findex's writer lock and
// all ten reader counts; the order's lock 3 likewise) and, for a findex
// pair, under the findex's publish lock, which it takes unless the thread
// holds it (core/sharing/PublishLock.h): a writer that lost its lock and
// hangs inside its publish is waited for, never undone under it. A lone aside of the
// rest is removed. Recover is idempotent, so a recovery that is itself cut
// off is finished by the next one. A file of the new set that had no old
// file stays after Recover, unless the set lists it as fresh: a fresh file
// (one the old set did not have) is removed by a Recover of a pending set,
// so that undoing a set that grew leaves exactly the old set. Only a caller
// that knows which files the cut-off publish began with (a journal, see
// core/sharing/FindexSet.h) may list fresh files.
//
// Free functions on paths; thread-safe as far as the file system is.
// Begin raises CPairReplaceException (a message form naming the file) when
// a second name cannot be made, and then leaves no aside of its own;
// Recover and End report nothing (a failure leaves the state for the next
// Recover), but the pair form of Recover passes on the publish lock's
// failures (error 42 when it stays taken).
#pragma once

#include <string>
#include <vector>

#include "core/sharing/PublishLock.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(PairReplace);

namespace pair_replace {

// One file of a set and the second name its old file takes.
struct CAsideFile {
  std::string path;
  std::string aside;
  // The old set had no file at path: Recover of a pending set removes
  // what stands there.
  bool fresh = false;
};

// path + ".old".
std::string AsideOf(const std::string& path);
// {path, AsideOf(path)}.
CAsideFile WithAside(const std::string& path);

// Whether a publish of this tree is under way or was cut off.
bool Pending(const std::string& tree);
// Under the publish lock of findex item of group (the tree's name without
// its extension).
void Recover(const std::string& group, const std::string& tree, const std::string& records);
void Begin(const std::string& tree, const std::string& records);
void End(const std::string& tree, const std::string& records) noexcept;

// Publishes a findex pair built under temporary names: undoes a publish of
// the pair cut off before (Recover), then moves temp_tree over tree and
// temp_records over records, each on disk (fsync) before its rename, with
// the asides of Begin beside them until End. When the second rename fails
// the old pair is put back from its asides (or, without an old findex, the
// new tree is removed), so the pair on disk is always the pair of one
// build, and no other name of the old files is made. Requires: the caller
// holds the findex's writer lock and all ten reader counts, and publishes
// under `publish`, the findex's publish lock (which confirmed the writer
// locks and the generation before anything changes); all paths lie in one
// folder. A failed rename or second name raises std::system_error; a failed
// Begin CPairReplaceException. A temporary file that was not moved stays
// for the caller to remove.
void PublishPair(const std::string& temp_tree, const std::string& temp_records,
                 const std::string& tree, const std::string& records,
                 const publish_lock::CPublish& publish);

// The same for a set of any size; files.front() is the marker.
// Requires: !files.empty().
bool Pending(const std::vector<CAsideFile>& files);
void Recover(const std::vector<CAsideFile>& files);
void Begin(const std::vector<CAsideFile>& files);
void End(const std::vector<CAsideFile>& files) noexcept;

}  // namespace pair_replace
