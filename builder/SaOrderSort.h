// The "SaOrderSort" unit: the first half of a text-order build, which reads
// the order's source rows and sorts every order column by (value, key).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/Exception.h"

class CGlobalDefs;
class CMFile;
class COrderInfo;
class CSaOrderColumns;
class CSortEntry;
class CVadudDatabase;

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaOrderSort);

// CSaOrderSort selects the rows of an order's source over ODBC, writes one
// entry (key, value) per row and non-NULL column value into a raw work file
// of that column, and sorts each column's entries by value, equal values by
// ascending key, with the core's external merge sort (core/storage/EntrySort.h,
// runs of kRunSize entries).
//
// Text values are trimmed of blank, line feed, carriage return, tab and the
// order's IgnoreChars at both ends and upper-cased unless IgnoreCase is 0.
// While it reads it raises KeyMax to the largest key, stamps BuildTime and
// LastUpdateTime and stores each column's value type in the header.
//
// One object serves one build on one thread; it borrows the settings and
// the header, owns its row arrays and work files (removed when closed,
// also while an exception unwinds). Public methods raise
// CSaOrderSortException (its own failures; error 11 for memory), wrap any
// other CException behind "General Error (Module:SaOrderSort,...)" and turn
// anything else into CSaOrderSortUnknownException.
class CSaOrderSort {
 public:
  static constexpr int32_t kRunSize = 2000;

  explicit CSaOrderSort(CGlobalDefs& settings);
  ~CSaOrderSort();
  CSaOrderSort(const CSaOrderSort&) = delete;
  CSaOrderSort& operator=(const CSaOrderSort&) = delete;

  // Reads and sorts. result is a set over the header's columns, not opened;
  // on return its file i is column i's sorted file, open at its start and
  // removed when closed. The rebuild flag is not used.
  int SortRawData(COrderInfo& header, int rebuild, CSaOrderColumns& result);
  // Writes the entries of the current and every following row.
  int WriteFindexRows(CSaOrderColumns& raw, CVadudDatabase& database);

  // The SQL text that selects the order's source rows.
  static std::string SelectSql(const COrderInfo& header);
  // Every key read by SortRawData, ascending and distinct.
  const std::vector<int32_t>& KeysRead() const { return keys_read_; }

 private:
  // Sorts raw file `column` into the result set's file `column`.
  void SortColumn(CSaOrderColumns& raw, CSaOrderColumns& result, int column, int16_t key_type);

  COrderInfo* header_ = nullptr;
  CGlobalDefs& settings_;
  std::vector<int32_t> keys_read_;
};
