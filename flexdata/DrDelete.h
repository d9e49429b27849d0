// The "DrDelete" unit: deleted keys of a flex-data part ("<name>.del"),
// which searches subtract from the part's results until it is rebuilt.
#pragma once

#include <cstdint>

#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(DrDelete);

class CGlobalDefs;

// CDrDelete adds keys to the deleted-key files of the current group's
// Indexes folder with the update that the builder uses too
// (core/sharing/DeletedKeys.h): after undoing a set publish of the findex cut off
// before, under the writer lock and all ten reader counts of
// lock (1, group, name) from before the old list is read until the deletion
// is sent to the synchronization server; a new list flushed and renamed
// over the old one. A key already listed changes nothing. Only a missing
// file is an empty list; one that cannot be read, or whose count disagrees
// with its size, raises (53 when damaged) and stays as it is.
//
// Borrows the settings, which must outlive it. One thread. Raises
// CDrDeleteException (42, 43, 53, message forms), wraps other CExceptions
// behind "General Error (Module:DrDelete,Method:DeleteID)" and turns
// anything else into CDrDeleteUnknownException.
class CDrDelete {
 public:
  explicit CDrDelete(CGlobalDefs* settings) : Settings(settings) {}
  CDrDelete(const CDrDelete&) = delete;
  CDrDelete& operator=(const CDrDelete&) = delete;

  // Adds key to the .del file of part name (a plain name, any case); with
  // synchronize set the deletion is replicated. Returns 0.
  int DeleteID(const char* name, int32_t key, int synchronize);
  // Moves the finished list temp_path over del_path (fsync, then rename);
  // removes temp_path and raises 43 when that fails.
  int RenameDel(const char* temp_path, const char* del_path);
  // The index of the last of count ascending keys below key, -1 when
  // there is none, -2 when key is listed.
  static int32_t FindKeyPosition(const int32_t* keys, int32_t key, int32_t count);

 private:
  CGlobalDefs* Settings;
};
