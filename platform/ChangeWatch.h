// Change checks that cost no system call while nothing changed: stat(2)
// and lstat(2) answers kept between the statements of a search for as long
// as the kernel reports no change (inotify) near the path.
//
// What callers may rely on:
// - Outside a Scope, Stat and Lstat are the plain system calls.
// - Inside a Scope, Stat and Lstat answer with the last answer for the
//   same absolute path when no change has been reported since that answer
//   was taken; otherwise they call the system and keep the answer. The
//   outermost Scope of a thread reads the reports first, so a change that
//   any process of this machine completed (a rename, a write, a removal,
//   a new entry, changed attributes) before the Scope began is seen by
//   every check inside it. A change made while a Scope is open may be seen
//   only by the next Scope: the checks of one Scope answer as of its start.
// - An answer is kept only when, before it was taken, the path itself,
//   its folder (every entry event) and every folder on the way (moved or
//   removed, as written and as resolved, so that a symbolic link turned
//   elsewhere counts) were put under watch, and its folder lies on a
//   local file system kind whose changes all pass through this kernel
//   (ext2/3/4, XFS, Btrfs, tmpfs, overlay, F2FS). Relative paths, network
//   file systems, a full watch table or a lost report (queue overflow)
//   mean the system is asked every time, or everything kept is dropped.
// - Renew reads the reports in the middle of a Scope; the checks after it
//   answer as of that moment.
// - Errors keep their errno: a kept ENOENT answers with ENOENT again.
// - Epoch names the kept answers as they stand: it changes whenever
//   kept answers are dropped (a report, a full list, a fork) and whenever
//   a check inside a Scope is answered without being kept. So what a
//   caller derived inside Scopes from checks alone (and from what it read
//   of files those checks cover) under one epoch, checking again under
//   the same epoch would derive alike: it may be kept for as long as the
//   epoch stays, provided the epoch read before the checks is still the
//   epoch after them.
// - A process forked from one that kept answers keeps none: the child
//   starts its own watch, so it never takes the parent's reports.
// Any thread; the kept answers are shared under one mutex. Nothing throws.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace change_watch {

// Like ::stat and ::lstat: 0, or -1 with errno set.
int Stat(const std::string& path, struct stat& info);
int Lstat(const std::string& path, struct stat& info);

// The checks of one statement. Not copied; nests (only the outermost reads
// the reports).
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// A number of the outermost Scope open on this thread, different for each
// such Scope of the process; 0 outside any Scope. What a statement derives
// from its checks may be kept under it for the rest of the statement.
uint64_t StatementNumber();

// The epoch of the kept answers (see above), never 0 inside a Scope; 0
// outside any Scope, where nothing is kept.
uint64_t Epoch();

// Inside a Scope, reads the reports now, as the outermost Scope does at its
// start: the checks after it see every change completed before it (a
// statement that waited for a lock sees what the holder changed). True
// when kept answers were dropped; the epoch and the statement number are
// new then, so that nothing derived from the statement's earlier checks
// passes for current. Outside a Scope, false.
bool Renew();

// Answers kept now (for tests).
size_t KeptCount();

}  // namespace change_watch
