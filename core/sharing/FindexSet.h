// The "FindexSet" unit: publishing a findex together with its companions
// ("<findex>_ADD_<n>") and dropping its deleted-key file as one set, so
// that a process killed at any point leaves the whole old set or the whole
// new one to every reader. Layout of the journal: doc/findex_set_format.md.
//
// A set publish names, for each file it touches, the new file (a temporary
// path) or nothing (the file goes). Invariants, on top of those of
// core/sharing/PairReplace.h (whose set form does the renames):
//  1. The journal "<findex>.pub" lists every file of the set and whether
//     the old set had it; it is on disk before the first aside is made and
//     is the set's marker: its aside "<findex>.pub.old" exists exactly
//     while a publish is under way or cut off.
//  2. No file of the set changes before the marker's aside exists, and the
//     marker's aside goes only after every file of the set has its new
//     content or is gone.
//  3. Recover, under the findex's writer lock and reader counts, puts every
//     old file back, removes every file the old set lacked, and then the
//     marker's aside and the journal; cut off, it is finished by the next
//     Recover. A journal without its aside is stale (Begin or End was cut
//     off): Recover removes every aside it lists, then the journal.
//  4. No aside of a set outlives its journal: the journal goes last,
//     whether the publish ends, fails or is undone. So every second name
//     of a set is found through its journal, never guessed from the names
//     in the folder, and what a replaced set held never comes back.
//  4a. Publish runs under the findex's publish lock (core/sharing/PublishLock.h),
//     whose holder checked the writer locks and the generation first;
//     Recover changes nothing while another holds it (a writer that lost
//     its lock and hangs inside its publish is waited for, never undone
//     under it).
//  5. The publisher holds all reader counts of the findex from before the
//     journal is written until after it is gone: a reader that finds a
//     journal while it holds one reader count finds one cut off. It
//     takes them only for the publish itself: the new files are flushed
//     and the old headers read before, under the writer locks alone, so
//     that readers wait for the renames and little else.
// States and the function that makes each move:
//   old set --Publish: journal, then asides (Begin)--> pending
//   pending --Publish: each rename or removal--> pending
//   pending --Publish: End, then the journal goes--> new set
//   pending --Recover--> old set
//
// Free functions on paths. Publish requires the writer lock and all ten
// reader counts of the findex and of every companion it touches; Recover
// requires them for the findex and takes them itself for the companions
// the journal names; RecoverLeftover takes all of them itself. Publish
// raises std::system_error or CFindexSetException (the old set then
// stands); Recover and RecoverLeftover raise CFindexSetException for a
// journal they cannot read (error 53, naming it) and the lock manager's
// error 42.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/sharing/LockManager.h"
#include "core/sharing/PublishLock.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(FindexSet);

class CGlobalDefs;

namespace findex_set {

// One file of a set: the file that takes its place (a path in the same
// file system), or empty when the file goes; name is the file's name in
// the folder.
struct CMove {
  std::string from;
  std::string name;
};

// The journal of findex in folder (its spelling on disk when it has one).
std::string JournalPath(const std::string& folder, const std::string& findex);
// Whether the journal of findex exists now (asked of the folder, never of
// a statement's kept answers): a set publish is under way, or one was cut
// off that Recover has to undo or finish.
bool Present(const std::string& folder, const std::string& findex);
// Whether a publish of findex left anything a writer's Recover removes: its
// journal, or the journal's temporary file of a publish killed while it
// wrote the journal (which names nothing and that readers ignore).
bool Leftover(const std::string& folder, const std::string& findex);
// Undoes a set publish of findex cut off, or finishes one whose end was
// cut off (see invariant 3), under the findex's publish lock (taken last,
// after the companions' locks); true when one was undone. folder ends in
// "/".
bool Recover(const CGlobalDefs& settings, const std::string& folder, const std::string& findex);
// Before a change to a file that a set of findex may list (its deleted-key
// file), so that undoing a cut-off set never puts back the file as it was
// before the change: when a publish of findex left anything (Leftover),
// takes the findex's writer lock and all reader counts (lock 2, the group
// of settings, upper-case findex; local-only as given), Recovers and gives
// the lock back; takes nothing otherwise. Returns what Recover returns.
// Requires: the caller holds none of the findex's lock 2.
bool RecoverLeftover(const CGlobalDefs& settings, const std::string& folder,
                     const std::string& findex, int local_only);
// The locks of a set publish of findex (lock 2 of the group of settings,
// names upper-cased, local-only as given), taken as the publishers and
// readers take them. The constructor takes the findex's writer lock and,
// when a publish of it left anything (Leftover), its reader counts too
// while it Recovers; Member takes the writer lock of the findex that a file
// of the set belongs to (a companion's, once each); LockReaders takes all
// reader counts, the findex's first, then each member's in the order they
// were added. Release gives everything back, the last taken first, and
// raises the first give-back that failed (a lock of the lock server that
// was lost); the destructor gives back what is left and raises nothing.
// Throws the lock manager's error 42 and Recover's errors; what it took is
// given back.
class CSetLocks {
 public:
  CSetLocks(const CGlobalDefs& settings, const std::string& folder, const std::string& findex,
            int local_only);
  ~CSetLocks();
  CSetLocks(const CSetLocks&) = delete;
  CSetLocks& operator=(const CSetLocks&) = delete;
  void Member(const std::string& file_name);
  void LockReaders();
  void Release();

 private:
  const CGlobalDefs& settings_;
  int local_only_;
  std::vector<std::string> names_;  // upper case, the findex first
  std::vector<std::unique_ptr<CLockManager>> locks_;  // in the order of names_
};

// Publishes moves as one set. Requires: no publish pending (Recover ran
// under the same locks); the new files flushed (SyncFile) before the
// reader counts were taken, so that their flushes here find nothing left;
// `publish` holds the findex's publish lock (which confirmed the writer
// locks and the generation before anything changes). The temporary files
// of moves are moved, never copied; those not moved when it fails stay for
// the caller.
void Publish(const std::string& folder, const std::string& findex,
             const std::vector<CMove>& moves, const publish_lock::CPublish& publish);

}  // namespace findex_set
