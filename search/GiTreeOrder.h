// The "GiTreeOrder" unit: the ordering, grouping and group cursor of one
// result set: the order text of OrderBy, prepared orders attached to the
// rows, the sort, the groups of equal order values and their counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/storage/FreeItem.h"
#include "core/MemoryBudget.h"
#include "search/GiTreeRowset.h"

// CGiTreeOrder belongs to one CGiTreeRowset (which creates it on first use
// and outlives it) and works on that result set's rows, command list and
// page. Its public methods are the result set's ordering operations and
// raise the result set's exceptions (module "GiTreeRowset"): error 59 for
// an order entry whose direction is neither ASC nor DESC, error 60 for
// SCORE on rows without scores, error 72 (from the order reader) for an
// order that cannot be read, and message errors "Column %S is not prepared
// for order", "Out of bound", "Group name not found", "Result set has not
// been collected". An order text of more than kMaxOrderPairs pairs, or a
// column name of more than kMaxColumnName characters, is refused.
//
// Order values: AttachOrder reads the key rows of a prepared order once
// and keeps them here; the columns join the command list's column list as
// "ORDER.COLUMN" (a date and time column of a numeric order twice, for its
// date and its time value). The stored result rows never carry the values:
// each sort and each collection joins them by key to the rows as they are
// then, so the rows of a later Execute are ordered by the same columns
// without a second attach, and the rows keep one layout for the evaluation
// to merge. A row whose key the order lacks takes 0x7FFFFFFF (last when
// ascending), as the order's NULLs do.
//
// Positions of a widened row: the id, the score (c0), the position (c1),
// the rows' own list items, then the attached values in column-list order
// (column j at 1 + c0 + c1 + own + j), then the command tag (c2).
//
// Groups: counted from 0; a group is a run of sorted rows equal in every
// order pair. For group g and pair p the count is the number of rows that
// share pairs 0 to p with g, written on the first group of that run and 0
// on the others. The group strings page over the distinct values of their
// column, numbered from 1, from the page's first row number for its row
// count (a count below 1: to the last), so GetGroupString and
// GetGroupKeyString of one page describe the same groups.
//
// One thread at a time, like its result set.
class CGiTreeOrder {
 public:
  static constexpr size_t kMaxOrderPairs = 50;
  static constexpr size_t kMaxColumnName = 199;

  explicit CGiTreeOrder(CGiTreeRowset& rowset);
  ~CGiTreeOrder();
  CGiTreeOrder(const CGiTreeOrder&) = delete;
  CGiTreeOrder& operator=(const CGiTreeOrder&) = delete;

  // Entries "COLUMN [ASC|DESC]" separated by ","; SCORE defaults to DESC,
  // any other column to ASC; KEY (or the key column's name) is the last
  // tie-break wherever it stands; "REVERSE" flips the last order. Nothing
  // changes when the text is refused.
  int SetOrder(const char* text, int32_t add_order_clause);
  // "ORDER.COLUMN": attaches every column of that prepared order.
  int AttachOrder(const char* text);
  // Sorts the rows 1 to nTotal of the result by the order pairs, the key
  // (when it is a pair) and, among rows equal in all, the later row first.
  // Rows take their new places as they are read: EnsureSorted.
  int SortItems();
  // SetOrder, then SortItems: when the sort fails (its memory refused, for
  // one), the former order stands again, order clause included, and the
  // rows keep their places.
  int SortBy(const char* text, int32_t add_order_clause);
  // Places the sorted rows 1 to rows_wanted (kAllRows: every row) of the
  // last sort; every reader of the result's rows calls it first.
  static constexpr int32_t kAllRows = INT32_MAX;
  void EnsureSorted(int32_t rows_wanted);
  int ReverseItems();
  int CollectItems();
  // The column's values over the page's groups, "(v1,v2)"; returns how
  // many were written.
  int32_t GetGroupString(std::string& out, const char* column, int32_t command);
  // One key per distinct value of the column (no column or KEY: the last
  // order pair) over the page's groups, "(k1,k2)"; returns how many.
  int32_t GetGroupKeyString(std::string& out, const char* column, int32_t command);
  int32_t GetValue(const char* column);
  int32_t GetCount(const char* column);
  int MoveNext();
  int MovePrev();
  // Called by the result set when it receives new rows: the order pairs
  // and the order clause start again from the key column ascending.
  void ResultReplaced();

  int32_t GetGroupCount() const { return nGroups; }
  int32_t GetCurrentGroup() const { return nCurrentGroup; }
  bool IsEOF() const { return bEOF != 0; }
  bool IsBOF() const { return bBOF != 0; }

 private:
  // An order pair names its column, not its item position, so the pairs
  // stay right when new rows of another layout arrive.
  struct OrderPair {
    int32_t column = kScore;  // kScore or an index of the column list
    int32_t descending = 0;
    int32_t Position(int32_t first_column) const { return column == kScore ? 1 : first_column + column; }
  };
  static constexpr int32_t kScore = -1;
  // The key rows of one attached order, ascending by key.
  struct AttachedOrder {
    std::string name;
    std::unique_ptr<CItems> rows;
  };

  std::vector<std::string> ColumnList() const;
  int32_t AttachedValues() const;
  // 1 + c0 + c1 + the rows' own list items: the position of column 0.
  int32_t FirstColumnPosition() const;
  std::string KeyName() const;
  bool IsKey(const std::string& name) const;
  // The rows 1 to nTotal of the result, widened by the attached values.
  std::unique_ptr<CItems> Widen() const;
  int Compare(const int32_t* a, const int32_t* b, int32_t first_column) const;
  int FindFirstDifference(const int32_t* a, const int32_t* b) const;
  // The pair index of a column of the column list; "Group name not found".
  size_t PairOf(const std::string& column, const char* method) const;
  void CheckCollected(const char* method) const;
  void CheckCursor(const char* method) const;
  std::string ColumnArgument(const char* column, const char* method) const;
  // Calls write(group) for the first group of each distinct value of pair
  // p on the page; returns how many.
  template <class Write>
  int32_t WalkPage(size_t p, Write&& write) const;

  // A sort whose rows are placed only as far as they were read: the
  // widened rows and a copy of the rows as they stood (width items each),
  // and their row numbers, in the new order up to `placed`. The widened
  // rows are an item array; the copy and the row numbers count against
  // the same memory budget through `held` (core/MemoryBudget.h), from the
  // sort to the read of its last row, across requests.
  struct PendingSort {
    std::optional<CMemoryBudget::Hold> held;
    std::unique_ptr<CItems> wide;
    int32_t first_column = 1;
    size_t width = 0;
    std::vector<int32_t> before;
    std::vector<int32_t> order;
    int32_t placed = 0;
  };
  // The rows a sort places at least, whatever is read first.
  static constexpr int32_t kFirstPlaced = 64;

  CGiTreeRowset& rowset_;
  std::unique_ptr<PendingSort> pending_;
  std::vector<OrderPair> aOrderPairs;
  int32_t bKeyOrdered = 0;
  int32_t bKeyDescending = 0;
  int32_t bReverse = 0;
  std::vector<AttachedOrder> attached_;

  std::unique_ptr<CItems> oItemsOut;
  // nGroups rows of one count per order pair.
  std::vector<std::vector<int32_t>> oItemsOutCount;
  // The order pairs and the position of column 0 the groups were
  // collected by.
  std::vector<OrderPair> group_pairs_;
  int32_t group_first_column_ = 1;
  int32_t nGroups = 0;
  int32_t nCurrentGroup = 0;
  int32_t bEOF = 1;
  int32_t bBOF = 0;
  int32_t bCollected = 0;
};
