// The "OrderReplace" unit: the files of one order as a set that
// core/sharing/PairReplace.h replaces, and the undoing of a cut-off order publish,
// shared by the order builder and the search engine's order reader.
//
// An order "<name>" of the Orders folder is "<name>.sri" (the information
// file, the set's marker), "<name>.srt" (the key rows) and one
// "<name>_<column>.col" per column of its header; each file's aside is
// "<file>.old" (pair_replace::AsideOf). Its writers and readers take lock
// kOrderFileLock of the group and the upper-case order name. While
// "<name>.sri.old" exists a publish is under way or was cut off, and the
// header in it names the columns of the old order, whose asides Recover
// puts back (see PairReplace.h for the invariants).
//
// Publish moves the files of a new order over the old ones as one set
// (protocol in OrderReplace.cpp); the builder publishes its builds with it,
// the synchronization server the orders it receives.
//
// Free functions on paths; names are found whatever their case. Recover
// reports nothing of the files (an unreadable old header leaves its column
// files as they are) and passes on the publish lock's failures;
// RecoverLocked also the lock manager's error 42; Publish raises
// COrderReplaceException.
#pragma once

#include <string>
#include <vector>

#include "core/sharing/PairReplace.h"
#include "core/sharing/PublishLock.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(OrderReplace);

// The number of an order's lock (with the group and the order name).
constexpr int kOrderFileLock = 3;

namespace order_replace {

// One file of a new order and the final name it replaces; the old file at
// `to` is kept at AsideOf(to) while the set moves.
struct CMove {
  std::string from;  // the finished file under its temporary name
  std::string to;    // the order's final name
};

// The information file of order name in folder (which ends in "/").
std::string InfoPath(const std::string& folder, const std::string& name);
// The set of an order whose column files are those of `columns` (in the
// header's spelling): information file, key file, column files.
std::vector<pair_replace::CAsideFile> OrderSet(const std::string& folder,
                                               const std::string& name,
                                               const std::vector<std::string>& columns);
// Whether a publish of the order is under way or was cut off.
bool Pending(const std::string& folder, const std::string& name);
// Undoes a cut-off publish, or removes stale asides of the order's current
// files, under the order's publish lock (core/sharing/PublishLock.h), which
// it takes unless the thread holds it: a writer that lost its lock and
// hangs inside its publish is waited for. Requires: the caller holds the
// order's lock with all ten reader counts (no publish is under way).
void Recover(const std::string& group, const std::string& folder, const std::string& name);
// When a publish is pending, takes the order's lock (group, upper-case
// name) with all ten reader counts, recovers and gives the lock back.
// Requires: this thread holds no count of that lock.
void RecoverLocked(const char* group, const std::string& folder, const std::string& name);
// Moves every file of a new order over its final name; moves.front() is the
// information file, the set's marker, and a reader's Recover finds the
// asides only when each `to` is spelled as OrderSet spells it. On
// failure every final name is as it was before the call, the moved files
// are gone, and COrderReplaceException "Error renaming %s to %s" names the
// move that failed. Requires: the caller holds the order's lock with all
// ten reader counts, and no publish is pending (Recover ran under it);
// `publish` holds the order's publish lock (which confirmed the writer
// locks and the generation before anything changes).
void Publish(const std::vector<CMove>& moves, const publish_lock::CPublish& publish);

}  // namespace order_replace
