// The "OrderReplace" unit: the files of one order as a set that
// core/PairReplace.h replaces, and the undoing of a cut-off order publish,
// shared by the order builder and the search engine's order reader.
//
// An order "<name>" of the Orders folder is "<name>.sri" (the information
// file, the set's marker), "<name>.srt" (the key rows) and one
// "<name>_<column>.col" per column of its header; each file's aside is
// "<file>.old". While "<name>.sri.old" exists a publish is under way or was
// cut off, and the header in it names the columns of the old order, whose
// asides Recover puts back (see PairReplace.h for the invariants).
//
// Free functions on paths; names are found whatever their case. Recover
// reports nothing (an unreadable old header leaves its column files as
// they are); RecoverLocked passes on the lock manager's error 42.
#pragma once

#include <string>
#include <vector>

#include "core/PairReplace.h"

namespace order_replace {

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
// files. Requires: the caller holds the order's lock 3 with all ten reader
// counts (no publish is under way).
void Recover(const std::string& folder, const std::string& name);
// When a publish is pending, takes lock 3 of (group, upper-case name) with
// all ten reader counts, recovers and gives the lock back. Requires: this
// thread holds no count of that lock.
void RecoverLocked(const char* group, const std::string& folder, const std::string& name);

}  // namespace order_replace
