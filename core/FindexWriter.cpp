#include "core/FindexWriter.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <new>
#include <vector>

#include "core/BFile.h"
#include "core/Block.h"
#include "core/FreeItem.h"
#include "core/MFile.h"
#include "core/Trace.h"
#include "core/WordSource.h"

namespace {

// The item rows of one word held in memory before they go to the data file
// ahead of their record's count, which is written into place at the end.
constexpr size_t kWordItemsHeld = 1 << 18;
// Item rows read from the word source at a time.
constexpr int32_t kRowsAtATime = 4096;
// The most items of an item row (row key, weight, position).
constexpr size_t kMaxRowItems = 3;
// The data file's own write buffer during a build.
constexpr size_t kStagedBytes = size_t{1} << 18;

// CWordTree writes the four-level word tree of a findex block file while
// the build hands it the distinct words in ascending order: it keeps the
// root, the current level-1 and level-2 nodes and the current leaf in
// memory, appends blocks in order and rewrites each node once when it is
// finished. It borrows the block file. With the phrase rule the separator
// after a leaf is its last word, else the first word of the next leaf.
// Raises kTooLarge when the root is full or a leaf would get a block number
// that its predecessor's 16-bit link cannot hold.
class CWordTree {
 public:
  CWordTree(CBFile& file, bool phrase_rule, FindexFailureRaiser raise, const std::string& error_trace)
      : file_(file), phrase_rule_(phrase_rule), raise_(raise), error_trace_(error_trace) {}

  // Blocks 0 (header) and 1 (root) and the first level-1 and level-2 nodes.
  void Start() {
    empty_.Clear();
    file_.AddBlock(empty_);
    file_.AddBlock(empty_);
    next_ = 2;
    StartNode(root_, next_);
    level1_no_ = Reserve();
    StartNode(level1_, next_);
    level2_no_ = Reserve();
    StartNode(level2_, next_);
    leaf_.Clear();
  }

  // Puts the leaf row (word, offset), closing the current leaf first when
  // the row does not fit.
  void Put(const CSortEntry& word, int32_t offset) {
    if (!leaf_.IsFreeRowLeaf(word)) {
      if (leaf_rows_ == 0) {
        WriteTrace(1, error_trace_, "Error inserting row leaf");
        raise_(FindexWriteFailure::kWordTooLong);
      }
      CloseLeaf(phrase_rule_ ? last_word_ : word, false);
    }
    leaf_.InsertRowLeaf(word, offset);
    ++leaf_rows_;
    last_word_.CopyFrom(word);
  }

  // Closes the last leaf in end mode; the tree is complete afterwards.
  void Finish() { CloseLeaf(last_word_, true); }

  // Completes a tree without words: one empty leaf below the first nodes,
  // which hold their first child and no pair.
  void FinishEmpty() {
    file_.AddBlock(leaf_);
    ++next_;
    WriteNode(level2_, level2_no_);
    WriteNode(level1_, level1_no_);
    WriteNode(root_, 1);
  }

  int32_t BlockCount() const { return next_; }

 private:
  int32_t Reserve() {
    file_.AddBlock(empty_);
    return next_++;
  }

  static void StartNode(CBlock& node, int32_t first_child) {
    node.Clear();
    node.InsertInt(first_child);
  }

  static void AddPair(CBlock& node, const CSortEntry& separator, int32_t child) {
    node.InsertRow(separator);
    node.InsertInt(child);
  }

  void WriteNode(CBlock& node, int32_t number) {
    file_.MoveToBlock(number);
    file_.WriteBlock(node);
  }

  // Invariant: next_ is the number of the block appended next, and the file
  // holds exactly next_ blocks after every append.
  void CloseLeaf(const CSortEntry& separator, bool end_mode) {
    if (prev_leaf_ != 0 && next_ > kFindexMaxLink) {
      WriteTrace(1, error_trace_, "Leaf block number %i does not fit a leaf link", next_);
      raise_(FindexWriteFailure::kTooLarge);
    }
    file_.AddBlock(leaf_);
    if (prev_leaf_ != 0) file_.SetLink(prev_leaf_, next_);
    prev_leaf_ = next_++;
    leaf_rows_ = 0;
    leaf_.Clear();

    if (level2_.IsFreeRowNode(separator)) {
      AddPair(level2_, separator, next_);
      if (!end_mode) return;
      Reserve();
    }
    WriteNode(level2_, level2_no_);

    if (level1_.IsFreeRowNode(separator)) {
      AddPair(level1_, separator, next_);
      if (!end_mode) {
        level2_no_ = Reserve();
        StartNode(level2_, next_);
        return;
      }
      Reserve();
    }
    WriteNode(level1_, level1_no_);

    if (!root_.IsFreeRowNode(separator)) {
      WriteTrace(1, error_trace_, "Block size too small, aborting");
      raise_(FindexWriteFailure::kTooLarge);
    }
    AddPair(root_, separator, next_);
    if (!end_mode) {
      level1_no_ = Reserve();
      StartNode(level1_, next_);
      level2_no_ = Reserve();
      StartNode(level2_, next_);
      return;
    }
    Reserve();
    WriteNode(root_, 1);
  }

  CBFile& file_;
  const bool phrase_rule_;
  const FindexFailureRaiser raise_;
  const std::string& error_trace_;
  CBlock root_{kFindexBlockUnits};
  CBlock level1_{kFindexBlockUnits};
  CBlock level2_{kFindexBlockUnits};
  CBlock leaf_{kFindexBlockUnits};
  CBlock empty_{kFindexBlockUnits};
  int32_t level1_no_ = 0;
  int32_t level2_no_ = 0;
  int32_t prev_leaf_ = 0;
  int32_t next_ = 0;
  int32_t leaf_rows_ = 0;
  CSortEntry last_word_{nullptr};
};

// CStagedData writes a build's data file through a buffer of kStagedBytes,
// so that the many small records reach the file in few large writes (the
// file passes a write larger than its own buffer straight on). Flush comes
// before the file's position moves and at the end. Borrows the file.
class CStagedData {
 public:
  explicit CStagedData(CMFile& file) : file_(file) { buffer_.reserve(kStagedBytes); }

  void Write(const void* bytes, size_t n) {
    if (buffer_.size() + n > kStagedBytes) Flush();
    if (n >= kStagedBytes) {
      file_.mwrite(bytes, static_cast<int64_t>(n));
      return;
    }
    const auto* from = static_cast<const char*>(bytes);
    buffer_.insert(buffer_.end(), from, from + n);
  }
  void Flush() {
    if (buffer_.empty()) return;
    file_.mwrite(buffer_.data(), static_cast<int64_t>(buffer_.size()));
    buffer_.clear();
  }

 private:
  CMFile& file_;
  std::vector<char> buffer_;
};

// The item rows of one word: without phrases, entries of one row key merge
// into one item row whose weight is the sum of theirs (held at the largest
// int32 rather than wrapping); with phrases every entry is an item row.
class CWordItems {
 public:
  CWordItems(const CItemsDef& descriptor, bool phrases)
      : item_count_(descriptor.GetItemCount()), weight_(descriptor.c0 != 0), phrases_(phrases) {
    // Room for the most a word holds before Full, so that the rows never
    // move and the memory of a build does not depend on its largest word.
    items_.reserve(kWordItemsHeld + kRowsAtATime * kMaxRowItems);
  }

  void Clear() { items_.clear(); }

  // Adds count item rows; without phrases a row of the same key as the
  // last one adds its weight to it.
  void Add(const int32_t* rows, size_t count) {
    if (phrases_) {
      items_.insert(items_.end(), rows, rows + count * item_count_);
      return;
    }
    for (const int32_t* items = rows; items != rows + count * item_count_;
         items += item_count_) {
      const size_t size = items_.size();
      if (size > 0 && items_[size - item_count_] == items[0]) {
        if (weight_) {
          int32_t& sum = items_[size - item_count_ + 1];
          const int64_t total = static_cast<int64_t>(sum) + items[1];
          sum = static_cast<int32_t>(
              std::min<int64_t>(std::max<int64_t>(total, INT32_MIN), INT32_MAX));
        }
        continue;
      }
      items_.insert(items_.end(), items, items + item_count_);
    }
  }

  int32_t RowCount() const { return static_cast<int32_t>(items_.size() / item_count_); }
  const std::vector<int32_t>& Items() const { return items_; }
  // Whether more than kWordItemsHeld items are held.
  bool Full() const { return items_.size() > kWordItemsHeld; }
  // Writes every row but the last (which a later entry of its key may still
  // add to) to out, drops them, and returns how many were written.
  int32_t WriteAllButLast(CStagedData& out) {
    const size_t keep = items_.size() - item_count_;
    out.Write(items_.data(), keep * sizeof(int32_t));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(keep));
    return static_cast<int32_t>(keep / item_count_);
  }

 private:
  const size_t item_count_;
  const bool weight_;
  const bool phrases_;
  std::vector<int32_t> items_;
};

}  // namespace

CFindexWriter::CFindexWriter(CBFile& blocks, CMFile& data, const CItemsDef& descriptor,
                             bool phrases, FindexFailureRaiser raise, std::string error_trace,
                             CFindexWriteTrace* trace)
    : blocks_(blocks),
      data_(data),
      descriptor_(descriptor),
      phrases_(phrases),
      raise_(raise),
      error_trace_(std::move(error_trace)),
      trace_(trace) {}

CFindexCounts CFindexWriter::WriteEmpty() {
  CWordTree tree(blocks_, phrases_, raise_, error_trace_);
  tree.Start();
  tree.FinishEmpty();
  CFindexCounts counts;
  counts.block_count = tree.BlockCount();
  return counts;
}

CFindexCounts CFindexWriter::Write(CWordSource& words, CSortEntry& word) {
  CWordTree tree(blocks_, phrases_, raise_, error_trace_);
  tree.Start();
  CWordItems items(descriptor_, phrases_);
  const int32_t row_size = descriptor_.GetRowSize();
  const size_t item_count = static_cast<size_t>(descriptor_.GetItemCount());
  std::vector<int32_t> record_row(item_count, 0);
  std::vector<int32_t> rows(static_cast<size_t>(kRowsAtATime) * item_count);
  CStagedData data(data_);
  int64_t offset = 0;
  CFindexCounts counts;
  do {
    if (offset > INT32_MAX) {
      WriteTrace(1, error_trace_, "Data file too large for a 32-bit offset");
      raise_(FindexWriteFailure::kTooLarge);
    }
    tree.Put(word, static_cast<int32_t>(offset));
    if (trace_ != nullptr) trace_->Word(word, static_cast<int32_t>(offset));
    ++counts.distinct;
    // Rows of a word with very many entries go out early, behind a record
    // row that is written again with its count at the end (same bytes).
    int32_t rows_out = 0;
    try {
      items.Clear();
      int32_t got;
      while ((got = words.ReadItems(rows.data(), kRowsAtATime)) > 0) {
        items.Add(rows.data(), static_cast<size_t>(got));
        counts.count += got;
        if (items.Full()) {
          if (rows_out == 0) data.Write(record_row.data(), static_cast<size_t>(row_size));
          rows_out += items.WriteAllButLast(data);
        }
      }
    } catch (const std::bad_alloc&) {
      WriteTrace(1, error_trace_, phrases_ ? "Out of memory 1" : "Out of memory 2");
      raise_(FindexWriteFailure::kOutOfMemory);
    }

    record_row[0] = rows_out + items.RowCount() + 1;
    if (trace_ != nullptr) trace_->Record(record_row[0]);
    const int64_t item_bytes = static_cast<int64_t>(items.RowCount()) * row_size;
    try {
      if (rows_out > 0) {
        data.Flush();
        data_.Seek(offset);
        data_.mwrite(record_row.data(), row_size);
        data_.GetEndPosition(0);
      } else {
        data.Write(record_row.data(), static_cast<size_t>(row_size));
      }
    } catch (const CException&) {
      WriteTrace(1, error_trace_, "Error writing void to .fst file. Size: %i", row_size);
      throw;
    }
    try {
      data.Write(items.Items().data(), static_cast<size_t>(item_bytes));
    } catch (const CException&) {
      WriteTrace(1, error_trace_, "Error writing ItemRow to .fst file. ItemRowSize: %i",
                 row_size);
      throw;
    }
    offset += row_size + item_bytes + static_cast<int64_t>(rows_out) * row_size;
  } while (words.NextWord(word));
  tree.Finish();
  data.Flush();
  data_.MCommit();
  counts.block_count = tree.BlockCount();
  return counts;
}
