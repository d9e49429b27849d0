// The "PairReplace" unit: replacing the two files of one findex (the word
// tree and the word records) so that a process killed at any point leaves
// a complete pair of one build on disk.
//
// A publish moves two new files over two old ones with two renames; a
// process killed between them would leave the new tree beside the old
// records. Protocol (each step by the function named):
//  1. Begin: the old files get second names "<file>.old" (hard links),
//     flushed to the folder, the tree's last. While "<tree>.old" exists a
//     publish is under way or was cut off.
//  2. The caller renames the new tree, then the new records, over the old.
//  3. End: "<tree>.old" is removed first (the publish is complete), then
//     "<records>.old".
// Recover, run under the findex's writer lock and all ten reader counts
// (so that no publish is under way), undoes a cut-off publish: when
// "<tree>.old" exists it moves "<records>.old" (if still there) and then
// "<tree>.old" back over the pair; a lone "<records>.old" is removed.
// Recover is idempotent, so a recovery that is itself cut off is finished
// by the next one.
//
// Free functions on paths; thread-safe as far as the file system is.
// Begin raises CPairReplaceException (a message form naming the file) when
// a second name cannot be made; Recover and End report nothing (a failure
// leaves the state for the next Recover).
#pragma once

#include <string>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(PairReplace);

namespace pair_replace {

// Whether a publish of this tree is under way or was cut off.
bool Pending(const std::string& tree);
void Recover(const std::string& tree, const std::string& records);
void Begin(const std::string& tree, const std::string& records);
void End(const std::string& tree, const std::string& records) noexcept;

}  // namespace pair_replace
