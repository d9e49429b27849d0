#include "core/storage/FindexWriter.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/storage/BFile.h"
#include "core/storage/Block.h"
#include "core/storage/FreeItem.h"
#include "core/storage/MFile.h"
#include "core/Trace.h"
#include "core/storage/WordSource.h"

namespace {

// The items of the data file held before they are written; a word whose
// rows pass it has them written ahead of its count, which goes into place
// at the end.
constexpr size_t kItemsHeld = size_t{1} << 16;
// Item rows read from the word source at a time.
constexpr int32_t kRowsAtATime = 4096;

// CWordTree writes the four-level word tree of a findex block file while
// the build hands it the distinct words in ascending order: it keeps the
// root, the current level-1 and level-2 nodes and the current leaf in
// memory, appends blocks in order and rewrites each node once when it is
// finished. It borrows the block file. With the phrase rule the separator
// after a leaf is its last word, else the first word of the next leaf.
// Raises kRootFull when the root is full and kTooManyLeaves when a leaf
// would get a block number that its predecessor's 16-bit link cannot hold.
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
      raise_(FindexWriteFailure::kTooManyLeaves);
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
      raise_(FindexWriteFailure::kRootFull);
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

// CRecordWriter writes the word records of a build's data file, each a
// count row (id = rows + 1, other items 0) and the word's item rows:
// without phrases, the entries of one row key merge into one row whose
// weight is the sum of theirs (held at the largest int32 rather than
// wrapping); with phrases every entry is a row. The source's rows are read
// straight into a buffer of the records not yet written, which goes to the
// file in large writes once it holds kItemsHeld items, so that a row is
// copied once on its way. A word whose rows fill the buffer has them
// written ahead of its count row, which is written again with its count
// at the end (same bytes). Borrows the file; the file's failures pass.
class CRecordWriter {
 public:
  CRecordWriter(CMFile& file, const CItemsDef& descriptor, bool phrases)
      : file_(file),
        item_count_(static_cast<size_t>(descriptor.GetItemCount())),
        weight_(descriptor.c0 != 0),
        phrases_(phrases),
        // The held items, a count row and the rows of one read.
        data_(std::make_unique_for_overwrite<int32_t[]>(
            kItemsHeld + item_count_ * (1 + static_cast<size_t>(kRowsAtATime)))) {}

  // Starts the record of a word at offset of the file.
  void StartRecord(int64_t offset) {
    record_ = size_;
    record_offset_ = offset;
    std::fill_n(data_.get() + size_, item_count_, 0);
    size_ += item_count_;
    rows_ = size_;
    rows_out_ = 0;
  }
  // Where the next kRowsAtATime rows of the word are to be read.
  int32_t* Room() { return data_.get() + size_; }
  // Takes count rows read at Room().
  void Take(size_t count) {
    if (phrases_) {
      size_ += count * item_count_;
    } else {
      int32_t* const held = data_.get();
      size_t to = size_;
      for (size_t from = size_; from != size_ + count * item_count_; from += item_count_) {
        if (to > rows_ && held[to - item_count_] == held[from]) {
          if (weight_) {
            int32_t& sum = held[to - item_count_ + 1];
            const int64_t total = static_cast<int64_t>(sum) + held[from + 1];
            sum = static_cast<int32_t>(
                std::min<int64_t>(std::max<int64_t>(total, INT32_MIN), INT32_MAX));
          }
          continue;
        }
        if (to != from) std::copy_n(held + from, item_count_, held + to);
        to += item_count_;
      }
      size_ = to;
    }
    if (size_ > kItemsHeld) WriteAllButLast();
  }
  // Ends the record; returns its item rows.
  int32_t EndRecord() {
    const auto rows = static_cast<int32_t>(rows_out_ + (size_ - rows_) / item_count_);
    if (record_ != kWritten) {
      data_[record_] = rows + 1;
      return rows;
    }
    Flush();
    std::vector<int32_t> count_row(item_count_, 0);
    count_row[0] = rows + 1;
    file_.Seek(record_offset_);
    file_.mwrite(count_row.data(), static_cast<int64_t>(item_count_ * sizeof(int32_t)));
    file_.GetEndPosition(0);
    return rows;
  }
  // Writes the records held.
  void Flush() {
    file_.mwrite(data_.get(), static_cast<int64_t>(size_ * sizeof(int32_t)));
    size_ = 0;
    rows_ = 0;
  }

 private:
  static constexpr size_t kWritten = SIZE_MAX;

  // Writes what is held but the word's last row, to which a later entry of
  // its key may still add (without phrases).
  void WriteAllButLast() {
    const size_t keep = !phrases_ && size_ > rows_ ? item_count_ : 0;
    const size_t out = size_ - keep;
    rows_out_ += (out - rows_) / item_count_;
    record_ = kWritten;
    file_.mwrite(data_.get(), static_cast<int64_t>(out * sizeof(int32_t)));
    std::copy_n(data_.get() + out, keep, data_.get());
    size_ = keep;
    rows_ = 0;
  }

  CMFile& file_;
  const size_t item_count_;
  const bool weight_;
  const bool phrases_;
  // data_[0, size_): items held; the current word's count row at record_
  // (kWritten once written), its rows held from rows_ on, rows_out_ of
  // them written before; its record starts at record_offset_ of the file.
  std::unique_ptr<int32_t[]> data_;
  size_t size_ = 0;
  size_t record_ = kWritten;
  size_t rows_ = 0;
  size_t rows_out_ = 0;
  int64_t record_offset_ = 0;
};

}  // namespace

std::string FindexTooLargeDetail(FindexWriteFailure failure) {
  const std::string split =
      "Split it into several findexes that each take a part of the rows (for example each on "
      "a SELECT whose WHERE picks its part)";
  switch (failure) {
    case FindexWriteFailure::kRootFull:
      return "The root block of its word tree has no room for another entry (its words are "
             "long). " + split + ", or index shorter words";
    case FindexWriteFailure::kTooManyLeaves:
      return "Its distinct words need more than " + std::to_string(kFindexMaxLink) +
             " leaf blocks, the most that the 16-bit link between leaves can number. " + split +
             ", or index fewer distinct words (fewer columns, more stop words)";
    case FindexWriteFailure::kDataTooLarge:
      return "Its data file would pass 2 GB, the most that the 32-bit offsets of its word "
             "records can address. " + split +
             ", or build it without PHRASES, which stores every occurrence of a word";
    case FindexWriteFailure::kOutOfMemory:
    case FindexWriteFailure::kWordTooLong:
      break;
  }
  return {};
}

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
  const int32_t row_size = descriptor_.GetRowSize();
  CRecordWriter records(data_, descriptor_, phrases_);
  int64_t offset = 0;
  CFindexCounts counts;
  do {
    if (offset > INT32_MAX) {
      WriteTrace(1, error_trace_, "Data file too large for a 32-bit offset");
      raise_(FindexWriteFailure::kDataTooLarge);
    }
    tree.Put(word, static_cast<int32_t>(offset));
    if (trace_ != nullptr) trace_->Word(word, static_cast<int32_t>(offset));
    ++counts.distinct;
    records.StartRecord(offset);
    try {
      int32_t got;
      while ((got = words.ReadItems(records.Room(), kRowsAtATime)) > 0) {
        counts.count += got;
        try {
          records.Take(static_cast<size_t>(got));
        } catch (const CException&) {
          WriteTrace(1, error_trace_, "Error writing ItemRow to .fst file. ItemRowSize: %i",
                     row_size);
          throw;
        }
      }
    } catch (const std::bad_alloc&) {
      WriteTrace(1, error_trace_, phrases_ ? "Out of memory 1" : "Out of memory 2");
      raise_(FindexWriteFailure::kOutOfMemory);
    }
    int32_t rows = 0;
    try {
      rows = records.EndRecord();
    } catch (const CException&) {
      WriteTrace(1, error_trace_, "Error writing void to .fst file. Size: %i", row_size);
      throw;
    }
    if (trace_ != nullptr) trace_->Record(rows + 1);
    offset += static_cast<int64_t>(rows + 1) * row_size;
  } while (words.NextWord(word));
  tree.Finish();
  records.Flush();
  data_.MCommit();
  counts.block_count = tree.BlockCount();
  return counts;
}
