// The "FreeItem" unit: item rows and sort entries, the small fixed-layout
// records that the findex and order builders sort, merge and store.
//
// A row is 1 + c0 + c1 + c2 + c3 signed 32-bit items: the id, then item 1
// (when c0), item 2 (when c1), the c3 list items, and item 3 (when c2) last.
// Rows are stored little-endian and unchanged in the findex data file, the
// sort work files and the order key file; the array's file form is an int32
// row count followed by the rows. See doc/mfile_format.md.
//
// Every failure raises CFreeItemException: catalogue number 11 for memory,
// 65 for a row file whose count does not match its length, and the bare
// wrap form "General Error (Module:FreeItem)" for a misuse of a row; only
// a memory budget's refusal raises that budget's own error.
// Objects belong to the build that made them and to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/MemoryBudget.h"
#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(FreeItem);

class CMFile;

// The item a row lacks after a merge of two arrays: the largest int32.
constexpr int32_t kMissingItem = 0x7FFFFFFF;

// CItemsDef fixes how many items a row carries besides its id: c0, c1 and
// c2 are 0 or 1 (item 1, item 2, item 3), c3 is the length of the list.
// A plain value; copy it freely.
class CItemsDef {
 public:
  CItemsDef() = default;
  CItemsDef(int16_t count0, int16_t count1, int16_t count2, int16_t count3)
      : c0(count0), c1(count1), c2(count2), c3(count3) {}

  int32_t GetItemCount() const { return c0 + c1 + c2 + c3 + 1; }
  int32_t GetRowSize() const { return 4 * GetItemCount(); }
  // c0 and c1 become 1 when either side has them; c2 stays; list lengths add.
  void Combine(const CItemsDef& other);

  int16_t c0 = 0;
  int16_t c1 = 0;
  int16_t c2 = 0;
  int16_t c3 = 0;
};

// CItemsRow is one row of items on its own descriptor; it owns its items.
// Item access raises the wrap form "General Error (Module:FreeItem)" for a
// kind the descriptor lacks or a list index outside the list. Not copyable.
class CItemsRow {
 public:
  explicit CItemsRow(const CItemsDef& descriptor);
  CItemsRow(const CItemsRow&) = delete;
  CItemsRow& operator=(const CItemsRow&) = delete;

  // Allocates the items (contents undefined) unless they exist; error 11.
  int AllocateRow();
  // Kind 0 the id, 1 item 1, 2 item 2, 3 item 3.
  int32_t GetItem(int16_t kind) const;
  // Kind 0 the id, 1 item 1, 2 item 2; item 3 cannot be set this way.
  int SetItem(int16_t kind, int32_t value);
  // List item i, 0 <= i < c3.
  int SetItemAt(int16_t i, int32_t value);

  const CItemsDef& Descriptor() const { return descriptor_; }
  int32_t ItemCount() const { return item_count_; }
  int32_t RowSize() const { return row_size_; }
  // The row's items, item count of them; null until allocated.
  int32_t* Items() { return items_.get(); }
  const int32_t* Items() const { return items_.get(); }

 private:
  CItemsDef descriptor_;
  int32_t item_count_;
  int32_t row_size_;
  std::unique_ptr<int32_t[]> items_;
};

// CItems is a growable array of rows of one descriptor, stored back to back
// in one owned block, so that whole arrays move with one transfer. Rows added
// one at a time or in blocks grow the block to at least twice its capacity
// (never by less than 2000 rows), so that filling it costs linear time;
// error 11 when memory runs out. An array made while a memory budget's
// scope is active (core/MemoryBudget.h) counts its block against that
// budget for its life; a block the budget refuses raises the budget's
// error, the array unchanged. Not copyable.
class CItems {
 public:
  static constexpr int32_t kGrowthStep = 2000;

  // Room for 2000 rows; when that fails the capacity is 0 and nothing is raised.
  explicit CItems(const CItemsDef& descriptor);
  ~CItems();
  CItems(const CItems&) = delete;
  CItems& operator=(const CItems&) = delete;

  // Widens the descriptor; the stored rows are not moved (use on empty
  // arrays), and the capacity becomes the wider rows the block holds.
  int MergeDef(const CItemsDef& descriptor);
  // n above the capacity: drops the rows (count 0), room for n + step rows.
  int AllocateMemory(int32_t n);
  // As AllocateMemory, but an enlarged block keeps its rows.
  int AllocateMemoryPreserve(int32_t n);
  // Empties the array and starts again with room for 2000 rows.
  int ReleaseMemory();
  // Frees the rows; count and capacity 0.
  int FreeMemory();

  // Row i for 0 <= i < count, else null.
  int32_t* GetRow(int32_t i);
  const int32_t* GetRow(int32_t i) const;
  // The rows back to back, count times item-count items; for loops over
  // many rows that have checked their bounds once. Null without memory.
  int32_t* Data() { return rows_.get(); }
  const int32_t* Data() const { return rows_.get(); }
  // Appends a copy of one row (row-size bytes).
  int InsertItem(const int32_t* items);
  // Stores a copy as row i, 0 <= i <= count; the count becomes at least i + 1.
  int SetItem(int32_t i, const int32_t* items);
  // Stores copies of n rows (n times row-size bytes, back to back) as rows
  // i to i + n - 1 with one transfer, 0 <= i <= count and n >= 0; the count
  // becomes at least i + n. The rows must not lie in this array.
  int SetRows(int32_t i, const int32_t* rows, int32_t n);
  // Adds n rows with undefined contents behind the last (n >= 0), to be
  // filled in place, and returns the first of them; error 11 for memory.
  int32_t* AppendRows(int32_t n);
  // Drops the rows from n on, 0 <= n <= count; the capacity stays.
  void Truncate(int32_t n);

  // A bottom-up merge sort by id with one scratch array; the right block
  // wins every tie, so rows of equal ids come out in reverse input order.
  // Each row merged is a work point (kThreadStoppedText once the calling
  // thread's stop is raised); a stopped sort leaves every row, in the
  // order of its last whole pass.
  int SortById();
  // Merges another id-sorted array (list items only) into this one: every id
  // of either side once, ascending; items a side lacks read kMissingItem.
  int MergeById(const CItems& other);

  // The file form from the file's first byte; error 65 for a count that the
  // file's length does not hold. LoadFromFile with replace 0 appends.
  // ReadFromFile reads the rows in pieces with a work point between two
  // (kThreadStoppedText once the calling thread's stop is raised).
  int LoadFromFile(const std::string& path, int replace);
  int ReadFromFile(CMFile& file);
  int WriteToFile(CMFile& file);

  const CItemsDef& Descriptor() const { return descriptor_; }
  int32_t Count() const { return count_; }
  int32_t Capacity() const { return capacity_; }
  int32_t ItemCount() const { return item_count_; }
  int32_t RowSize() const { return row_size_; }

 private:
  enum class BlockOutcome { kDone, kNoMemory, kRefused };

  // Counted against budget (null: against none).
  CItems(const CItemsDef& descriptor, CMemoryBudget* budget);
  // Reads the file form's count and checks it against the bytes the file
  // holds after it; raises error 65 naming method when they disagree.
  int32_t CheckedCount(int32_t n, uint64_t bytes_after_count, const char* method) const;
  // Replaces the block by one of capacity rows. keep: the rows move over
  // and the old block goes once the new one is had; else the rows and the
  // old block go first. Unless kDone, a kept block stays as it was.
  BlockOutcome NewBlock(int64_t capacity, bool keep);
  // Gives the block back: no rows, capacity 0.
  void DropBlock() noexcept;
  // Raises error 11 or the budget's refusal for outcome, naming method.
  [[noreturn]] void Refuse(BlockOutcome outcome, const char* method) const;
  // Raises kThreadStoppedText (platform/Interrupt.h) when the array counts
  // against a budget and its thread's work was asked to stop.
  void CheckStop(const char* method) const;
  // Ensures room for n more rows from position i (InsertItem, SetItem,
  // SetRows), growing geometrically.
  void MakeRoomFor(int32_t i, int32_t n, const char* method);

  std::unique_ptr<int32_t[]> rows_;
  int32_t growth_step_ = kGrowthStep;
  int32_t capacity_ = 0;
  int32_t count_ = 0;
  int32_t item_count_;
  int32_t row_size_;
  CItemsDef descriptor_;
  CMemoryBudget* budget_;
  int64_t charged_ = 0;  // bytes of the block counted against budget_
};

// CSortEntry is a typed key (int 1, 8-bit text 2, timestamp 3, wide text 4)
// with an optional item row, the unit the external sorts sort and merge. It
// owns both. In files an entry is its row followed by its key.
class CSortEntry {
 public:
  // A row on the all-zero descriptor (the id alone).
  CSortEntry();
  // With a descriptor also a row on it; null gives an entry without a row.
  explicit CSortEntry(const CItemsDef* descriptor);
  CSortEntry(const CSortEntry&) = delete;
  CSortEntry& operator=(const CSortEntry&) = delete;

  // Copies the other row's bytes (same descriptor) when this entry has a
  // row, then the key by its type; a key of another type is left as it is.
  int CopyFrom(const CSortEntry& other);
  int SetKeyStr(const char* text);
  int SetKeyStrW(const char16_t* text);
  int SetKeyInt(int32_t value);
  int SetKeyDate(CTimestamp value);
  // The key comparison, then with compareIds exactly 1 the row ids.
  int Compare(const CSortEntry& other, int compareIds) const;
  // Takes the other key's type (1 to 4) without its value.
  int Assign(const CSortEntry& other);

  CValue& Key() { return *key_; }
  const CValue& Key() const { return *key_; }
  // Null for an entry without a row.
  CItemsRow* Row() { return row_.get(); }
  const CItemsRow* Row() const { return row_.get(); }

 private:
  std::unique_ptr<CValue> key_;
  std::unique_ptr<CItemsRow> row_;
};
