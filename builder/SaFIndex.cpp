#include "builder/SaFIndex.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "builder/SaFIndexInternal.h"
#include "builder/SaSort.h"
#include "core/storage/WordSource.h"
#include "core/storage/Block.h"
#include "core/sharing/DeletedKeys.h"
#include "core/wire/ECComClient.h"
#include "core/sharing/FindexSet.h"
#include "core/storage/FindexWriter.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/PairReplace.h"
#include "core/sharing/PublishLock.h"
#include "platform/StepPoints.h"
#include "core/sharing/ReplicaLag.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/File.h"

using safindex_internal::CaselessPath;
using safindex_internal::FindCaseless;
using safindex_internal::PathExists;

namespace {

constexpr char kTraceBuild[] = "SALIB.SaFindex.BuildRowFindex";
constexpr char kTraceBuildError[] = "SALIB_ERROR.SaFindex.BuildRowFindex";

// The builder's trace line of each word record (trace level 3).
class CFindexWriteTraceLines final : public CFindexWriteTrace {
 public:
  explicit CFindexWriteTraceLines(const CGlobalDefs& settings) : settings_(settings) {}
  void Record(int32_t /*rows_with_count*/) override {
    WriteTrace(settings_.TraceFlag3, kTraceBuild, "Writing to .fst file");
  }

 private:
  const CGlobalDefs& settings_;
};

bool IsCompanion(const std::string& name) {
  return AnsiUpper(name).find(kCompanionMark) != std::string::npos;
}

// A file-system failure of the replacement as the cause of error 43.
[[noreturn]] void ThrowRenameFailure(const std::string& what, const char* method) {
  const CSaFIndexException detail("%S", method, nullptr, what);
  throw CSaFIndexException(kErrRenameTimeout, method, &detail);
}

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

std::string CSaFIndex::Group() const {
  return settings_.Group.Text() ? settings_.Group.Text() : "";
}

std::string CSaFIndex::IndexesFolder() const {
  CStr folder;
  CSTDFUN::GetDataPath(settings_, folder, patFullPathIndexes);
  return folder.Text() ? folder.Text() : "";
}

void CSaFIndex::BeginWrite(const std::string& name) {
  CSTDFUN::CheckPlainName(name, "findex", "BeginWrite");
  const publish_lock::CItem item = publish_lock::FindexItem(Group(), name);
  started_ = publish_lock::Generation(item);
  started_findex_ = item.name;
  started_keys_ = deleted_keys::Begin<CSaFIndexException>(
      Group(), item.name, CaselessPath(IndexesFolder(), item.name + ".del"));
}

uint64_t CSaFIndex::StartedAt(const std::string& name) {
  const publish_lock::CItem item = publish_lock::FindexItem(Group(), name);
  if (started_ && started_findex_ == item.name) return *started_;
  return publish_lock::Generation(item);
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
  } catch (...) {
    CloseFiles();
    throw;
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
      replaced_keys_ = sort.TakeKeysRead();
    }
    BuildOrDiscard(header, *words, rebuild);
    return 0;
  });
}

int CSaFIndex::BuildRowFindex(CIndexHeader& header, CMFile& sorted, int rebuild) {
  return GuardMethod<CSaFIndexException, CSaFIndexUnknownException>("BuildRowFindex", [&] {
    CSortFileWords words(sorted, header.GetItemsDef(), static_cast<int16_t>(header.IndexType));
    replaced_keys_.clear();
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

  CFindexWriteTraceLines trace(settings_);
  CFindexWriter writer(*blocks_, *data_, descriptor, phrases,
                       &RaiseFindexFailure<CSaFIndexException>, kTraceBuildError, &trace);
  const CFindexCounts counts = any_word ? writer.Write(words, word) : writer.WriteEmpty();

  header.FindexDataType = kTableFindexDataType;
  header.BlockNum = counts.block_count;
  header.Count = counts.count;
  header.DistinctWords = counts.distinct;
  header.Version = settings_.VersionText.Text() ? settings_.VersionText.Text() : "";
  header.IntVersion = settings_.FormatWritten;
  const char* display = settings_.GetDisplayName();
  header.DBDisplayName = display ? display : "";
  WriteTrace(settings_.TraceFlag1, kTraceBuild,
             "End Status: BlockNum: %i, WordCount: %i, DistinctWords: %i, IntVersion: %i",
             header.BlockNum, header.Count, header.DistinctWords, header.IntVersion);
  header.WriteInfo(*blocks_);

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
    // The new files are flushed before the lock is taken, so that readers
    // wait for the renames alone, never for the flush of a large file.
    CloseFiles();
    step_points::Reach("SaFIndex.Publish");
    // One lock for every spelling of the name. A companion is published
    // under its findex's lock too (taken first, as readers take them): it
    // is replicated as a file of its findex, whose lock a send reads under.
    CLockManager owner_lock;
    CLockManager lock;
    lock.SetLockName(settings_.Group.Text(), AnsiUpper(findex).c_str(), kFindexFileLock, 0);
    try {
      if (const std::optional<std::string> owner = CompanionOwner(findex)) {
        owner_lock.SetLockName(settings_.Group.Text(), AnsiUpper(*owner).c_str(), kFindexFileLock,
                               0);
        owner_lock.LockAll();
      }
      lock.LockAll();
    } catch (const CException& caught) {
      if (caught.ErrorCodeExists(kErrLockTimeout)) {
        throw CSaFIndexException(kErrLockTimeout, "LockAndRename", &caught);
      }
      throw;
    }
    RenameIndex(findex.c_str(), rebuild);
    lock.ReleaseAll();
    owner_lock.ReleaseAll();
    return 0;
  });
}

int CSaFIndex::RenameIndex(const char* name, int rebuild) {
  try {
    Rename(name ? name : "", rebuild);
  } catch (const CSaFIndexException&) {
    throw;
  } catch (const CReplicaLagException&) {
    // A note that cannot be written is no wait: its own error says why.
    throw;
  } catch (const CException& caught) {
    // Refused at the publish's check (another writer published meanwhile,
    // or a lock it rests on was lost): no wait either, unless a lock's own
    // wait ran out.
    if (publish_lock::IsRefusal(caught) && !caught.ErrorCodeExists(kErrLockTimeout)) throw;
    CSaFIndexException failure(kErrRenameTimeout, "RenameIndex", &caught);
    // A failure other than a lock's time-out (a full disk while the publish
    // journal is written) is read first, so the message says what it was.
    if (!caught.ErrorCodeExists(kErrLockTimeout)) failure.ShowCauseFirst();
    throw failure;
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

  // The files this publish replaces or removes, noted before any of them
  // changes; the replica receives them once the statement's locks are given
  // back (a noted file found missing then is removed there).
  std::vector<std::string> changed = {sdx, fst};
  const bool drops_extras = rebuild != 0 && !IsCompanion(name);
  const std::string del_path = CaselessPath(folder, name + ".del");
  if (drops_extras) {
    // The .del as it stands after the publish (removed, or the keys
    // deleted during the build), even if a deletion makes it only now.
    changed.push_back(del_path);
    for (const std::string& path : Extras(folder, name)) {
      if (path != del_path) changed.push_back(path);
    }
  }
  if (IsCompanion(name)) changed.push_back(CaselessPath(folder, name + kReplacedKeysExtension));
  // A companion reaches the replica only as a file of its findex.
  replica_lag::Note({kSyncSetFindex, Group(), CompanionOwner(name).value_or(name)}, changed, {});

  // From the check to the last removal: the findex is still the one this
  // build began from, and the writer locks are still held.
  const bool began_here = started_ && started_findex_ == AnsiUpper(name);
  const publish_lock::CPublish publish(publish_lock::FindexItem(Group(), name),
                                       StartedAt(name), "build");
  // Keys deleted since the rebuild began stay deleted (invariant 10).
  std::vector<int32_t> kept;
  if (drops_extras && began_here) {
    kept = deleted_keys::KeptSince<CSaFIndexException>(started_keys_, publish, name, del_path,
                                                       "RenameIndex");
  }
  std::optional<deleted_keys::CScratchFile<CSaFIndexException>> kept_file;
  if (!kept.empty()) {
    kept_file.emplace(settings_, folder);
    deleted_keys::WriteKeys<CSaFIndexException>(kept_file->Path(), kept);
  }
  try {
    pair_replace::PublishPair(temp_blocks, temp_data, sdx, fst, publish);
  } catch (const std::system_error& failure) {
    ThrowRenameFailure(failure.what(), "RenameIndex");
  }
  pending_temps_.clear();
  started_ = publish.Generation();
  started_keys_ = {publish.DeletedKeysFound().value_or(0) + 1, kept};

  if (drops_extras) {
    for (const std::string& path : Extras(folder, name)) {
      if (!kept_file || path != del_path) CSTDFUN::SRemoveFile(path.c_str());
    }
  }
  if (kept_file) {
    const std::string temp = kept_file->Path();
    kept_file->Release();
    deleted_keys::Publish<CSaFIndexException>(temp, del_path, "RenameIndex");
  }
  if (IsCompanion(name)) PublishReplacedKeys(folder, name);
}

void CSaFIndex::PublishReplacedKeys(const std::string& folder, const std::string& name) {
  const std::string path = CaselessPath(folder, name + kReplacedKeysExtension);
  std::vector<int32_t> keys = std::move(replaced_keys_);
  replaced_keys_.clear();
  if (keys.empty()) {
    // A companion of new rows only: an older list of it no longer holds.
    if (FindCaseless(folder, name + kReplacedKeysExtension)) CSTDFUN::SRemoveFile(path.c_str());
    return;
  }
  deleted_keys::CScratchFile<CSaFIndexException> scratch(settings_, folder);
  deleted_keys::WriteKeys<CSaFIndexException>(scratch.Path(), keys);
  const std::string temp = scratch.Path();
  scratch.Release();
  deleted_keys::Publish<CSaFIndexException>(temp, path, "RenameIndex");
}

std::vector<std::string> CSaFIndex::Extras(const std::string& folder, const std::string& name) {
  std::vector<std::string> extras;
  auto add = [&](const std::optional<std::string>& path) {
    if (path) extras.push_back(*path);
  };
  add(FindCaseless(folder, name + ".del"));
  for (int number = 1;; ++number) {
    const std::string companion = CompanionName(name, number);
    const auto data = FindCaseless(folder, companion + ".fst");
    if (!data) break;
    add(data);
    add(FindCaseless(folder, companion + ".sdx"));
    add(FindCaseless(folder, companion + kReplacedKeysExtension));
  }
  return extras;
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
  RemoveOpen(false);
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
  RemoveOpen(true);
}

void CSaFIndex::RemoveOpen(bool whole) {
  const std::string name = name_;
  CloseFiles();
  const std::string folder = IndexesFolder();
  // One set under the writer lock and all reader counts of the findex and
  // of each companion it removes, as a publish replaces one: a reader finds
  // the findex whole or not at all, and a drop cut off by a kill is undone
  // by the next reader or writer (core/sharing/FindexSet.h).
  findex_set::CSetLocks locks(settings_, folder, name, 0);
  const uint64_t started = StartedAt(name);
  std::vector<std::string> removed;
  if (whole) removed = Extras(folder, name);
  for (const char* extension : {".fst", ".sdx"}) {
    if (const auto path = FindCaseless(folder, name + extension)) removed.push_back(*path);
  }
  std::vector<findex_set::CMove> moves;
  for (const std::string& path : removed) {
    const std::string file = std::filesystem::path(path).filename().string();
    locks.Member(file);
    moves.push_back({std::string(), file});
  }
  locks.LockReaders();
  // The replica removes them together, under the locks its readers take,
  // once the statement's locks are given back.
  replica_lag::Note({kSyncSetFindex, Group(), name}, {}, removed);
  {
    // The findex this drop found, and nothing another writer published
    // since, is what goes.
    const publish_lock::CPublish publish(publish_lock::FindexItem(Group(), name), started,
                                         whole ? "drop" : "removal");
    try {
      findex_set::Publish(folder, name, moves, publish);
    } catch (const std::system_error& failure) {
      throw CSaFIndexException("Findex %S could not be dropped: %S", "DropFindex", nullptr, name,
                               std::string(failure.what()));
    }
    started_ = publish.Generation();
  }
  locks.Release();
}
