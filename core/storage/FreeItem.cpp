/*
 * Stores rows of int32 items and reads and writes them to files. CItemsDef sets the row layout:
 * the id at item 0, then optional items flagged by c0 and c1, then c3 further items. CItemsRow
 * holds one such row. CItems holds a block of rows that grows and is charged against a
 * CMemoryBudget; NewBlock is the one place that allocates and does the charging, and the growth
 * calls check for a stop request first. CItems also sorts and merges by id and saves and loads a
 * count followed by raw rows. CSortEntry pairs a key value with an optional row.
 */
#include "core/storage/FreeItem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "core/storage/MFile.h"
#include "errors/ErrorNumbers.h"
#include "platform/File.h"
#include "platform/Interrupt.h"

namespace {

// Null when the block cannot be had; never raises.
std::unique_ptr<int32_t[]> TryAllocate(int64_t items) noexcept {
  // The cap keeps items * sizeof(int32_t) well inside size_t, so the later byte counts cannot
  // wrap; a negative count is refused the same way.
  if (items < 0 || static_cast<uint64_t>(items) > std::numeric_limits<size_t>::max() / 8) {
    return nullptr;
  }
  try {
    // The items are left unset, so every caller must write a row before reading it.
    return std::make_unique_for_overwrite<int32_t[]>(static_cast<size_t>(items));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Capacities are int32 row counts; a larger one counts as no memory.
bool FitsCapacity(int64_t rows) { return rows >= 0 && rows <= std::numeric_limits<int32_t>::max(); }

// Used for bad indices, kinds and states; it is noreturn, so the switches below need no return
// after it.
[[noreturn]] void ThrowMisuse() { throw CFreeItemException::Wrap("", nullptr); }

}  // namespace

// c0 and c1 become set flags if either side has them, and the c3 counts add (2 and 3 give 5); c2
// keeps this side's value.
void CItemsDef::Combine(const CItemsDef& other) {
  c0 = (c0 != 0 || other.c0 != 0) ? 1 : 0;
  c1 = (c1 != 0 || other.c1 != 0) ? 1 : 0;
  c3 = static_cast<int16_t>(c3 + other.c3);
}

// The row is allocated at once, so a new CItemsRow either holds items or has thrown out-of-memory.
CItemsRow::CItemsRow(const CItemsDef& descriptor)
    : descriptor_(descriptor),
      item_count_(descriptor.GetItemCount()),
      row_size_(descriptor.GetRowSize()) {
  AllocateRow();
}

int CItemsRow::AllocateRow() {
  // Allocation happens only once; later calls keep the existing items.
  if (items_) return 0;
  items_ = TryAllocate(item_count_);
  if (!items_) throw CFreeItemException(kErrOutOfMemory, "CItemsRow::AllocateRow", nullptr);
  return 0;
}

// Kind 0 is the id at index 0; kinds 1 and 2 follow it when their flags are set; kind 3 comes
// after the c3 block. For example, with c0=1, c1=1 and c3=2, kind 2 is at index 2 and kind 3 is at
// index 5.
int32_t CItemsRow::GetItem(int16_t kind) const {
  if (!items_) ThrowMisuse();
  switch (kind) {
    case 0:
      return items_[0];
    case 1:
      if (descriptor_.c0 == 0) ThrowMisuse();
      return items_[1];
    case 2:
      if (descriptor_.c1 == 0) ThrowMisuse();
      return items_[1 + descriptor_.c0];
    case 3:
      if (descriptor_.c2 == 0) ThrowMisuse();
      return items_[1 + descriptor_.c0 + descriptor_.c1 + descriptor_.c3];
    default:
      ThrowMisuse();
  }
}

// Kind 3 cannot be set here: it falls to the misuse branch.
int CItemsRow::SetItem(int16_t kind, int32_t value) {
  if (!items_) ThrowMisuse();
  switch (kind) {
    case 0:
      items_[0] = value;
      return 0;
    case 1:
      if (descriptor_.c0 == 0) ThrowMisuse();
      items_[1] = value;
      return 0;
    case 2:
      if (descriptor_.c1 == 0) ThrowMisuse();
      items_[1 + descriptor_.c0] = value;
      return 0;
    default:
      ThrowMisuse();
  }
}

int CItemsRow::SetItemAt(int16_t i, int32_t value) {
  // i counts within the c3 block only, so for c0=1 and c1=0, i=0 writes index 2.
  if (!items_ || i < 0 || i >= descriptor_.c3) ThrowMisuse();
  items_[1 + descriptor_.c0 + descriptor_.c1 + i] = value;
  return 0;
}

CItems::CItems(const CItemsDef& descriptor) : CItems(descriptor, CMemoryBudget::Current()) {}

CItems::CItems(const CItemsDef& descriptor, CMemoryBudget* budget)
    : item_count_(descriptor.GetItemCount()),
      row_size_(descriptor.GetRowSize()),
      descriptor_(descriptor),
      budget_(budget) {
  // Each CItems starts with a block of kGrowthStep rows, so growth is measured from a nonzero
  // capacity.
  NewBlock(kGrowthStep, false);
}

CItems::~CItems() { DropBlock(); }

// Charges the new bytes before allocating and refunds them if allocation fails. The old charge is
// refunded only once the new block is in place. With keep false the old rows are dropped first,
// even if the new block then fails. Returns kNoMemory for a capacity past int32 or a failed
// allocation, and kRefused when the budget declines.
CItems::BlockOutcome CItems::NewBlock(int64_t capacity, bool keep) {
  if (!FitsCapacity(capacity)) return BlockOutcome::kNoMemory;
  if (!keep) DropBlock();
  const int64_t items = capacity * item_count_;
  const int64_t bytes = items * static_cast<int64_t>(sizeof(int32_t));
  if (budget_ != nullptr && !budget_->TryCharge(bytes)) return BlockOutcome::kRefused;
  auto block = TryAllocate(items);
  if (!block) {
    if (budget_ != nullptr) budget_->Refund(bytes);
    return BlockOutcome::kNoMemory;
  }
  // Only when keep is set can count_ be above 0 here, because DropBlock zeroes it.
  if (count_ > 0) std::memcpy(block.get(), rows_.get(), static_cast<size_t>(count_) * row_size_);
  const int64_t old_bytes = charged_;
  rows_ = std::move(block);
  if (budget_ != nullptr) budget_->Refund(old_bytes);
  charged_ = bytes;
  capacity_ = static_cast<int32_t>(capacity);
  return BlockOutcome::kDone;
}

// Zeroes count_ and capacity_ along with the charge, so the object stays usable: the next growth
// call allocates afresh.
void CItems::DropBlock() noexcept {
  rows_.reset();
  if (budget_ != nullptr) budget_->Refund(charged_);
  charged_ = 0;
  count_ = 0;
  capacity_ = 0;
}

void CItems::Refuse(BlockOutcome outcome, const char* method) const {
  // For a budget refusal the budget raises first; the out-of-memory exception follows in every
  // other case, or if that call returns.
  if (outcome == BlockOutcome::kRefused) budget_->RaiseRefusal(method);
  throw CFreeItemException(kErrOutOfMemory, method, nullptr);
}

// Changes the row width without reallocating. The block's item total stays the same, so 100 rows
// of 3 items (300 items) become capacity 60 at 5 items. Rows already held are not re-laid out.
int CItems::MergeDef(const CItemsDef& descriptor) {
  const int64_t block_items = int64_t{capacity_} * item_count_;
  descriptor_.Combine(descriptor);
  item_count_ = descriptor_.GetItemCount();
  row_size_ = descriptor_.GetRowSize();
  // The block holds fewer of the wider rows.
  capacity_ = static_cast<int32_t>(block_items / item_count_);
  return 0;
}

void CItems::CheckStop(const char* method) const {
  // Growing under a budget is a work point of a request's long work.
  if (budget_ != nullptr && ThreadStopRaised()) {
    throw CFreeItemException(kThreadStoppedText, method, nullptr);
  }
}

// Rows are discarded, not copied; the new capacity is n plus growth_step_ rows of slack.
int CItems::AllocateMemory(int32_t n) {
  if (n <= capacity_) return 0;
  CheckStop("CItems::AllocateMemory");
  const BlockOutcome outcome = NewBlock(int64_t{n} + growth_step_, false);
  if (outcome != BlockOutcome::kDone) Refuse(outcome, "CItems::AllocateMemory");
  return 0;
}

int CItems::AllocateMemoryPreserve(int32_t n) {
  // With no block there is nothing to preserve, so this falls back to a plain allocation.
  if (capacity_ == 0) return AllocateMemory(n);
  if (n <= capacity_) return 0;
  CheckStop("CItems::AllocateMemoryPreserve");
  const BlockOutcome outcome = NewBlock(int64_t{n} + growth_step_, true);
  if (outcome != BlockOutcome::kDone) Refuse(outcome, "CItems::AllocateMemoryPreserve");
  return 0;
}

// Shrinks back to kGrowthStep rows and resets the step. All rows are dropped.
int CItems::ReleaseMemory() {
  growth_step_ = kGrowthStep;
  const BlockOutcome outcome = NewBlock(kGrowthStep, false);
  if (outcome != BlockOutcome::kDone) Refuse(outcome, "CItems::ReleaseMemory");
  return 0;
}

int CItems::FreeMemory() {
  DropBlock();
  return 0;
}

int32_t* CItems::GetRow(int32_t i) {
  // Out-of-range indices give null instead of throwing.
  if (i < 0 || i >= count_) return nullptr;
  return rows_.get() + static_cast<size_t>(i) * item_count_;
}

const int32_t* CItems::GetRow(int32_t i) const {
  if (i < 0 || i >= count_) return nullptr;
  return rows_.get() + static_cast<size_t>(i) * item_count_;
}

// i may equal count_, which means append. A capacity of 0 (after FreeMemory) is first restored to
// kGrowthStep rows.
void CItems::MakeRoomFor(int32_t i, int32_t n, const char* method) {
  if (i < 0 || i > count_ || n < 0) ThrowMisuse();
  if (capacity_ == 0) AllocateMemory(kGrowthStep);
  const int64_t needed = int64_t{i} + n;
  if (needed <= capacity_) return;
  CheckStop(method);
  // Doubling keeps the copies of a growing array linear in its final size;
  // past the int32 capacity limit only what is needed is asked for.
  const int64_t limit = std::max<int64_t>(needed, std::numeric_limits<int32_t>::max());
  // For example, with capacity 1000, growth_step_ 100 and needed 1001, grown is 2000 and modest is
  // 1100; modest is tried only when 2000 fails.
  const int64_t grown =
      std::min(limit, std::max({needed, int64_t{capacity_} + growth_step_, int64_t{capacity_} * 2}));
  const int64_t modest = std::min(limit, std::max(needed, int64_t{capacity_} + growth_step_));
  BlockOutcome outcome = NewBlock(grown, true);
  if (outcome != BlockOutcome::kDone) outcome = NewBlock(modest, true);
  if (outcome == BlockOutcome::kDone) return;
  if (outcome == BlockOutcome::kNoMemory) std::fputs("Error allocating memory\n", stdout);
  Refuse(outcome, method);
}

int CItems::InsertItem(const int32_t* items) {
  MakeRoomFor(count_, 1, "CItems::InsertItem");
  // Copies row_size_ bytes, the full width of the caller's row.
  std::memcpy(rows_.get() + static_cast<size_t>(count_) * item_count_, items, row_size_);
  ++count_;
  return 0;
}

int CItems::SetItem(int32_t i, const int32_t* items) {
  // i may be anything from 0 to count_; writing at count_ extends the array by one.
  MakeRoomFor(i, 1, "CItems::SetItem");
  std::memcpy(rows_.get() + static_cast<size_t>(i) * item_count_, items, row_size_);
  count_ = std::max(count_, i + 1);
  return 0;
}

int CItems::SetRows(int32_t i, const int32_t* rows, int32_t n) {
  // Room is checked before the n == 0 exit, so a bad i still throws when nothing is copied.
  MakeRoomFor(i, n, "CItems::SetRows");
  if (n == 0) return 0;
  std::memcpy(rows_.get() + static_cast<size_t>(i) * item_count_, rows,
              static_cast<size_t>(n) * row_size_);
  count_ = std::max(count_, i + n);
  return 0;
}

// The returned rows are not filled in. The pointer becomes invalid at the next growth, because
// NewBlock moves the rows.
int32_t* CItems::AppendRows(int32_t n) {
  MakeRoomFor(count_, n, "CItems::AppendRows");
  int32_t* first = rows_.get() + static_cast<size_t>(count_) * item_count_;
  count_ += n;
  return first;
}

// Only shrinks; capacity and the budget charge stay unchanged.
void CItems::Truncate(int32_t n) {
  if (n < 0 || n > count_) ThrowMisuse();
  count_ = n;
}

// Bottom-up merge sort on item 0, with widths 1, 2, 4 and so on; 5 rows take 3 passes. On equal
// ids the right run's row is taken first.
int CItems::SortById() {
  if (count_ < 2) return 0;
  // The scratch object has the same budget, so its block is charged, and its destructor refunds
  // whichever block it ends up holding.
  CItems scratch(descriptor_, budget_);
  scratch.AllocateMemory(count_);
  scratch.count_ = count_;
  const size_t width_items = static_cast<size_t>(item_count_);
  // Each row merged in a pass is a step of the work; a stop leaves the rows
  // of the last whole pass.
  CStopPoint<CFreeItemException> point("CItems::SortById");
  for (int64_t width = 1; width < count_; width *= 2) {
    const int32_t* source = rows_.get();
    int32_t* target = scratch.rows_.get();
    for (int64_t start = 0; start < count_; start += 2 * width) {
      int64_t left = start;
      const int64_t left_end = std::min<int64_t>(start + width, count_);
      int64_t right = left_end;
      const int64_t right_end = std::min<int64_t>(start + 2 * width, count_);
      int64_t out = start;
      // Invariant: rows [start, out) of target hold the merged prefix.
      while (left < left_end && right < right_end) {
        point.Step();
        const int32_t* left_row = source + left * width_items;
        const int32_t* right_row = source + right * width_items;
        const int32_t* taken = left_row[0] < right_row[0] ? left_row : right_row;
        (taken == left_row ? left : right)++;
        std::memcpy(target + out * width_items, taken, row_size_);
        ++out;
      }
      if (left < left_end) {
        std::memcpy(target + out * width_items, source + left * width_items,
                    static_cast<size_t>(left_end - left) * row_size_);
      } else if (right < right_end) {
        std::memcpy(target + out * width_items, source + right * width_items,
                    static_cast<size_t>(right_end - right) * row_size_);
      }
    }
    // capacity_ and charged_ swap with the block so each object's accounting keeps matching the
    // block it owns.
    std::swap(rows_, scratch.rows_);
    std::swap(capacity_, scratch.capacity_);
    std::swap(charged_, scratch.charged_);
  }
  return 0;
}

// Merges two id-sorted arrays into rows of the combined layout. Equal ids join this row with the
// other row's items after its id. An unmatched row gets kMissingItem in the items it lacks.
// Capacity grows in steps of a tenth of the larger count: for 50 and 30 rows the first block fits
// 50, and the next target is 55.
int CItems::MergeById(const CItems& other) {
  const int32_t m = count_;
  const int32_t n = other.count_;
  const int32_t larger = std::max(m, n);
  const int32_t step = std::max(larger / 10, 1);
  int32_t target = larger;

  CItems result(descriptor_, budget_);
  result.MergeDef(other.descriptor_);
  result.AllocateMemory(larger);
  if (result.capacity_ == 0) result.AllocateMemory(kGrowthStep);
  const size_t result_items = static_cast<size_t>(result.item_count_);
  const size_t other_tail = static_cast<size_t>(other.item_count_ - 1);

  int32_t i = 0;
  int32_t j = 0;
  int32_t k = 0;
  while (i < m || j < n) {
    if (k >= target) {
      target += step;
      // count_ must be set before growing, because AllocateMemoryPreserve copies only count_ rows.
      result.count_ = k;  // the rows the grown block keeps
      result.AllocateMemoryPreserve(target);
    }
    int32_t* out = result.rows_.get() + static_cast<size_t>(k) * result_items;
    const int32_t* this_row = i < m ? GetRow(i) : nullptr;
    const int32_t* other_row = j < n ? other.GetRow(j) : nullptr;
    // A spent side counts as larger than every id.
    if (this_row && other_row && this_row[0] == other_row[0]) {
      std::memcpy(out, this_row, row_size_);
      // other_tail * 4 is the byte size of the other row's items after its id.
      std::memcpy(out + item_count_, other_row + 1, other_tail * 4);
      ++i;
      ++j;
    } else if (this_row && (!other_row || this_row[0] < other_row[0])) {
      std::fill(out, out + result_items, kMissingItem);
      std::memcpy(out, this_row, row_size_);
      ++i;
    } else {
      std::fill(out, out + result_items, kMissingItem);
      out[0] = other_row[0];
      std::memcpy(out + item_count_, other_row + 1, other_tail * 4);
      ++j;
    }
    ++k;
  }

  // After the swap, result owns the old block and refunds its charge when it is destroyed.
  std::swap(rows_, result.rows_);
  std::swap(capacity_, result.capacity_);
  std::swap(charged_, result.charged_);
  descriptor_ = result.descriptor_;
  item_count_ = result.item_count_;
  row_size_ = result.row_size_;
  growth_step_ = result.growth_step_;
  count_ = k;
  return 0;
}

// Rejects negative counts, the int32 maximum (callers allocate n + 1), and counts whose rows need
// more bytes than the file holds after the count. For example, with 12-byte rows and 100 bytes
// left, 8 passes and 9 fails.
int32_t CItems::CheckedCount(int32_t n, uint64_t bytes_after_count, const char* method) const {
  if (n < 0 || n == std::numeric_limits<int32_t>::max() ||
      static_cast<uint64_t>(n) * static_cast<uint64_t>(row_size_) > bytes_after_count) {
    throw CFreeItemException(kErrItem, method, nullptr);
  }
  return n;
}

// The file holds an int32 count followed by the raw rows. A nonzero replace discards the current
// rows; otherwise the new rows are appended after count_.
int CItems::LoadFromFile(const std::string& path, int replace) {
  File file;
  if (!file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead).Opened()) ThrowMisuse();
  try {
    int32_t n = 0;
    if (!file.ReadExact(&n, sizeof n)) {
      throw CFreeItemException(kErrItem, "CItems::LoadFromFile", nullptr);
    }
    CheckedCount(n, file.Size() - sizeof n, "CItems::LoadFromFile");
    int32_t first = 0;
    if (replace != 0) {
      AllocateMemory(n + 1);
    } else {
      // The sum is checked in 64 bits before count_ + n + 1 is formed in int32.
      if (!FitsCapacity(int64_t{count_} + n + 1)) {
        throw CFreeItemException(kErrOutOfMemory, "CItems::AllocateMemoryPreserve", nullptr);
      }
      AllocateMemoryPreserve(count_ + n + 1);
      first = count_;
    }
    if (!file.ReadExact(rows_.get() + static_cast<size_t>(first) * item_count_,
                        static_cast<size_t>(n) * row_size_)) {
      throw CFreeItemException(kErrItem, "CItems::LoadFromFile", nullptr);
    }
    count_ = first + n;
  } catch (const std::system_error&) {
    throw CFreeItemException(kErrItem, "CItems::LoadFromFile", nullptr);
  }
  return 0;
}

int CItems::ReadFromFile(CMFile& file) {
  int32_t n = 0;
  file.ReadInt(n);
  const int64_t size = file.GetEndPosition(1);
  // A file shorter than the 4-byte count is treated as having no bytes for rows.
  CheckedCount(n, static_cast<uint64_t>(std::max<int64_t>(size - 4, 0)), "CItems::ReadFromFile");
  AllocateMemory(n + 1);
  // AllocateMemory keeps count_ when the block already fits, so it is cleared here; a failed read
  // then leaves no stale rows counted.
  count_ = 0;
  // Read in pieces, a work point between two: the file grows with the
  // data, and a request that reads it may have lost its client.
  constexpr int64_t kPieceBytes = int64_t{1} << 20;
  const int64_t bytes = int64_t{n} * row_size_;
  auto* const into = reinterpret_cast<char*>(rows_.get());
  for (int64_t done = 0; done < bytes; done += kPieceBytes) {
    StopIfRaised<CFreeItemException>("CItems::ReadFromFile");
    const int64_t piece = std::min(kPieceBytes, bytes - done);
    // Each piece is read at its own offset after the 4-byte count, so the pieces do not depend on
    // the file's current position.
    if (file.ReadAt(into + done, piece, 4 + done) != piece) {
      throw CFreeItemException(kErrItem, "CItems::ReadFromFile", nullptr);
    }
  }
  count_ = n;
  return 0;
}

// Writes the same count-then-rows layout that ReadFromFile reads, then commits the file.
int CItems::WriteToFile(CMFile& file) {
  file.WriteInt(count_);
  file.WriteDirect(rows_.get(), int64_t{count_} * row_size_);
  file.MCommit();
  return 0;
}

// The default entry always gets a row with the default layout.
CSortEntry::CSortEntry() : CSortEntry(nullptr) { row_ = std::make_unique<CItemsRow>(CItemsDef()); }

// The key is always allocated; the row only when a layout is given.
CSortEntry::CSortEntry(const CItemsDef* descriptor) : key_(std::make_unique<CValue>()) {
  if (descriptor != nullptr) row_ = std::make_unique<CItemsRow>(*descriptor);
}

// Copies the bytes of the shorter row only. A null string key becomes an empty one; other key
// types leave this key unchanged.
int CSortEntry::CopyFrom(const CSortEntry& other) {
  if (row_ && other.row_) {
    std::memcpy(row_->Items(), other.row_->Items(),
                static_cast<size_t>(std::min(row_->RowSize(), other.row_->RowSize())));
  }
  const CValue& key = *other.key_;
  switch (key.type) {
    case kValueStr:
      return SetKeyStr(key.sval ? key.sval : "");
    case kValueWStr:
      return SetKeyStrW(key.wval ? key.wval : u"");
    case kValueInt:
      return SetKeyInt(key.ival);
    case kValueTimestamp:
      return SetKeyDate(key.tval);
    default:
      return 0;
  }
}

int CSortEntry::SetKeyStr(const char* text) {
  // The value is stored before the type is set.
  key_->SetStr(text);
  key_->type = kValueStr;
  return 0;
}

int CSortEntry::SetKeyStrW(const char16_t* text) {
  key_->SetStrW(text);
  key_->type = kValueWStr;
  return 0;
}

int CSortEntry::SetKeyInt(int32_t value) {
  key_->type = kValueInt;
  key_->ival = value;
  return 0;
}

int CSortEntry::SetKeyDate(CTimestamp value) {
  key_->type = kValueTimestamp;
  key_->tval = value;
  return 0;
}

// Ids break ties only when compareIds is exactly 1 and both entries have rows; otherwise equal
// keys compare as 0.
int CSortEntry::Compare(const CSortEntry& other, int compareIds) const {
  const int by_key = key_->Compare(*other.key_);
  if (by_key != 0) return by_key;
  if (compareIds != 1 || !row_ || !other.row_) return 0;
  const int32_t id = row_->GetItem(0);
  const int32_t other_id = other.row_->GetItem(0);
  return id < other_id ? -1 : (id > other_id ? 1 : 0);
}

// Copies only the key type, and only for types from kValueInt to kValueWStr in enum order; the key
// value itself is not copied.
int CSortEntry::Assign(const CSortEntry& other) {
  const int16_t type = other.key_->type;
  if (type >= kValueInt && type <= kValueWStr) key_->type = type;
  return 0;
}
