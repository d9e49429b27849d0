// The "SaOrderColumns" unit: the set of per-column files of one order or of
// one order build. Layout of the ".col" files: see doc/order_format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Collection.h"
#include "core/storage/MFile.h"
#include "errors/Exception.h"

class CGlobalDefs;

NVX_EXCEPTION_CLASS(SaOrderColumns);

// Extensions of the column files: stored column files and raw work files.
inline constexpr char kOrderColumnExtension[] = ".col";
inline constexpr char kOrderWorkExtension[] = ".tmp";

// CSaOrderColumns names, opens, commits and deletes the files of the
// columns of one order: column i of base B is "<Orders folder>B_<column
// i><extension>". The order sort uses a set on a temporary base for its raw
// work files and a set on an empty base, never opened, to receive its
// sorted results; the order build uses one on its temporary name for the
// new column files and one on the order name for the stored ones.
//
// The set owns one CMFile per column; an open file is closed (and a work
// file removed) when the set dies, so writers commit first. It copies the
// column names and borrows the settings, which must outlive it. Column
// names become parts of file names, so the constructor refuses a name that
// is not a plain name (a path separator, "..", a control character) with
// CSaOrderColumnsException before any file is touched; file failures pass
// on as CMFileException / CSTDFUNException. One thread.
class CSaOrderColumns {
 public:
  CSaOrderColumns(std::string base, const CSafeArray& columns, const CGlobalDefs& settings);
  CSaOrderColumns(const CSaOrderColumns&) = delete;
  CSaOrderColumns& operator=(const CSaOrderColumns&) = delete;

  // Opens every column file with CMFile::GetFile(name, mode, options); the
  // extension becomes ".tmp" with the delete-on-close option, else ".col".
  int OpenFiles(int mode, int options);
  // Requires: 0 <= i < Count().
  CMFile& GetFile(int i);
  int CommitAll();
  // Closes every file and deletes "<folder><base>_<column><extension>";
  // a missing file is no error.
  int DeleteFiles();

  int Count() const { return static_cast<int>(names_.size()); }
  const std::string& ColumnName(int i) const { return names_[static_cast<size_t>(i)]; }
  // The full name of column i under this set's base and extension: the
  // existing file of that name in any case, else the name as given.
  std::string PathOf(int i) const;
  // The same for column i under another base, with extension ".col".
  std::string StoredPathOf(const std::string& base, int i) const;
  const std::string& Folder() const { return folder_; }

 private:
  std::string base_;
  std::string folder_;
  std::string extension_ = kOrderColumnExtension;
  std::vector<std::string> names_;
  std::vector<std::unique_ptr<CMFile>> files_;
};
