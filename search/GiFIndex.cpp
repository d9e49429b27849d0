#include "search/GiFIndex.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "core/storage/Block.h"
#include "core/CaselessPath.h"
#include "core/sharing/DeletedKeys.h"
#include "core/storage/FindexWriter.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/sharing/FindexSet.h"
#include "core/sharing/PairReplace.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "platform/Interrupt.h"
#include "core/text/Split.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/ChangeWatch.h"
#include "platform/CodePage.h"
#include "search/SearchInternal.h"

namespace {

using caseless_path::CaselessPath;

constexpr char kTraceLookup[] = "ZOZED.GiFindex.FindStartStop";
constexpr char kTraceError[] = "ZIRORUDE_ERROR.GiFindex";
constexpr int32_t kBlockUnits = 64;
constexpr int32_t kRootBlock = 1;

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CGiFIndexException, CGiFIndexUnknownException>(method,
                                                                      std::forward<Body>(body));
}

// Whether a key not below `from` also contains it: texts hold it as a part,
// numbers and dates qualify by their order alone.
// The first bytes of a key as one number that orders keys of one type as
// CValue::Compare does wherever two numbers differ: 8-bit text by its first
// eight bytes and UTF-16 text by its first four units (big-endian, zeros
// after the end, as both compare unsigned), integers by their value.
// Timestamps all get 0: their order is left to the keys.
uint64_t KeyPrefix(const CValue& key) {
  uint64_t prefix = 0;
  if (key.type == kValueStr && key.sval != nullptr) {
    const char* text = key.sval;
    for (int at = 0; at < 8; ++at) {
      const unsigned char c = static_cast<unsigned char>(*text);
      prefix = prefix << 8 | c;
      if (c != 0) ++text;
    }
  } else if (key.type == kValueWStr && key.wval != nullptr) {
    const char16_t* text = key.wval;
    for (int at = 0; at < 4; ++at) {
      prefix = prefix << 16 | *text;
      if (*text != 0) ++text;
    }
  } else if (key.type == kValueInt) {
    prefix = static_cast<uint32_t>(key.ival) ^ 0x80000000u;
  }
  return prefix;
}

bool KeyContains(const CValue& key, const CValue& from) {
  switch (key.type) {
    case kValueStr:
      return std::string_view(key.sval ? key.sval : "")
                 .find(from.sval ? from.sval : "") != std::string_view::npos;
    case kValueWStr:
      return std::u16string_view(key.wval ? key.wval : u"")
                 .find(from.wval ? from.wval : u"") != std::u16string_view::npos;
    default:
      return true;
  }
}

// Whether path is known not to exist: lstat fails with ENOENT. Any other
// answer leaves the decision to the open under the lock.
bool SurelyMissing(const std::string& path) {
  struct stat info;
  return change_watch::Lstat(path, info) != 0 && errno == ENOENT;
}

// Recoveries of publishes cut off that one open makes at most.
constexpr int kRecoveryRounds = 3;
// How long a reader waits for a count while a publish holds them all: a
// publish holds them for its renames only, so this is a bound that only a
// stalled machine reaches.
constexpr auto kPublishWait = std::chrono::milliseconds(kWriterWaitMs);

// The most node blocks one reader keeps (16 MB of 4 KB blocks), and the
// most leaves among them (4 MB).
constexpr size_t kMaxKeptNodes = 4096;
constexpr size_t kMaxKeptLeaves = 1024;
// The most runs noted in order, and the most chain row counts, per open
// findex (a hash node each).
constexpr size_t kMaxOrderedRuns = 1 << 16;
// The longest run that a reader keeps in memory, and the most bytes of
// kept runs per reader.
constexpr size_t kMostKeptRun = 64 << 10;
constexpr size_t kMostKeptRunBytes = 512 << 10;
// How much of a run RunEnd reads with its count row.
constexpr int64_t kHeadBytes = 8192;
// The longest run that ReadRun reads up to where the dictionary says the
// next record begins, before its count row is seen.
constexpr int64_t kMostRunGuess = int64_t{4} << 20;

// Gives items back the rows held before a failed read that began at row
// at: the closing id-0 row that stood there (at < held), which the read
// wrote over, is put back.
void RestoreHeld(CItems& items, int32_t held, int32_t at) {
  items.Truncate(at);
  if (at < held) items.InsertItem(std::vector<int32_t>(static_cast<size_t>(items.ItemCount()), 0).data());
}

}  // namespace

CGiFIndex::CGiFIndex(const CGlobalDefs& settings_in)
    : blockFile(std::make_unique<CBFile>()),
      settings(settings_in),
      block_(std::make_unique<CBlock>(kBlockUnits)) {}

CGiFIndex::~CGiFIndex() { Close(); }

[[noreturn]] void CGiFIndex::Damaged(const char* method, const std::string& what) const {
  WriteTrace(1, std::string(kTraceError) + "." + method, "%s: %s", what, sdxPath);
  const CGiFIndexException detail("Findex %S is damaged: %S", method, nullptr, name, what);
  throw CGiFIndexException(kErrIndex, method, &detail);
}

void CGiFIndex::CheckOpen(const char* method) const {
  if (isOpen == 0) throw CGiFIndexException("Findex not open", method, nullptr);
}

int CGiFIndex::OpenIndex(const char* name_in) {
  return Guard("OpenIndex", [&] {
    Open(name_in ? name_in : "", false);
    return 0;
  });
}

bool CGiFIndex::OpenIfPresent(const char* name_in) {
  return Guard("OpenIndex", [&] { return Open(name_in ? name_in : "", true); });
}

int CGiFIndex::ReadHeader(const char* name_in) {
  return Guard("OpenIndex", [&] {
    Open(name_in ? name_in : "", false, true);
    Close();
    return 0;
  });
}

bool CGiFIndex::Open(const std::string& name_in, bool probe, bool header_only) {
  CSTDFUN::CheckPlainName(name_in, "findex", "OpenIndex");
  // The epoch before any check: what the checks find is kept under it only
  // when it still stands after them.
  const uint64_t epoch = change_watch::Epoch();
  const std::string& indexes = CSTDFUN::DataFolderText(settings, patFullPathIndexes);
  if (parked_ && epoch != 0 && epoch == checked_epoch_ && name_in == name && indexes == folder_) {
    // Found current under this epoch: checking again would find it so
    // again, unless a change came while the count was awaited.
    TakeCount();
    if (!Renewed(probe)) {
      parked_ = false;
      isOpen = 1;
      return true;
    }
    lock_.ReleaseReaders();
  }
  const std::string folder = indexes;
  // Taken before any name is looked up in the folder.
  FileIdentity folder_now;
  const bool folder_quiet = IdentityOf(folder, folder_now) && NowNs() - folder_now.modified_ns > kQuietNs;
  if (parked_ && name_in == name && folder == folder_) {
    parked_ = false;
    // No name of the folder can have come or gone since it was last looked at.
    bool folder_same = folder_quiet_ && folder_quiet && folder_now == folder_identity_;
    try {
      if (StillCurrent(folder_same, probe)) {
        if (!folder_same) {
          delPath = CaselessPath(folder, name + ".del");
          rep_path_ = CaselessPath(folder, name + kReplacedKeysExtension);
          del_missing_ = false;
          rep_missing_ = false;
        }
        folder_identity_ = folder_now;
        folder_quiet_ = folder_quiet;
        checked_epoch_ = change_watch::Epoch() == epoch ? epoch : 0;
        isOpen = 1;
        return true;
      }
    } catch (...) {
      Close();
      throw;
    }
  }
  Close();
  folder_ = folder;
  folder_identity_ = folder_now;
  folder_quiet_ = folder_quiet;
  missing_ = false;
  name = name_in;
  const std::optional<std::string> found_sdx = caseless_path::FindCaseless(folder, name + ".sdx");
  sdxPath = found_sdx.value_or(folder + name + ".sdx");
  // The normal end of a companion list: no block file and no publish of one
  // cut off, so there is nothing to lock or to read.
  if (probe && !found_sdx && !pair_replace::Pending(sdxPath) &&
      !findex_set::Present(folder, name)) {
    missing_ = true;
    return false;
  }
  const auto find_files = [&](bool with_sdx) {
    if (with_sdx) sdxPath = CaselessPath(folder, name + ".sdx");
    fstPath = CaselessPath(folder, name + ".fst");
    delPath = CaselessPath(folder, name + ".del");
    rep_path_ = CaselessPath(folder, name + kReplacedKeysExtension);
  };
  find_files(false);  // the .sdx was looked up just above
  lock_.SetLockName(settings.Group.Text(), AnsiUpper(name).c_str(), kFindexFileLock, 0);
  // Under the count nothing renames the files; the statement's checks are
  // made to see what changed while the count was awaited. After a recovery
  // the names are looked up again in any case.
  const auto take_count = [&](bool recovered) {
    TakeCount();
    if (Renewed(probe) || recovered) find_files(true);
  };
  take_count(false);
  // A publisher holds every reader count from its first second name to its
  // last: one seen under a reader count was cut off by a killed process.
  // Its old pair (or the old findex with all its companions) is put back,
  // or its end finished, under the writer lock and all reader counts; then
  // this reader takes its count again.
  for (int round = 0; pair_replace::Pending(sdxPath) || findex_set::Present(folder, name);
       ++round) {
    lock_.ReleaseReaders();
    // Another killed publisher may follow a recovery, but not for ever: a
    // recovery that removes nothing (a folder it cannot change) is damage.
    if (round == kRecoveryRounds) Damaged("OpenIndex", "a publish cut off cannot be undone");
    CLockManager writer;
    writer.SetLockName(settings.Group.Text(), AnsiUpper(name).c_str(), kFindexFileLock, 0);
    writer.LockAll();
    try {
      findex_set::Recover(settings, folder, name);
    } catch (const CException& caught) {
      throw CGiFIndexException(kErrIndex, "OpenIndex", &caught);
    }
    pair_replace::Recover(settings.Group.Text() ? settings.Group.Text() : "", sdxPath, fstPath);
    writer.ReleaseAll();
    // The recovery may have put back or removed any file.
    take_count(true);
  }
  // The names were looked up before the count: a findex dropped and made
  // again meanwhile may be spelled otherwise now (a replica's files take
  // the case the builder sent). A file not found is looked up once more,
  // under the count, where nothing renames it.
  const auto spelled_otherwise = [&](std::string& path, const char* extension) {
    const std::optional<std::string> now =
        caseless_path::FindCaselessNow(folder, name + extension);
    if (!now || *now == path) return false;
    path = *now;
    return true;
  };
  try {
    try {
      try {
        blockFile->OpenFile(sdxPath, 3, kBlockUnits);
      } catch (const CException& caught) {
        if (caught.ErrorCodeExists(kErrIndex) || !spelled_otherwise(sdxPath, ".sdx")) throw;
        blockFile->OpenFile(sdxPath, 3, kBlockUnits);
      }
    } catch (const CException& caught) {
      if (caught.ErrorCodeExists(kErrIndex)) throw CGiFIndexException(kErrIndex, "OpenIndex", &caught);
      if (probe) {
        Close();
        return false;
      }
      // Gone under the count: dropped, and nothing else to say. A block
      // file that stands but cannot be opened keeps the reason.
      throw CGiFIndexException(kErrFindexNotExist, "OpenIndex", GoneNow(sdxPath) ? nullptr : &caught,
                               name, sdxPath);
    }
    try {
      header.ReadInfo(*blockFile);
    } catch (const CException& caught) {
      if (caught.ErrorCodeExists(kErrIndex)) throw CGiFIndexException(kErrIndex, "OpenIndex", &caught);
      throw CGiFIndexException("Error reading index header", "OpenIndex", &caught);
    }
    if (header.IndexType < kValueInt || header.IndexType > kValueWStr) {
      Damaged("OpenIndex", "unknown key type");
    }
    if (header.SupportWeight < 0 || header.SupportWeight > 1 || header.SupportPhrases < 0 ||
        header.SupportPhrases > 1) {
      Damaged("OpenIndex", "unknown row layout");
    }
    if (header_only) return true;
    block_count_ = blockFile->GetBlockCount();
    if (block_count_ < 2) Damaged("OpenIndex", "no word tree");
    row_size_ = header.GetItemsDef().GetRowSize();
    FileOpenResult opened =
        data_file_.Open(fstPath, FileMode::kOpenReadOnly, FileShare::kShareRead);
    if (!opened.Opened() && spelled_otherwise(fstPath, ".fst")) {
      opened = data_file_.Open(fstPath, FileMode::kOpenReadOnly, FileShare::kShareRead);
    }
    if (!opened.Opened()) {
      // Both files gone (dropped by a writer that took no reader count): a
      // findex that does not exist, not a damaged one.
      std::error_code error;
      if (!std::filesystem::exists(sdxPath, error) && !error) {
        throw CGiFIndexException(kErrFindexNotExist, "OpenIndex", nullptr, name, sdxPath);
      }
      Damaged("OpenIndex", "data file: " + opened.Describe());
    }
    data_size_ = static_cast<int64_t>(data_file_.Size());
    if (data_size_ > INT32_MAX || data_size_ % row_size_ != 0) {
      Damaged("OpenIndex", "data file size is no whole number of rows");
    }
  } catch (...) {
    Close();
    throw;
  }
  // Under the reader count nothing renames the files: the names lead to the
  // files just opened.
  keepable_ = sdxPath == folder + name + ".sdx" && fstPath == folder + name + ".fst" &&
              IdentityOf(sdxPath, sdx_identity_) && IdentityOf(fstPath, fst_identity_) &&
              sdx_identity_.size == block_count_ * int64_t{kBlockUnits} * 64 &&
              fst_identity_.size == data_size_;
  if (keepable_) {
    const int64_t newest = std::max(sdx_identity_.modified_ns, fst_identity_.modified_ns);
    keepable_ = NowNs() - newest > kQuietNs;
  }
  checked_epoch_ = keepable_ && change_watch::Epoch() == epoch ? epoch : 0;
  isOpen = 1;
  return true;
}

void CGiFIndex::TakeCount() {
  // Asked of the folder as it stands, not of the statement's kept answers.
  const auto publishing = [&] {
    return pair_replace::Pending(sdxPath) || findex_set::Leftover(folder_, name);
  };
  const auto start = std::chrono::steady_clock::now();
  bool retried = false;
  for (;;) {
    try {
      lock_.LockReader();
      return;
    } catch (const CException& caught) {
      if (!caught.ErrorCodeExists(kErrLockTimeout) ||
          std::chrono::steady_clock::now() - start >= kPublishWait) {
        throw;
      }
      // A publish that ended as the wait ran out leaves no trace: one
      // more wait for it; then only a publish still seen is waited for.
      if (!publishing() && retried) throw;
      retried = true;
    }
  }
}

bool CGiFIndex::Renewed(bool probe) { return !probe && change_watch::Renew(); }

bool CGiFIndex::StillCurrent(bool& folder_same, bool probe) {
  const auto publishing = [&] {
    return pair_replace::Pending(sdxPath) || findex_set::Present(folder_, name);
  };
  // A publish cut off is put right by the full open. None was pending when
  // the folder was last looked at, and none can have begun in a folder
  // that has not changed since.
  if (!keepable_ || (!folder_same && publishing())) return false;
  TakeCount();
  // What changed while the count was awaited is looked at again.
  if (Renewed(probe)) {
    folder_same = false;
    if (publishing()) {
      lock_.ReleaseReaders();
      return false;
    }
  }
  FileIdentity sdx;
  FileIdentity fst;
  if (IdentityOf(sdxPath, sdx) && sdx == sdx_identity_ && IdentityOf(fstPath, fst) &&
      fst == fst_identity_) {
    return true;
  }
  lock_.ReleaseReaders();
  return false;
}

void CGiFIndex::Park() noexcept {
  if (isOpen == 0) return;
  try {
    lock_.ReleaseReaders();
  } catch (...) {
    Close();
    return;
  }
  isOpen = 0;
  parked_ = keepable_;
  if (!parked_) Close();
}

void CGiFIndex::Close() noexcept {
  isOpen = 0;
  parked_ = false;
  keepable_ = false;
  del_missing_ = false;
  rep_missing_ = false;
  nodes_.clear();
  decoded_.clear();
  undecoded_.clear();
  kept_leaves_ = 0;
  loaded_block_ = 0;
  found_start_ = -1;
  ordered_runs_.clear();
  chain_rows_.clear();
  kept_runs_.clear();
  kept_run_bytes_ = 0;
  runs_read_once_.clear();
  head_.clear();
  data_file_.Close();
  try {
    blockFile->CloseFile();
  } catch (...) {
    // A read-only file loses nothing when its close fails.
  }
  try {
    lock_.ReleaseReaders();
  } catch (...) {
    // The lock file gives the count back when it is closed.
  }
  data_size_ = 0;
  block_count_ = 0;
}

int CGiFIndex::CloseFiles() {
  return Guard("CloseFiles", [&] {
    Close();
    return 0;
  });
}

void CGiFIndex::LoadBlock(int32_t n, const char* method) {
  // Each block read is a work point: a search whose client has gone stops.
  StopIfRaised<CGiFIndexException>(method);
  if (n != kRootBlock && (n < 2 || n >= block_count_)) {
    Damaged(method, "block number " + std::to_string(n) + " outside the word tree");
  }
  loaded_block_ = 0;
  try {
    blockFile->MoveToBlock(n);
    blockFile->ReadBlock(*block_);
  } catch (const CException& caught) {
    throw CGiFIndexException(kErrIndex, method, &caught);
  }
  loaded_block_ = n;
}

CBlock& CGiFIndex::NodeBlock(int32_t n, const char* method, bool leaf) {
  if (const auto kept = nodes_.find(n); kept != nodes_.end()) {
    kept->second->MoveTo(1);
    // A block read again is decoded for the reads after: files read once
    // (opened afresh for each search while they are young) are not.
    if (undecoded_.erase(n) != 0) Decode(n, *kept->second, leaf);
    return *kept->second;
  }
  if (loaded_block_ == n) {
    block_->MoveTo(1);
    return *block_;
  }
  LoadBlock(n, method);
  if (nodes_.size() >= kMaxKeptNodes || (leaf && kept_leaves_ >= kMaxKeptLeaves)) {
    return *block_;
  }
  if (leaf) ++kept_leaves_;
  undecoded_.insert(n);
  // The block read becomes the kept node; block_ gets a fresh buffer.
  CBlock& node = *nodes_.emplace(n, std::move(block_)).first->second;
  block_ = std::make_unique<CBlock>(kBlockUnits);
  loaded_block_ = 0;
  return node;
}

void CGiFIndex::Decode(int32_t n, CBlock& block, bool leaf) {
  DecodedBlock decoded;
  try {
    decoded.link = block.GetLink();
    decoded.empty = block.IsEnd();
    if (!leaf && !decoded.empty) decoded.first = block.ReadInt();
    while (!block.IsEnd()) {
      CGiLeafRow& row = decoded.rows.emplace_back();
      row.key.type = static_cast<int16_t>(header.IndexType);
      block.ReadValue(row.key);
      decoded.prefixes.push_back(KeyPrefix(row.key));
      row.position = block.ReadInt();
      if (leaf &&
          (row.position < 0 || row.position >= data_size_ || row.position % row_size_ != 0)) {
        block.MoveTo(1);
        return;
      }
      // Out of order keys: only the reading pair by pair keeps its answers.
      if (decoded.rows.size() > 1 &&
          decoded.rows[decoded.rows.size() - 2].key.Compare(row.key) > 0) {
        block.MoveTo(1);
        return;
      }
    }
  } catch (const CException&) {
    // A damaged block is read pair by pair, which reports the damage where
    // it is met.
    block.MoveTo(1);
    return;
  }
  block.MoveTo(1);
  decoded_.emplace(n, std::move(decoded));
}

size_t CGiFIndex::FirstDecodedAtOrAbove(const DecodedBlock& decoded, const CValue& key,
                                        bool above) const {
  // A key of another type compares (and fails) as the keys do.
  const bool by_prefix = key.type == header.IndexType;
  const uint64_t key_prefix = by_prefix ? KeyPrefix(key) : 0;
  size_t low = 0;
  size_t count = decoded.rows.size();
  // Rows before low are passed; the answer lies within count rows from low.
  while (count > 0) {
    const size_t half = count / 2;
    const size_t middle = low + half;
    const uint64_t prefix = decoded.prefixes[middle];
    const int order = by_prefix && prefix != key_prefix
                          ? (prefix < key_prefix ? -1 : 1)
                          : decoded.rows[middle].key.Compare(key);
    if (above ? order <= 0 : order < 0) {
      low = middle + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  return low;
}

const CGiLeafRow* CGiFIndex::FirstInLeaf(int32_t leaf, const CValue& key, bool above,
                                         int32_t& next) {
  NodeBlock(leaf, "ReadLeaf", true);
  if (const auto found = decoded_.find(leaf); found != decoded_.end()) {
    const DecodedBlock& decoded = found->second;
    next = decoded.link;
    const size_t at = FirstDecodedAtOrAbove(decoded, key, above);
    return at == decoded.rows.size() ? nullptr : &decoded.rows[at];
  }
  const CGiLeafRow* hit = nullptr;
  ScanLeaf(
      leaf, next, [this]() -> CGiLeafRow& { return lookup_row_; },
      [&](const CGiLeafRow& row) {
        const int order = row.key.Compare(key);
        if (above ? order <= 0 : order < 0) return false;
        hit = &row;
        return true;
      });
  return hit;
}

bool CGiFIndex::Descend(const CValue& key, int32_t& leaf, const char* method) {
  static constexpr const char* kSteps[] = {"Searching root node", "Searching level 1 node",
                                           "Searching level 2 node"};
  int32_t block = kRootBlock;
  CValue node_key;
  for (const char* step : kSteps) {
    WriteTrace(settings.TraceFlag2, kTraceLookup, "%s", step);
    CBlock& node = NodeBlock(block, method);
    if (const auto found = decoded_.find(block); found != decoded_.end()) {
      // The child before the first key not below key.
      const DecodedBlock& decoded = found->second;
      if (decoded.empty) return false;
      const size_t at = FirstDecodedAtOrAbove(decoded, key, false);
      block = at == 0 ? decoded.first : decoded.rows[at - 1].position;
      continue;
    }
    if (node.IsEnd()) return false;
    try {
      int32_t child = node.ReadInt();
      while (!node.IsEnd()) {
        node_key.type = static_cast<int16_t>(header.IndexType);
        node.ReadValue(node_key);
        const int32_t next = node.ReadInt();
        if (key.Compare(node_key) <= 0) break;
        child = next;
      }
      block = child;
    } catch (const CException& caught) {
      throw CGiFIndexException(kErrIndex, method, &caught);
    }
  }
  WriteTrace(settings.TraceFlag2, kTraceLookup, "Searching leaf node");
  if (NodeBlock(block, method, true).IsEnd()) return false;
  leaf = block;
  return true;
}

template <class Slot, class Visit>
void CGiFIndex::ScanLeaf(int32_t leaf, int32_t& next, Slot&& slot, Visit&& visit) {
  CheckOpen("ReadLeaf");
  CBlock& block = NodeBlock(leaf, "ReadLeaf", true);
  next = block.GetLink();
  try {
    while (!block.IsEnd()) {
      CGiLeafRow& row = slot();
      row.key.type = static_cast<int16_t>(header.IndexType);
      block.ReadValue(row.key);
      row.position = block.ReadInt();
      if (row.position < 0 || row.position >= data_size_ || row.position % row_size_ != 0) {
        Damaged("ReadLeaf", "data position outside the data file");
      }
      if (visit(std::as_const(row))) return;
    }
  } catch (const CGiFIndexException&) {
    throw;
  } catch (const CException& caught) {
    throw CGiFIndexException(kErrIndex, "ReadLeaf", &caught);
  }
}

int CGiFIndex::ReadLeaf(int32_t leaf, std::vector<CGiLeafRow>& rows, int32_t& next) {
  return Guard("ReadLeaf", [&] {
    // The rows of an earlier leaf are reused, with the room of their keys.
    size_t count = 0;
    try {
      ScanLeaf(
          leaf, next,
          [&]() -> CGiLeafRow& {
            if (count == rows.size()) rows.emplace_back();
            return rows[count++];
          },
          [](const CGiLeafRow&) { return false; });
    } catch (...) {
      rows.resize(count);
      throw;
    }
    rows.resize(count);
    return 0;
  });
}

int CGiFIndex::FindBlockNum(const CSortEntry& from, int32_t& leaf) {
  return Guard("FindBlockNum", [&] {
    CheckOpen("FindBlockNum");
    return Descend(from.Key(), leaf, "FindBlockNum") ? kLookupFound : kLookupNotFound;
  });
}

int CGiFIndex::FindStartStop(const CSortEntry& from, const CSortEntry& to, int32_t& start,
                             int32_t& stop, int16_t single) {
  return Guard("FindStartStop", [&] { return Lookup(from, to, start, stop, single); });
}

int CGiFIndex::Lookup(const CSortEntry& from, const CSortEntry& to, int32_t& start,
                      int32_t& stop, int16_t single) {
  CheckOpen("FindStartStop");
  int32_t leaf = 0;
  if (!Descend(from.Key(), leaf, "FindStartStop")) return kLookupNotFound;

  // The start: the first key not below `from`, in this leaf or the
  // following ones (a node key may be the first key of the next leaf).
  int32_t next = 0;
  std::optional<int32_t> found;
  int64_t found_next = 0;
  for (int32_t visited = 0; leaf != 0 && !found; ++visited) {
    if (visited >= block_count_) Damaged("FindStartStop", "leaf links form a loop");
    if (const CGiLeafRow* row = FirstInLeaf(leaf, from.Key(), false, next)) {
      const int order = row->key.Compare(from.Key());
      const bool qualifies = single != 0 ? order == 0
                                         : KeyContains(row->key, from.Key()) &&
                                               row->key.Compare(to.Key()) <= 0;
      if (!qualifies) return kLookupNotFound;
      found = row->position;
      if (single != 0) found_next = NextRecord(leaf, row, next);
    }
    leaf = next;
  }
  if (!found) return kLookupNotFound;
  start = *found;
  if (single != 0) {
    stop = 0;
    found_start_ = start;
    found_next_ = found_next;
    return kLookupFound;
  }

  // The stop: the position of the first key above `to`; the data file's
  // end when there is none.
  stop = static_cast<int32_t>(data_size_);
  if (!Descend(to.Key(), leaf, "FindStartStop")) return kLookupNoStop;
  for (int32_t visited = 0; leaf != 0; ++visited) {
    if (visited >= block_count_) Damaged("FindStartStop", "leaf links form a loop");
    const CGiLeafRow* row = FirstInLeaf(leaf, to.Key(), true, next);
    const bool above = row != nullptr;
    if (above) stop = row->position;
    if (above) return stop < start ? kLookupNotFound : kLookupFound;
    leaf = next;
  }
  return kLookupNoStop;
}

int64_t CGiFIndex::NextRecord(int32_t leaf, const CGiLeafRow* row, int32_t link) const {
  const auto decoded = decoded_.find(leaf);
  // A pair read pair by pair is no decoded row.
  if (decoded == decoded_.end() || row == &lookup_row_) return 0;
  const std::vector<CGiLeafRow>& rows = decoded->second.rows;
  const size_t index = static_cast<size_t>(row - rows.data());
  if (index + 1 < rows.size()) return rows[index + 1].position;
  // The last word of the last leaf: its record ends the data file.
  if (link == 0) return data_size_;
  const auto after = decoded_.find(link);
  if (after == decoded_.end() || after->second.rows.empty()) return 0;
  return after->second.rows.front().position;
}

int32_t CGiFIndex::GetDataFileSize() const { return static_cast<int32_t>(data_size_); }

int32_t CGiFIndex::GetRunEnd(int32_t start) {
  return Guard("GetRunEnd", [&] {
    CheckOpen("GetRunEnd");
    return RunEnd(start, "GetRunEnd");
  });
}

int32_t CGiFIndex::RunEnd(int32_t start, const char* method) {
  if (start < 0 || start % row_size_ != 0 || start >= data_size_) {
    Damaged(method, "run position outside the data file");
  }
  // The run's first bytes come with its count row, for the read of the run
  // that follows.
  head_.resize(static_cast<size_t>(std::min<int64_t>(kHeadBytes, data_size_ - start)));
  head_start_ = start;
  int32_t count = 0;
  try {
    const size_t got = data_file_.ReadAt(static_cast<uint64_t>(start), head_.data(), head_.size());
    if (got < sizeof count) {
      head_.clear();
      Damaged(method, "short read of a count row");
    }
    head_.resize(got);
  } catch (const std::system_error& failure) {
    head_.clear();
    Damaged(method, failure.what());
  }
  std::memcpy(&count, head_.data(), sizeof count);
  const int64_t end = start + static_cast<int64_t>(count) * row_size_;
  if (count < 1 || end > data_size_) Damaged(method, "run count outside the data file");
  return static_cast<int32_t>(end);
}

void CGiFIndex::AppendRange(CItems& items, int32_t start, int32_t stop, const char* method) {
  CheckOpen(method);
  if (start < 0 || stop < start || stop > data_size_ || start % row_size_ != 0 ||
      stop % row_size_ != 0) {
    Damaged(method, "row range outside the data file");
  }
  const int32_t per_row = items.ItemCount();
  if (per_row * 4 != row_size_) {
    throw CGiFIndexException("Item layout does not match the findex rows", "ReadItems", nullptr);
  }
  const int32_t held = items.Count();
  // The closing row of an earlier read gives way to the new rows.
  const int32_t at = held > 0 && items.GetRow(held - 1)[0] == 0 ? held - 1 : held;
  const int32_t n = (stop - start) / row_size_;
  items.Truncate(at);
  // A failure leaves the rows held before, closing row included.
  try {
    int32_t* rows = items.AppendRows(n + 1);
    const size_t bytes = static_cast<size_t>(stop - start);
    try {
      // What RunEnd read already of a run starting here is not read again.
      const size_t held_bytes = start == head_start_ ? std::min(bytes, head_.size()) : 0;
      if (held_bytes > 0) std::memcpy(rows, head_.data(), held_bytes);
      // Read in pieces of a megabyte, each a work point: a range of many
      // words' runs may be hundreds of megabytes, and a piece into fresh
      // memory takes a few milliseconds.
      constexpr size_t kPiece = size_t{1} << 20;
      for (size_t done = held_bytes; done < bytes;) {
        StopIfRaised<CGiFIndexException>(method);
        const size_t piece = std::min(kPiece, bytes - done);
        if (data_file_.ReadAt(static_cast<uint64_t>(start) + done,
                              reinterpret_cast<char*>(rows) + done, piece) != piece) {
          Damaged(method, "short read of the data file");
        }
        done += piece;
      }
    } catch (const std::system_error& failure) {
      Damaged(method, failure.what());
    }
    // Whole runs only: each count row's run must end inside the range.
    const size_t items_read = static_cast<size_t>(n) * static_cast<size_t>(per_row);
    step_points::Reach("GiFIndex.Range");
    CStopPoint<CGiFIndexException> point(method);
    for (size_t item = 0; item < items_read;) {
      point.Step();
      const int32_t count = rows[item];
      const int64_t end = start + static_cast<int64_t>(item) * 4 + int64_t{count} * row_size_;
      if (count < 1 || end > data_size_) Damaged(method, "run count outside the data file");
      if (end > stop) Damaged(method, "run crosses the end of the range");
      item += static_cast<size_t>(count) * static_cast<size_t>(per_row);
    }
    std::fill_n(rows + items_read, per_row, 0);
  } catch (...) {
    RestoreHeld(items, held, at);
    throw;
  }
}

int32_t CGiFIndex::ReadItems(CItems& items, int32_t start, int32_t stop) {
  return Guard("ReadItems", [&] {
    items.Truncate(0);
    AppendRange(items, start, stop, "ReadItems");
    return stop - start;
  });
}

int32_t CGiFIndex::ReadMoreItems(CItems& items, int32_t start, int32_t stop) {
  return Guard("ReadMoreItems", [&] {
    AppendRange(items, start, stop, "ReadMoreItems");
    return stop - start;
  });
}

void CGiFIndex::NoteRunInOrder(int32_t start) {
  if (ordered_runs_.size() < kMaxOrderedRuns) ordered_runs_.insert(start);
}

int32_t CGiFIndex::ChainRowsHint(int32_t start) const {
  const auto noted = chain_rows_.find(start);
  return noted == chain_rows_.end() ? 0 : noted->second;
}

void CGiFIndex::NoteChainRows(int32_t start, int32_t rows) {
  if (chain_rows_.size() < kMaxOrderedRuns || chain_rows_.contains(start)) {
    chain_rows_[start] = rows;
  }
}

void CGiFIndex::KeepRun(int32_t start, const CItems& items, int32_t at, int32_t count) {
  const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(row_size_);
  if (bytes > kMostKeptRun || kept_run_bytes_ + bytes > kMostKeptRunBytes) return;
  if (!runs_read_once_.contains(start)) {
    if (runs_read_once_.size() < kMaxOrderedRuns) runs_read_once_.insert(start);
    return;
  }
  const int32_t* first = items.GetRow(at);
  kept_runs_.try_emplace(start, first, first + bytes / sizeof(int32_t));
  kept_run_bytes_ += bytes;
}

int32_t CGiFIndex::ReadRun(CItems& items, int32_t start) {
  return Guard("ReadRun", [&] {
    CheckOpen("ReadRun");
    // What the lookup saw serves one read of the run it found.
    const int64_t next = start == found_start_ ? found_next_ : 0;
    found_start_ = -1;
    const int32_t per_row = items.ItemCount();
    if (per_row * 4 != row_size_) {
      throw CGiFIndexException("Item layout does not match the findex rows", "ReadRun", nullptr);
    }
    const int32_t held = items.Count();
    // The closing row of an earlier read gives way to the new rows.
    const int32_t at = held > 0 && items.GetRow(held - 1)[0] == 0 ? held - 1 : held;
    if (const auto kept = kept_runs_.find(start); kept != kept_runs_.end()) {
      const std::vector<int32_t>& rows = kept->second;
      const int32_t count = static_cast<int32_t>(rows.size() / static_cast<size_t>(per_row));
      items.Truncate(at);
      try {
        int32_t* into = items.AppendRows(count + 1);
        std::copy(rows.begin(), rows.end(), into);
        std::fill_n(into + rows.size(), per_row, 0);
      } catch (...) {
        RestoreHeld(items, held, at);
        throw;
      }
      return count * row_size_;
    }
    if (next <= start || next > data_size_ || (next - start) % row_size_ != 0 ||
        next - start > kMostRunGuess) {
      const int32_t end = RunEnd(start, "ReadRun");
      AppendRange(items, start, end, "ReadRun");
      KeepRun(start, items, at, (end - start) / row_size_);
      return end - start;
    }
    if (start < 0 || start % row_size_ != 0) Damaged("ReadRun", "run position outside the data file");
    const auto read = [&](int64_t from, int64_t to, int32_t* into) {
      const size_t bytes = static_cast<size_t>(to - from);
      try {
        if (data_file_.ReadAt(static_cast<uint64_t>(from), into, bytes) != bytes) {
          Damaged("ReadRun", "short read of the data file");
        }
      } catch (const std::system_error& failure) {
        Damaged("ReadRun", failure.what());
      }
    };
    const int32_t guessed = static_cast<int32_t>((next - start) / row_size_);
    items.Truncate(at);
    try {
      read(start, next, items.AppendRows(guessed + 1));
      const int32_t count = items.GetRow(at)[0];
      const int64_t end = start + int64_t{count} * row_size_;
      if (count < 1 || end > data_size_) Damaged("ReadRun", "run count outside the data file");
      if (count > guessed) {
        // The dictionary ends the record early: the rest follows.
        items.Truncate(at + guessed);
        read(next, end, items.AppendRows(count - guessed + 1));
      }
      items.Truncate(at + count + 1);
      std::fill_n(items.GetRow(at + count), per_row, 0);
      KeepRun(start, items, at, count);
      return static_cast<int32_t>(end - start);
    } catch (...) {
      RestoreHeld(items, held, at);
      throw;
    }
  });
}

int32_t CGiFIndex::ReadSingle(CItems& items, int32_t& loaded_bytes, int32_t start, int32_t stop) {
  return Guard("ReadSingle", [&] {
    AppendRange(items, start, stop, "ReadSingle");
    loaded_bytes += stop - start;
    return stop;
  });
}

int CGiFIndex::ReadDel(CGiKeyList& list) {
  return Guard("ReadDel", [&] {
    CheckOpen("ReadDel");
    list = {};
    // No file means no deleted keys; its lock is not taken for nothing. A
    // file published after this look is as if read before its writer came.
    // Found missing in a quiet folder, it stays missing while the folder
    // does not change (Open looks at the folder).
    if (del_missing_) return 1;
    if (SurelyMissing(delPath)) {
      del_missing_ = folder_quiet_;
      return 1;
    }
    CLockManager lock;
    lock.SetLockName(settings.Group.Text(), AnsiUpper(name).c_str(), kDeletedKeysLock, 0);
    lock.LockReader();
    return ReadKeyFile(delPath, "ReadDel", "deleted-key", list) ? 0 : 1;
  });
}

int CGiFIndex::ReadReplacedKeys(CGiKeyList& list) {
  return Guard("ReadReplacedKeys", [&] {
    CheckOpen("ReadReplacedKeys");
    list = {};
    if (rep_missing_) return 1;
    if (SurelyMissing(rep_path_)) {
      rep_missing_ = folder_quiet_;
      return 1;
    }
    if (!ReadKeyFile(rep_path_, "ReadReplacedKeys", "replaced-key", list)) return 1;
    // The search looks keys up in it by halves.
    const std::vector<int32_t>& keys = list.keys;
    if (std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<int32_t>()) != keys.end()) {
      Damaged("ReadReplacedKeys", "replaced keys not strictly ascending");
    }
    return 0;
  });
}

bool CGiFIndex::ReadKeyFile(const std::string& path, const char* method, const std::string& kind,
                            CGiKeyList& list) const {
  File file;
  const FileOpenResult opened = file.Open(path, FileMode::kOpenReadOnly, FileShare::kShareRead);
  if (opened.status == FileOpenStatus::kNotFound) return false;
  if (!opened.Opened()) Damaged(method, kind + " file: " + opened.Describe());
  try {
    const uint64_t size = file.Size();
    int32_t count = 0;
    if (size < sizeof count || !file.ReadExact(&count, sizeof count)) {
      Damaged(method, kind + " file without its count");
    }
    if (count < 0 || static_cast<uint64_t>(count) * sizeof(int32_t) + sizeof count != size) {
      Damaged(method, kind + " count does not match the file size");
    }
    auto held = std::make_unique<CMemoryBudget::Hold>(int64_t{count} * int64_t{sizeof(int32_t)},
                                                      method);
    std::vector<int32_t> keys(static_cast<size_t>(count));
    if (!file.ReadExact(keys.data(), keys.size() * sizeof(int32_t))) {
      Damaged(method, "short read of the " + kind + " file");
    }
    list.keys = std::move(keys);
    list.held = std::move(held);
  } catch (const std::system_error& failure) {
    Damaged(method, failure.what());
  }
  return true;
}

int CGiFIndex::GetFindexWordsW(const std::u16string& filter, int32_t first, int32_t count,
                               std::vector<std::u16string>& list, int32_t& total) {
  return Guard("GetFindexWordsW", [&] {
    ListWords(filter, first, count, list, total, false);
    return 0;
  });
}

int CGiFIndex::GetFindexWords(const std::u16string& filter, int32_t first, int32_t count,
                              std::vector<std::u16string>& list, int32_t& total) {
  return Guard("GetFindexWords", [&] {
    ListWords(filter, first, count, list, total, true);
    return 0;
  });
}

void CGiFIndex::ListWords(const std::u16string& filter, int32_t first, int32_t count,
                          std::vector<std::u16string>& list, int32_t& total, bool narrow) {
  const char* method = narrow ? "GetFindexWords" : "GetFindexWordsW";
  CheckOpen(method);
  const int16_t wanted_type = narrow ? kValueStr : kValueWStr;
  if (header.IndexType != wanted_type) {
    throw CGiFIndexException("Index type must be Text", method, nullptr);
  }
  // The filter is matched as the search matches a word: split at its
  // wildcards, the scan starting at its literal beginning, else at the
  // lowest key.
  // A character that 8-bit text cannot store is in no word of the findex.
  if (narrow && !IsAnsiText(filter)) return;
  CSplit split;
  split.SplitW(filter);
  const bool literal_start = split.pieceCount > 0 && split.pieceKind[0] == kPieceLiteral;
  CSortEntry start;
  if (narrow) {
    start.SetKeyStr(literal_start ? WideToAnsi(split.pieces[0]).c_str() : "\x01");
  } else {
    start.SetKeyStrW(literal_start ? split.pieces[0].c_str() : u"\x01");
  }
  int32_t leaf = 0;
  if (!Descend(start.Key(), leaf, method)) return;
  std::vector<CGiLeafRow> rows;
  int32_t next = 0;
  const int64_t last = static_cast<int64_t>(first) + count;
  for (int32_t visited = 0; leaf != 0; ++visited) {
    if (visited >= block_count_) Damaged(method, "leaf links form a loop");
    // Each leaf is a work point (kept leaves are read without a block read).
    StopIfRaised<CGiFIndexException>(method);
    ReadLeaf(leaf, rows, next);
    for (const CGiLeafRow& row : rows) {
      // The first leaf may hold words before the start key.
      if (row.key.Compare(start.Key()) < 0) continue;
      std::u16string word = narrow ? AnsiToWide(row.key.sval ? row.key.sval : "")
                                   : std::u16string(row.key.wval ? row.key.wval : u"");
      const int match = WildcardMatchW(word, split);
      if (match == kMatchNoneLater) return;
      if (match != kMatchYes) continue;
      const int64_t number = ++total;
      if (number < first || number > last) continue;
      if (narrow && std::find(list.begin(), list.end(), word) != list.end()) continue;
      list.push_back(std::move(word));
    }
    leaf = next;
  }
}

CGiFIndexCache::Lease::~Lease() {
  if (findex_ != nullptr) findex_->CloseFiles();
}

void CGiFIndexCache::Lease::Done() {
  if (findex_ == nullptr) return;
  if (cache_->in_statement_) {
    if (std::find(cache_->held_.begin(), cache_->held_.end(), findex_) == cache_->held_.end()) {
      cache_->held_.push_back(findex_);
    }
  } else {
    findex_->Park();
  }
  findex_ = nullptr;
}

CGiFIndex& CGiFIndexCache::Reader(const std::string& name) {
  std::unique_ptr<CGiFIndex>& reader = readers_[name];
  if (!reader) reader = std::make_unique<CGiFIndex>(settings_);
  return *reader;
}

CGiFIndex* CGiFIndexCache::Held(const std::string& name) {
  if (held_.empty()) return nullptr;
  const auto found = readers_.find(name);
  if (found == readers_.end() || !found->second->IsOpen()) return nullptr;
  CGiFIndex* reader = found->second.get();
  return std::find(held_.begin(), held_.end(), reader) != held_.end() ? reader : nullptr;
}

void CGiFIndexCache::Forget(const std::string& name) {
  const auto found = readers_.find(name);
  if (found == readers_.end()) return;
  std::erase(held_, found->second.get());
  readers_.erase(found);
}

void CGiFIndexCache::EndStatement() noexcept {
  in_statement_ = false;
  // A reader that a failed lease closed is not open: Park leaves it so.
  for (CGiFIndex* reader : held_) reader->Park();
  held_.clear();
}

CGiFIndexCache::Lease CGiFIndexCache::Open(const std::string& name) {
  if (CGiFIndex* held = Held(name)) return Lease(this, held);
  CGiFIndex& reader = Reader(name);
  try {
    reader.OpenIndex(name.c_str());
  } catch (...) {
    Forget(name);
    throw;
  }
  return Lease(this, &reader);
}

CGiFIndexCache::Lease CGiFIndexCache::OpenIfPresent(const std::string& name,
                                                    const CGiFIndex* sibling) {
  if (CGiFIndex* held = Held(name)) return Lease(this, held);
  // A findex found missing stays missing while its folder does not change.
  if (const auto known = missing_.find(name); known != missing_.end()) {
    if (sibling != nullptr && sibling->folder_ == known->second.folder &&
        sibling->folder_identity_ == known->second.identity) {
      return Lease(this, nullptr);
    }
    CStr folder;
    CSTDFUN::GetDataPath(settings_, folder, patFullPathIndexes);
    CGiFIndex::FileIdentity now;
    if (known->second.folder == (folder.Text() ? folder.Text() : "") &&
        IdentityOf(known->second.folder, now) && now == known->second.identity) {
      return Lease(this, nullptr);
    }
    missing_.erase(known);
  }
  CGiFIndex& reader = Reader(name);
  bool present = false;
  try {
    present = reader.OpenIfPresent(name.c_str());
  } catch (...) {
    Forget(name);
    throw;
  }
  if (!present) {
    if (reader.missing_ && reader.folder_quiet_) {
      missing_[name] = {reader.folder_, reader.folder_identity_};
    }
    Forget(name);
    return Lease(this, nullptr);
  }
  return Lease(this, &reader);
}
