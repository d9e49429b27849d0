// Helpers shared by the order units of the builder.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/data/VadudDatabase.h"
#include "errors/ErrorNumbers.h"

// COwnedPaths owns files by name that a build has reserved or created under
// temporary names: it unlinks every one of them when it dies, unless
// Release() handed them on (after they were moved into place). Never throws
// from its destructor. Not copyable; one thread.
class COwnedPaths {
 public:
  COwnedPaths() = default;
  COwnedPaths(const COwnedPaths&) = delete;
  COwnedPaths& operator=(const COwnedPaths&) = delete;
  ~COwnedPaths() {
    for (const std::string& path : paths_) ::unlink(path.c_str());
  }

  void Add(std::string path) { paths_.push_back(std::move(path)); }
  void Release() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

// Caches the columns of the executed statement's current row (`first`: its
// first row). A result without rows shows as the driver's invalid cursor
// state at the first read: that raises catalogue error 47 ("Table has no
// rows") as an empty table does, so that an update finding no new rows ends
// well and keeps the order. Other failures pass on; a value that cannot be
// read names its column and the row's key (key_name, the order's key).
inline void CacheOrderRow(CVadudDatabase& database, const std::string& key_name, bool first,
                          const char* method) {
  try {
    database.CacheColumns(database.FindColumn(key_name.c_str()));
  } catch (const CVadudDatabaseWarning&) {
    if (!first) throw;
    throw CVadudDatabaseException(kErrTableHasNoRows, method, nullptr);
  }
}
