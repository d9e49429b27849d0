// The "SaDelete" unit: the deleted-key file "<findex>.del" of a findex, the
// sorted list of keys whose rows searches must drop until the next rebuild.
// See doc/findex_format.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sharing/DeletedKeys.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(SaDelete);

class CGlobalDefs;

// CSaDelete adds keys to the deleted-key files of the current group's
// Indexes folder as core/sharing/DeletedKeys.h describes: after undoing a set
// publish of the findex cut off before, under the writer lock and all ten
// reader counts of lock (1, group, findex) from before the old list
// is read until the deletion is sent to the synchronization server (when
// synchronization is on), a new list written under a fresh
// temporary name, flushed and renamed over the old file. A key already listed
// changes nothing and sends nothing. Only a missing file reads as an empty
// list; a file that cannot be opened or read fails the deletion with a
// message naming it, one whose count, length or order is wrong with
// catalogue error 53; either way it is left as it is.
//
// It borrows the settings (group, data folder), which must outlive it. One
// thread. Raises CSaDeleteException (53, 42 for a lock time-out, 43 when
// the new file cannot be moved into place, message forms for files that
// cannot be written); other CExceptions are wrapped behind a
// "General Error (Module:SaDelete,Method:DeleteID)" entry.
class CSaDelete {
 public:
  explicit CSaDelete(CGlobalDefs& settings) : settings_(settings) {}
  CSaDelete(const CSaDelete&) = delete;
  CSaDelete& operator=(const CSaDelete&) = delete;

  // Adds key to the .del file of findex (any case; a plain name). With
  // synchronize set the deletion is replicated. Returns 0.
  int DeleteID(const char* findex, int32_t key, int synchronize);
  // Moves the finished file temp_path over del_path (fsync, then rename);
  // removes temp_path and raises 43 when that fails.
  int RenameDel(const char* temp_path, const char* del_path);

  // The keys of a .del file, ascending; empty when the file does not exist.
  // Raises 53 for a damaged file, a message form when it cannot be read.
  static std::vector<int32_t> ReadKeys(const std::string& path);

 private:
  CGlobalDefs& settings_;
};
