/*
 * Builds the full names of one order's per-column files from the Orders folder, a base and each
 * column name, and opens, commits, closes and removes those files as one set. The constructor
 * checks every name and reads the folder once. OpenFiles fixes the extension that PathOf and
 * DeleteFiles use afterwards, so before any OpenFiles both use ".col".
 */
#include "builder/SaOrderColumns.h"

#include <cassert>
#include <utility>

#include "core/CaselessPath.h"
#include "core/GlobalDefs.h"
#include "core/STDFUN.h"

CSaOrderColumns::CSaOrderColumns(std::string base, const CSafeArray& columns,
                                 const CGlobalDefs& settings)
    : base_(std::move(base)) {
  const int count = columns.GetCount();
  for (int column = 0; column < count; ++column) {
    CNameEntry entry;
    columns.GetAt(column, entry);
    // The check runs in the constructor, so a bad name stops the set before any file is opened or
    // named.
    if (!CSTDFUN::IsPlainName(entry.text)) {
      throw CSaOrderColumnsException("Column name %S cannot be part of a file name",
                                     "CSaOrderColumns", nullptr, entry.text);
    }
    names_.push_back(entry.text);
    files_.push_back(std::make_unique<CMFile>());
  }
  CStr folder;
  CSTDFUN::GetPath(settings, folder, patFullPathOrders);
  // A null folder text becomes an empty folder.
  folder_ = folder.Text() ? folder.Text() : "";
}

int CSaOrderColumns::OpenFiles(int mode, int options) {
  // With delete-on-close, base "B" and column "Title" give "B_Title.tmp"; without it,
  // "B_Title.col".
  extension_ = (options & kMFileDeleteOnClose) != 0 ? kOrderWorkExtension : kOrderColumnExtension;
  for (int column = 0; column < Count(); ++column) {
    files_[static_cast<size_t>(column)]->GetFile(PathOf(column), mode, options);
  }
  return 0;
}

CMFile& CSaOrderColumns::GetFile(int i) {
  assert(i >= 0 && i < Count());  // a caller asked for a column the set lacks
  return *files_[static_cast<size_t>(i)];
}

int CSaOrderColumns::CommitAll() {
  for (auto& file : files_) file->MCommit();
  return 0;
}

int CSaOrderColumns::DeleteFiles() {
  for (int column = 0; column < Count(); ++column) {
    files_[static_cast<size_t>(column)]->CloseFile();
    // Each file is closed before its name is removed.
    CSTDFUN::SRemoveFile(PathOf(column).c_str());
  }
  return 0;
}

std::string CSaOrderColumns::PathOf(int i) const {
  return caseless_path::CaselessPath(folder_,
                                     base_ + "_" + names_[static_cast<size_t>(i)] + extension_);
}

// Ignores base_ and extension_: base "N" and column "Title" give "N_Title.col" in the folder.
std::string CSaOrderColumns::StoredPathOf(const std::string& base, int i) const {
  return caseless_path::CaselessPath(
      folder_, base + "_" + names_[static_cast<size_t>(i)] + kOrderColumnExtension);
}
