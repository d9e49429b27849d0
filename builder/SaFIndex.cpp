#include "builder/SaFIndex.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "builder/SaFIndexInternal.h"
#include "builder/SaSort.h"
#include "builder/SaWordSource.h"
#include "core/Block.h"
#include "core/ECComClient.h"
#include "core/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/LockManager.h"
#include "core/PairReplace.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

using safindex_internal::CaselessPath;
using safindex_internal::FindCaseless;
using safindex_internal::LinkUnique;
using safindex_internal::PathExists;

namespace {

constexpr char kTraceBuild[] = "SALIB.SaFindex.BuildRowFindex";
constexpr char kTraceBuildError[] = "SALIB_ERROR.SaFindex.BuildRowFindex";
constexpr char kCompanionMark[] = "_ADD_";
// The item rows of one word held in memory before they go to the data file
// ahead of their record's count, which is written into place at the end.
constexpr size_t kWordItemsHeld = 1 << 18;
// Item rows read from the word source at a time.
constexpr int32_t kRowsAtATime = 4096;
// The most items of an item row (row key, weight, position).
constexpr size_t kMaxRowItems = 3;
// The data file's own write buffer during a build.
constexpr size_t kStagedBytes = size_t{1} << 18;

bool IsCompanion(const std::string& name) {
  return AnsiUpper(name).find(kCompanionMark) != std::string::npos;
}

// A file-system failure of the replacement as the cause of error 43.
[[noreturn]] void ThrowRenameFailure(const std::string& what, const char* method) {
  const CSaFIndexException detail("%S", method, nullptr, what);
  throw CSaFIndexException(kErrRenameTimeout, method, &detail);
}

// CWordTree writes the four-level word tree of a findex block file while
// the build hands it the distinct words in ascending order: it keeps the
// root, the current level-1 and level-2 nodes and the current leaf in
// memory, appends blocks in order and rewrites each node once when it is
// finished. It borrows the block file. With the phrase rule the separator
// after a leaf is its last word, else the first word of the next leaf.
// Raises CSaFIndexException 29 when the root is full or a leaf would get a
// block number that its predecessor's 16-bit link cannot hold.
class CWordTree {
 public:
  CWordTree(CBFile& file, bool phrase_rule) : file_(file), phrase_rule_(phrase_rule) {}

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
        WriteTrace(1, kTraceBuildError, "Error inserting row leaf");
        throw CSaFIndexException("Error inserting row leaf", "buildrowfindex", nullptr);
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
      WriteTrace(1, kTraceBuildError, "Leaf block number %i does not fit a leaf link", next_);
      throw CSaFIndexException(kErrFindexTooLarge, "BuildRowFindex", nullptr);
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
      WriteTrace(1, kTraceBuildError, "Block size too small, aborting");
      throw CSaFIndexException(kErrFindexTooLarge, "BuildRowFindex", nullptr);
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

CSaFIndex::CSaFIndex(CGlobalDefs& settings)
    : data_(std::make_unique<CMFile>()), blocks_(std::make_unique<CBFile>()), settings_(settings) {}

CSaFIndex::~CSaFIndex() {
  try {
    CloseFiles();
  } catch (...) {
    // Destructors never throw; the file objects close themselves.
  }
  DiscardBuild();
}

std::string CSaFIndex::IndexesFolder() const {
  CStr folder;
  CSTDFUN::GetDataPath(settings_, folder, patFullPathIndexes);
  return folder.Text() ? folder.Text() : "";
}

int CSaFIndex::OpenIndex(const char* name, int mode) {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("OpenIndex", [&] {
    Open(name ? name : "", mode);
    return 0;
  });
}

void CSaFIndex::Open(const std::string& name, int mode) {
  CSTDFUN::CheckPlainName(name, "findex", "OpenIndex");
  if (mode < kFindexCreate || mode > kFindexBuild) {
    throw CSaFIndexException("Invalid findex open mode %i", "OpenIndex", nullptr, mode);
  }
  CloseFiles();
  const std::string folder = IndexesFolder();
  int file_mode = mode;
  if (mode == kFindexBuild) {
    block_path_ = folder + name + ".tmp1";
    data_path_ = folder + name + ".tmp2";
    file_mode = kFindexCreate;
  } else {
    block_path_ = CaselessPath(folder, name + ".sdx");
    data_path_ = CaselessPath(folder, name + ".fst");
  }
  name_ = name;
  try {
    data_->GetFile(data_path_, file_mode);
    blocks_->OpenFile(block_path_, file_mode, kFindexBlockUnits);
    if (mode == kFindexOpenAlways || mode == kFindexReadOnly) header_.ReadInfo(*blocks_);
  } catch (const CException& caught) {
    const std::string data_path = data_path_;
    CloseFiles();
    if (caught.ErrorCodeExists(kErrIndex)) {
      throw CSaFIndexException(kErrIndex, "OpenIndex", &caught);
    }
    if (dynamic_cast<const CHighStructuresException*>(&caught) != nullptr) {
      throw CSaFIndexException("Error reading index header", "OpenIndex", &caught);
    }
    throw CSaFIndexException(kErrFindexNotExist, "OpenIndex", &caught, name, data_path);
  }
  open_ = true;
}

int CSaFIndex::CloseFiles() {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("CloseFiles", [&] {
    name_.clear();
    block_path_.clear();
    data_path_.clear();
    if (open_) {
      open_ = false;
      // Both files are closed even when the first close fails.
      try {
        data_->CloseFile();
      } catch (...) {
        blocks_->CloseFile();
        throw;
      }
      blocks_->CloseFile();
    }
    return 0;
  });
}

void CSaFIndex::DiscardBuild() noexcept {
  for (const std::string& path : pending_temps_) ::unlink(path.c_str());
  pending_temps_.clear();
}

int CSaFIndex::BuildRowFindex(CIndexHeader& header, int rebuild) {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("BuildRowFindex", [&] {
    std::unique_ptr<CWordSource> words;
    {
      CSaSort sort(&settings_);
      try {
        words = sort.SortFindexWords(&header);
      } catch (const CSaSortException&) {
        WriteTrace(settings_.TraceFlag1, kTraceBuild, "SortFindexTable failed");
        throw;
      }
    }
    BuildOrDiscard(header, *words, rebuild);
    return 0;
  });
}

int CSaFIndex::BuildRowFindex(CIndexHeader& header, CMFile& sorted, int rebuild) {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("BuildRowFindex", [&] {
    CSortFileWords words(sorted, header.GetItemsDef(), static_cast<int16_t>(header.IndexType));
    BuildOrDiscard(header, words, rebuild);
    sorted.CloseFile();
    return 0;
  });
}

void CSaFIndex::BuildOrDiscard(CIndexHeader& header, CWordSource& words, int rebuild) {
  try {
    Build(header, words, rebuild);
  } catch (...) {
    try {
      CloseFiles();
    } catch (...) {
      // The build's own failure is the one reported.
    }
    DiscardBuild();
    throw;
  }
}

void CSaFIndex::Build(CIndexHeader& header, CWordSource& words, int rebuild) {
  CSTDFUN::CheckPlainName(header.IndexName, "findex", "BuildRowFindex");
  if (header.IndexType < kValueInt || header.IndexType > kValueWStr) {
    throw CSaFIndexException("Unknown findex type %i", "BuildRowFindex", nullptr,
                             header.IndexType);
  }
  const std::string folder = IndexesFolder();
  CStr temp_name;
  CSTDFUN::SLGetTempFileName(settings_, temp_name, folder, ".tmp1");
  const std::string temp = temp_name.Text() ? temp_name.Text() : "";
  pending_temps_ = {folder + temp + ".tmp1", folder + temp + ".tmp2"};
  try {
    Open(temp, kFindexBuild);
  } catch (const CException& caught) {
    WriteTrace(1, kTraceBuildError, "Could not open temporary findex: %s", temp);
    throw CSaFIndexException(kErrCreatingFindex, "BuildRowFindex", &caught);
  }

  const CItemsDef descriptor = header.GetItemsDef();
  const bool phrases = header.SupportPhrases != 0;
  CSortEntry word(&descriptor);
  word.Key().type = static_cast<int16_t>(header.IndexType);

  // A source without words: an update has nothing to add, but a full build
  // replaces the findex with an empty one, so that no old key stays
  // searchable after a build that succeeded.
  const bool any_word = words.NextWord(word);
  if (!any_word && rebuild == 0) {
    WriteTrace(settings_.TraceFlag1, kTraceBuild, "Could not read first row, aborting");
    CloseFiles();
    DiscardBuild();
    return;
  }

  CWordTree tree(*blocks_, phrases);
  tree.Start();
  CWordItems items(descriptor, phrases);
  const int32_t row_size = descriptor.GetRowSize();
  const size_t item_count = static_cast<size_t>(descriptor.GetItemCount());
  std::vector<int32_t> record_row(item_count, 0);
  std::vector<int32_t> rows(static_cast<size_t>(kRowsAtATime) * item_count);
  CStagedData data(*data_);
  int64_t offset = 0;
  int32_t count = 0;
  int32_t distinct = 0;
  while (any_word) {
    if (offset > INT32_MAX) {
      WriteTrace(1, kTraceBuildError, "Data file too large for a 32-bit offset");
      throw CSaFIndexException(kErrFindexTooLarge, "BuildRowFindex", nullptr);
    }
    tree.Put(word, static_cast<int32_t>(offset));
    ++distinct;
    // Rows of a word with very many entries go out early, behind a record
    // row that is written again with its count at the end (same bytes).
    int32_t rows_out = 0;
    try {
      items.Clear();
      int32_t got;
      while ((got = words.ReadItems(rows.data(), kRowsAtATime)) > 0) {
        items.Add(rows.data(), static_cast<size_t>(got));
        count += got;
        if (items.Full()) {
          if (rows_out == 0) data.Write(record_row.data(), static_cast<size_t>(row_size));
          rows_out += items.WriteAllButLast(data);
        }
      }
    } catch (const std::bad_alloc&) {
      WriteTrace(1, kTraceBuildError, phrases ? "Out of memory 1" : "Out of memory 2");
      throw CSaFIndexException(kErrOutOfMemory, "BuildRowFindex", nullptr);
    }

    WriteTrace(settings_.TraceFlag3, kTraceBuild, "Writing to .fst file");
    record_row[0] = rows_out + items.RowCount() + 1;
    const int64_t item_bytes = static_cast<int64_t>(items.RowCount()) * row_size;
    try {
      if (rows_out > 0) {
        data.Flush();
        data_->Seek(offset);
        data_->mwrite(record_row.data(), row_size);
        data_->GetEndPosition(0);
      } else {
        data.Write(record_row.data(), static_cast<size_t>(row_size));
      }
    } catch (const CException& caught) {
      WriteTrace(1, kTraceBuildError, "Error writing void to .fst file. Size: %i", row_size);
      throw CSaFIndexException::Wrap("BuildRowFindex", &caught);
    }
    try {
      data.Write(items.Items().data(), static_cast<size_t>(item_bytes));
    } catch (const CException& caught) {
      WriteTrace(1, kTraceBuildError, "Error writing ItemRow to .fst file. ItemRowSize: %i",
                 row_size);
      throw CSaFIndexException::Wrap("BuildRowFindex", &caught);
    }
    offset += row_size + item_bytes + static_cast<int64_t>(rows_out) * row_size;
    if (!words.NextWord(word)) {
      tree.Finish();
      break;
    }
  }
  if (!any_word) tree.FinishEmpty();

  header.FindexDataType = 1;
  header.BlockNum = tree.BlockCount();
  header.Count = count;
  header.DistinctWords = distinct;
  header.Version = settings_.VersionText.Text() ? settings_.VersionText.Text() : "";
  header.IntVersion = settings_.FormatWritten;
  if (header.HasConnectionString != 0) {
    const char* connection = settings_.GetConnectionString();
    header.DBConnectionString = connection ? connection : "";
  }
  const char* display = settings_.GetDisplayName();
  header.DBDisplayName = display ? display : "";
  WriteTrace(settings_.TraceFlag1, kTraceBuild,
             "End Status: BlockNum: %i, WordCount: %i, DistinctWords: %i, IntVersion: %i",
             header.BlockNum, header.Count, header.DistinctWords, header.IntVersion);
  header.WriteInfo(*blocks_);
  data.Flush();
  data_->MCommit();

  WriteTrace(settings_.TraceFlag1, kTraceBuild, "Renaming index: %s", header.IndexName);
  try {
    LockAndRename(header.IndexName.c_str(), rebuild);
  } catch (...) {
    WriteTrace(1, kTraceBuildError, "Error renaming index");
    throw;
  }
  CloseFiles();
  settings_.SetProgress(100);
}

int CSaFIndex::LockAndRename(const char* name, int rebuild) {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("LockAndRename", [&] {
    const std::string findex = name ? name : "";
    CSTDFUN::CheckPlainName(findex, "findex", "LockAndRename");
    // One lock for every spelling of the name.
    CLockManager lock;
    lock.SetLockName(settings_.Group.Text(), AnsiUpper(findex).c_str(), kFindexFileLock, 0);
    try {
      lock.LockAll();
    } catch (const CException& caught) {
      if (caught.ErrorCodeExists(kErrLockTimeout)) {
        throw CSaFIndexException(kErrLockTimeout, "LockAndRename", &caught);
      }
      throw;
    }
    RenameIndex(findex.c_str(), rebuild);
    lock.ReleaseAll();
    return 0;
  });
}

int CSaFIndex::RenameIndex(const char* name, int rebuild) {
  try {
    Rename(name ? name : "", rebuild);
  } catch (const CSaFIndexException&) {
    throw;
  } catch (const CException& caught) {
    throw CSaFIndexException(kErrRenameTimeout, "RenameIndex", &caught);
  } catch (const std::system_error& failure) {
    ThrowRenameFailure(failure.what(), "RenameIndex");
  } catch (...) {
    WriteTrace(1, std::string(kCatchAllLibraries) + "SaFIndexUnknownException",
               "*** UNKNOWN EXCEPTION *** (Method:%s)", "RenameIndex");
    throw CSaFIndexUnknownException("RenameIndex");
  }
  return 0;
}

void CSaFIndex::Rename(const std::string& name, int rebuild) {
  CSTDFUN::CheckPlainName(name, "findex", "RenameIndex");
  if (pending_temps_.size() != 2) {
    throw CSaFIndexException("No built findex to move into place", "RenameIndex", nullptr);
  }
  const std::string temp_blocks = pending_temps_[0];
  const std::string temp_data = pending_temps_[1];
  CloseFiles();

  const std::string folder = IndexesFolder();
  const std::string sdx = CaselessPath(folder, name + ".sdx");
  const std::string fst = CaselessPath(folder, name + ".fst");

  // A publish cut off by a killed process is undone before this one.
  pair_replace::Recover(sdx, fst);
  pair_replace::Begin(sdx, fst);
  struct CPairEnder {
    const std::string& sdx;
    const std::string& fst;
    ~CPairEnder() { pair_replace::End(sdx, fst); }
  } pair_ender{sdx, fst};

  // Invariant 4: a second name of the old tree, to restore the old pair.
  std::optional<std::string> old_blocks;
  if (PathExists(sdx)) {
    old_blocks = LinkUnique(sdx, folder);
    if (!old_blocks) {
      ThrowRenameFailure("cannot link " + sdx + ": " + std::strerror(errno), "RenameIndex");
    }
  }
  struct CLinkRemover {
    std::optional<std::string>& path;
    ~CLinkRemover() {
      if (path) ::unlink(path->c_str());
    }
  } link_remover{old_blocks};

  PublishFile(temp_blocks, sdx);
  pending_temps_.erase(pending_temps_.begin());
  try {
    PublishFile(temp_data, fst);
  } catch (const std::system_error& failure) {
    if (old_blocks && ::rename(old_blocks->c_str(), sdx.c_str()) == 0) {
      old_blocks.reset();
    } else if (!old_blocks) {
      ::unlink(sdx.c_str());
    }
    ThrowRenameFailure(failure.what(), "RenameIndex");
  }
  pending_temps_.clear();
  pair_replace::End(sdx, fst);

  if (rebuild != 0 && !IsCompanion(name)) RemoveExtras(folder, name);
  CECComClient().SynchronizeCopyFile(settings_, sdx.c_str());
  CECComClient().SynchronizeCopyFile(settings_, fst.c_str());
}

void CSaFIndex::RemoveReplicated(const std::string& path) {
  CSTDFUN::SRemoveFile(path.c_str());
  CECComClient().SynchronizeDeleteFile(settings_, path.c_str());
}

void CSaFIndex::RemoveExtras(const std::string& folder, const std::string& name) {
  if (auto del = FindCaseless(folder, name + ".del")) RemoveReplicated(*del);
  for (int number = 1;; ++number) {
    const std::string companion = name + kCompanionMark + std::to_string(number);
    const auto data = FindCaseless(folder, companion + ".fst");
    if (!data) break;
    RemoveReplicated(*data);
    if (auto blocks = FindCaseless(folder, companion + ".sdx")) RemoveReplicated(*blocks);
  }
}

int CSaFIndex::DeletePair() {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("DeletePair", [&] {
    RemovePair();
    return 0;
  });
}

void CSaFIndex::RemovePair() {
  if (!open_ || !pending_temps_.empty()) {
    throw CSaFIndexException(kErrFindexNotExist, "DeletePair", nullptr, name_, data_path_);
  }
  const std::string data = data_path_;
  const std::string blocks = block_path_;
  CloseFiles();
  CSTDFUN::SRemoveFile(data.c_str());
  CSTDFUN::SRemoveFile(blocks.c_str());
  CECComClient().SynchronizeDeleteFile(settings_, data.c_str());
  CECComClient().SynchronizeDeleteFile(settings_, blocks.c_str());
}

int CSaFIndex::DropFindex() {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("DropFindex", [&] {
    Drop();
    return 0;
  });
}

void CSaFIndex::Drop() {
  if (!open_ || !pending_temps_.empty()) {
    throw CSaFIndexException(kErrFindexNotExist, "DropFindex", nullptr, name_, data_path_);
  }
  if (IsCompanion(name_)) throw CSaFIndexException(kErrOnlyPrimaryIndexes, "DropFindex", nullptr);
  const std::string name = name_;
  const std::string data = data_path_;
  const std::string blocks = block_path_;
  CloseFiles();
  RemoveExtras(IndexesFolder(), name);
  RemoveReplicated(data);
  RemoveReplicated(blocks);
}
