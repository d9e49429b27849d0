// The "GiOrder" unit: the search engine's reader of one prepared order of
// the current group: the order header in block 0 of "<name>.sri" and the
// key rows of "<name>.srt". See builder/doc/order_format.md for the layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "core/sharing/LockManager.h"
#include "core/storage/MFile.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(GiOrder);

class CGlobalDefs;
class CItems;

// One column of an order as the key rows carry it: its name in capitals,
// its value type (3 date and time) and how many int32 values it takes.
struct CGiOrderColumn {
  std::string name;
  int32_t type = 0;
  int32_t values = 1;
};

// CGiOrder reads one order and never writes it. OpenOrder takes one reader
// count of the order's own lock (3, group, upper-case name), so the builder
// cannot swap the files while they are read, then opens the information
// file and the key file and reads the header; the count is held until
// CloseOrder or the destructor, so the key rows read by ReadKeyRows belong
// to the same build as the header. Before that, a publish that a killed
// builder cut off is undone under the same lock with all ten reader counts
// (core/sharing/OrderReplace.h), so the files read are all of one build.
//
// Every failure to open or read either file, including a damaged or
// unsupported header, raises catalogue error 72 ("Order %S does not exist
// (Path: %S)") naming the order and the file, with the cause attached (none
// when the file is gone under the count: the order was dropped), and
// leaves nothing open. A header whose RowCount disagrees with its columns,
// and a key file whose row count its length does not hold, are damage
// (error 72 with the cause). A name that is no plain name is refused
// before any file is touched. A lock that times out is error 42. The key
// file, which grows with the data, is read in pieces: a read whose
// thread's stop is raised (platform/Interrupt.h: its client has gone)
// ends between two with the stop's text, not error 72.
//
// Owns its files and its lock; borrows the settings, which must outlive it.
// One thread at a time. Public methods rethrow CGiOrderException, wrap any
// other CException with their method name and turn anything else into
// CGiOrderUnknownException.
class CGiOrder {
 public:
  explicit CGiOrder(const CGlobalDefs& settings);
  ~CGiOrder();
  CGiOrder(const CGiOrder&) = delete;
  CGiOrder& operator=(const CGiOrder&) = delete;

  // Opens order name (a plain name, any case) of the current group; the
  // search engine reads with mode 3 (read-only shared), the only mode taken.
  int OpenOrder(const char* name, int mode);
  int CloseOrder();
  // 1 when the header lists the column; the name is expected in capitals,
  // the header's names match in any case.
  int HasColumn(const char* name) const;
  // The header's columns in header order, with the values each takes in a
  // key row (two for a date and time column of a numeric order).
  std::vector<CGiOrderColumn> Columns() const;
  // Replaces rows by the key rows: an id and RowCount values each, with the
  // descriptor (0, 0, 0, RowCount), ascending by id.
  int ReadKeyRows(CItems& rows);

  bool IsOpen() const { return isOpen != 0; }
  const COrderInfo& Header() const { return header; }

 private:
  void Open(const std::string& name);
  void Close() noexcept;
  [[noreturn]] void Missing(const std::string& path, const CException* cause) const;

  int32_t isOpen = 0;
  std::string orderName;
  CMFile keyFile;
  CBFile infoFile;
  const CGlobalDefs& settings;
  COrderInfo header;

  std::string sri_path_;
  std::string srt_path_;
  CLockManager lock_;
};
