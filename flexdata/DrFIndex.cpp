#include "flexdata/DrFIndex.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <exception>
#include <system_error>

#include "core/storage/Block.h"
#include "core/CaselessPath.h"
#include "core/wire/ECComClient.h"
#include "core/sharing/ReplicaLag.h"
#include "core/storage/FindexWriter.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/sharing/LockManager.h"
#include "core/sharing/FindexSet.h"
#include "core/sharing/PairReplace.h"
#include "core/sharing/PublishLock.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "core/storage/WordSource.h"
#include "errors/ErrorNumbers.h"
#include "flexdata/DrChunker.h"
#include "platform/CodePage.h"
#include "platform/File.h"

using caseless_path::CaselessPath;
using caseless_path::FindCaseless;
using caseless_path::PathExists;

namespace {

constexpr char kTraceBuild[] = "DRLIB.CDrFIndex.BuildRowFindex";
constexpr char kTraceBuildError[] = "DRLIB_ERROR.CDrFIndex.BuildRowFindex";
constexpr char kTraceFast[] = "DRLIB.CDrFIndex.WriteFastIndex";
// Tree levels below the root: level-1 nodes, level-2 nodes, leaves.
constexpr int kLeafLevel = 3;

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CDrFIndexException, CDrFIndexUnknownException>(method,
                                                                    std::forward<Body>(body));
}

std::string Text(const char* text) { return text ? text : ""; }

// The name of a file of folder as it is on disk (any case), or name.
std::string CaselessName(const std::string& folder, const std::string& name) {
  return CaselessPath(folder, name).substr(folder.size());
}

// A table name that can stand in SQL as it is: a letter or "_", then
// letters, digits or "_".
bool IsSqlName(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  if (std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// A file-system failure of a publish as the cause of error 43.
[[noreturn]] void ThrowRenameFailure(const std::string& what, const char* method) {
  const CDrFIndexException detail("%S", method, nullptr, what);
  throw CDrFIndexException(kErrRenameTimeout, method, &detail);
}

[[noreturn]] void ThrowDamaged(const std::string& path, const std::string& what,
                               const char* method) {
  const CDrFIndexException detail("Findex file %S is damaged: %S", method, nullptr, path, what);
  throw CDrFIndexException(kErrIndex, method, &detail);
}

// The trace lines of each word (trace level 3).
class CWordTraceLines final : public CFindexWriteTrace {
 public:
  explicit CWordTraceLines(const CGlobalDefs& settings) : flag_(settings.TraceFlag3) {}
  void Word(const CSortEntry& word, int32_t position) override {
    if (flag_ == 0) return;
    const CValue& key = word.Key();
    if (key.type == kValueWStr) {
      WriteTrace(flag_, kTraceBuild, "Inserting SVAL leaf. Word %S, ID: %i",
                 std::u16string(key.wval ? key.wval : u""), position);
    } else if (key.type == kValueStr) {
      WriteTrace(flag_, kTraceBuild, "Inserting SVAL leaf. Word %s, ID: %i",
                 std::string(key.sval ? key.sval : ""), position);
    } else {
      WriteTrace(flag_, kTraceBuild, "Inserting SVAL leaf. Word %i, ID: %i", key.ival, position);
    }
  }
  void Record(int32_t rows_with_count) override {
    WriteTrace(flag_, kTraceBuild, "Inserting keys. Key count (including count) %i",
               rows_with_count);
  }

 private:
  const int32_t flag_;
};

}  // namespace

CDrFIndex::CDrFIndex(CGlobalDefs* settings)
    : DataFile(std::make_unique<CMFile>()),
      BlockFile(std::make_unique<CBFile>()),
      IndexHeader(std::make_unique<CIndexHeader>()),
      Settings(settings) {}

CDrFIndex::~CDrFIndex() {
  try {
    CloseFiles();
  } catch (...) {
    // Destructors never throw; the file objects close themselves.
  }
}

std::string CDrFIndex::IndexesFolder() const {
  CStr folder;
  CSTDFUN::GetPath(*Settings, folder, patFullPathIndexes);
  return Text(folder.Text());
}

void CDrFIndex::CheckTableName(const std::string& table, const char* method) {
  CSTDFUN::CheckPlainName(table, "table", method);
  if (!IsSqlName(table)) {
    throw CDrFIndexException("Invalid table name %S", method, nullptr, table);
  }
}

int CDrFIndex::OpenIndex(const char* name, int mode) {
  return Guard("OpenIndex", [&] {
    OpenFiles(Text(name), mode);
    return 0;
  });
}

void CDrFIndex::OpenFiles(const std::string& name, int mode) {
  CSTDFUN::CheckPlainName(name, "findex", "OpenIndex");
  if (mode < kDrFindexCreate || mode > kDrFindexReadOnly) {
    throw CDrFIndexException("Invalid findex open mode %i", "OpenIndex", nullptr, mode);
  }
  CloseFiles();
  const std::string folder = IndexesFolder();
  const std::string block_path = CaselessPath(folder, name + ".sdx");
  const std::string data_path = CaselessPath(folder, name + ".fst");
  // Closes what a failed open reached, whatever it raised.
  const auto close_both = [&] {
    try {
      DataFile->CloseFile();
    } catch (...) {
      // The open's own failure is the one reported.
    }
    BlockFile->CloseFile();
  };
  try {
    DataFile->GetFile(data_path, mode);
    BlockFile->OpenFile(block_path, mode, kFindexBlockUnits);
    if (mode == kDrFindexOpenAlways || mode == kDrFindexReadOnly) {
      IndexHeader->ReadInfo(*BlockFile);
    }
  } catch (const CException& caught) {
    close_both();
    if (caught.ErrorCodeExists(kErrIndex)) {
      throw CDrFIndexException(kErrIndex, "OpenIndex", &caught);
    }
    if (dynamic_cast<const CHighStructuresException*>(&caught) != nullptr) {
      throw CDrFIndexException("Error reading index header", "OpenIndex", &caught);
    }
    throw CDrFIndexException(kErrFindexNotExist, "OpenIndex", &caught, name, data_path);
  } catch (...) {
    close_both();
    throw;
  }
  Name = CStr(name.c_str());
  BlockPath = CStr(block_path.c_str());
  DataPath = CStr(data_path.c_str());
  Open = 1;
}

int CDrFIndex::CloseFiles() {
  return Guard("CloseFiles", [&] {
    Name = CStr();
    BlockPath = CStr();
    DataPath = CStr();
    if (Open != 0) {
      Open = 0;
      // Both files are closed even when the first close fails.
      try {
        DataFile->CloseFile();
      } catch (...) {
        BlockFile->CloseFile();
        throw;
      }
      BlockFile->CloseFile();
    }
    return 0;
  });
}

int CDrFIndex::SingleIndexExists(const char* name) {
  return Guard("SingleIndexExists", [&] {
    const std::string part = Text(name);
    CSTDFUN::CheckPlainName(part, "findex", "SingleIndexExists");
    return FindCaseless(IndexesFolder(), part + ".sdx") ? 1 : 0;
  });
}

// ------------------------------------------------------------------ build

int CDrFIndex::BuildRowFindex(CIndexHeader& header, CMFile& sorted) {
  const CItemsDef descriptor = header.GetItemsDef();
  CSortFileWords words(sorted, descriptor, static_cast<int16_t>(header.IndexType));
  const int result = BuildRowFindex(header, static_cast<CWordSource&>(words));
  sorted.CloseFile();
  return result;
}

int CDrFIndex::BuildRowFindex(CIndexHeader& header, CWordSource& words) {
  return Guard("BuildRowFindex", [&] {
    try {
      Build(header, words);
    } catch (...) {
      try {
        CloseFiles();
      } catch (...) {
        // The build's own failure is the one reported.
      }
      throw;
    }
    return 0;
  });
}

void CDrFIndex::Build(CIndexHeader& header, CWordSource& words) {
  CSTDFUN::CheckPlainName(header.IndexName, "findex", "BuildRowFindex");
  if (header.IndexType < kValueInt || header.IndexType > kValueWStr) {
    throw CDrFIndexException("Unknown findex type %i", "BuildRowFindex", nullptr,
                             header.IndexType);
  }
  OpenFiles(header.IndexName, kDrFindexCreate);

  const CItemsDef descriptor = header.GetItemsDef();
  const int16_t key_type = static_cast<int16_t>(header.IndexType);
  CSortEntry word(&descriptor);
  word.Key().type = key_type;
  CWordTraceLines trace(*Settings);
  CFindexWriter writer(*BlockFile, *DataFile, descriptor, header.SupportPhrases != 0,
                       &RaiseFindexFailure<CDrFIndexException>, kTraceBuildError, &trace);
  const CFindexCounts counts = words.NextWord(word) ? writer.Write(words, word) : writer.WriteEmpty();

  header.FindexDataType = kFlexFindexDataType;
  header.KeyName = kFlexKeyName;
  header.BlockNum = counts.block_count;
  header.Count = counts.count;
  header.DistinctWords = counts.distinct;
  header.Version = Text(Settings->VersionText.Text());
  header.IntVersion = Settings->FormatWritten;
  if (header.HasConnectionString != 0) {
    header.DBConnectionString = Text(Settings->GetConnectionString());
  }
  header.DBDisplayName = Text(Settings->GetDisplayName());
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  CSTDFUN::SystemTimeToTimestamp(&local, &header.BuildTime);
  header.LastUpdateTime = header.BuildTime;
  WriteTrace(Settings->TraceFlag2, kTraceBuild,
             "End Status: BlockNum: %i, WordCount: %i, DistinctWords: %i", header.BlockNum,
             header.Count, header.DistinctWords);
  header.WriteInfo(*BlockFile);
  DataFile->MCommit();
  CloseFiles();
}

// ------------------------------------------------------------ word file

int CDrFIndex::WriteFastIndex(CMFile& word_file) {
  const bool wide = IndexHeader->IndexType == kValueWStr;
  return Guard(wide ? "WriteFarstIndexW" : "WriteFarstIndex", [&] {
    WriteWords(word_file, wide);
    return 0;
  });
}

void CDrFIndex::WriteWords(CMFile& word_file, bool wide) {
  const char* method = wide ? "WriteFarstIndexW" : "WriteFarstIndex";
  if (Open == 0) {
    throw CDrFIndexException(kErrFindexNotExist, method, nullptr, std::string(), std::string());
  }
  WriteTrace(Settings->TraceFlag2, kTraceFast, "Writing fast index");
  const std::string block_path = Text(BlockPath.Text());
  const std::string data_path = Text(DataPath.Text());
  const CItemsDef descriptor = IndexHeader->GetItemsDef();
  const int32_t row_size = descriptor.GetRowSize();
  const int32_t block_count = BlockFile->GetBlockCount();
  const int64_t data_size = DataFile->GetEndPosition(1);
  CSortEntry entry(&descriptor);
  entry.Key().type = static_cast<int16_t>(IndexHeader->IndexType);
  CItemsRow count_row(descriptor);
  count_row.AllocateRow();
  entry.Row()->AllocateRow();

  // The rows of the word of `entry` at data position `position`.
  auto write_record = [&](int32_t position) {
    if (position < 0 || int64_t{position} + row_size > data_size) {
      ThrowDamaged(data_path, "a word's position lies outside the data file", method);
    }
    DataFile->SeekAndFill(position);
    if (DataFile->ReadItemRow(count_row)) ThrowDamaged(data_path, "a record is cut short", method);
    const int32_t rows = count_row.GetItem(0);
    if (rows < 1 || int64_t{position} + int64_t{rows} * row_size > data_size) {
      ThrowDamaged(data_path, "a record's count does not fit the data file", method);
    }
    for (int32_t row = 1; row < rows; ++row) {
      if (DataFile->ReadItemRow(*entry.Row())) {
        ThrowDamaged(data_path, "a record is cut short", method);
      }
      word_file.WriteEntry(entry);
    }
    WriteTrace(Settings->TraceFlag3, kTraceFast, "Finished Writing %i words", rows - 1);
  };

  // Depth first from the root: the children of a node in order, the pairs
  // of a leaf in order. Children lie behind their node, ascending, so every
  // walk ends.
  auto visit = [&](auto&& self, int32_t number, int32_t parent, int level) -> void {
    if (number <= parent || number >= block_count) {
      ThrowDamaged(block_path, "a child block lies outside the tree", method);
    }
    CBlock block(kFindexBlockUnits);
    BlockFile->MoveToBlock(number);
    BlockFile->ReadBlock(block);
    if (block.IsEnd()) return;  // an empty end block
    if (level == kLeafLevel) {
      while (!block.IsEnd()) {
        block.ReadRow(entry);
        write_record(block.ReadInt());
      }
      return;
    }
    int32_t last = number;
    int32_t child = block.ReadInt();
    for (;;) {
      if (child <= last) ThrowDamaged(block_path, "child blocks out of order", method);
      self(self, child, number, level + 1);
      last = child;
      if (block.IsEnd()) break;
      block.ReadRow(entry);  // the separator key, not needed here
      child = block.ReadInt();
    }
  };
  if (block_count > 1) visit(visit, 1, 0, 0);
  word_file.MCommit();
  WriteTrace(Settings->TraceFlag2, kTraceFast, "Writing fast index OK");
}

// ------------------------------------------------------------- publish

CDrFIndex::CHeld CDrFIndex::SessionHeld(const CLockManager& lock) const {
  CHeld held;
  for (const CLockManager* session : session_locks_) {
    if (session == nullptr || std::strcmp(session->GetLockName(), lock.GetLockName()) != 0) {
      continue;
    }
    held.writer = held.writer || session->GetWriterFlag() != 0;
    held.readers = held.readers || session->GetReaderCount() == kReaderCounts;
  }
  return held;
}

void CDrFIndex::NameLock(CLockManager& lock, const std::string& name) const {
  lock.SetLockName(Settings->Group.Text(), AnsiUpper(name).c_str(), kFindexFileLock, 0);
}

void CDrFIndex::LockForPublish(CLockManager& lock, const std::string& name) const {
  NameLock(lock, name);
  const CHeld held = SessionHeld(lock);
  if (!held.writer) lock.LockWriter();
  if (!held.readers) lock.LockAllReaders();
}

uint64_t CDrFIndex::StartedAt(const CLockManager& part_lock, const std::string& part) const {
  if (session_started_ && SessionHeld(part_lock).writer) return *session_started_;
  return publish_lock::Generation(publish_lock::FindexItem(Text(Settings->Group.Text()), part));
}

int CDrFIndex::RenameIndex(const char* base_name, const char* temp_name, const char* part_name) {
  return Guard("RenameIndex", [&] {
    PublishSet(Text(base_name), Text(temp_name), Text(part_name), 0, true);
    return 0;
  });
}

int CDrFIndex::RenameUpdate(const char* base_name, const char* temp_name, const char* part_name,
                            int32_t first_companion) {
  return Guard("RenameIndex", [&] {
    if (first_companion < 0) {
      throw CDrFIndexException("Invalid companion number %i", "RenameIndex", nullptr,
                               first_companion);
    }
    PublishSet(Text(base_name), Text(temp_name), Text(part_name), first_companion, false);
    return 0;
  });
}

std::vector<std::string> CDrFIndex::PartAndCompanions(const std::string& name) const {
  const std::string folder = IndexesFolder();
  std::vector<std::string> parts;
  if (!FindCaseless(folder, name + ".sdx")) return parts;
  parts.push_back(name);
  for (int number = 1;; ++number) {
    const std::string companion = CompanionName(name, number);
    if (!FindCaseless(folder, companion + ".sdx")) break;
    parts.push_back(companion);
  }
  return parts;
}

CDrFIndex::CPartChunks CDrFIndex::ReadChunks(const std::string& name) {
  CDrFIndex part(Settings);
  part.OpenFiles(name, kDrFindexReadOnly);
  CPartChunks chunks{name, part.Header().Extra1, part.Header().Extra2};
  part.CloseFiles();
  return chunks;
}

void CDrFIndex::PublishSet(const std::string& base, const std::string& temp,
                           const std::string& part, int32_t first, bool whole) {
  CheckTableName(base, "RenameIndex");
  CSTDFUN::CheckPlainName(temp, "findex", "RenameIndex");
  CSTDFUN::CheckPlainName(part, "findex", "RenameIndex");
  const std::string folder = IndexesFolder();
  const std::vector<std::string> fresh = PartAndCompanions(temp);
  if (fresh.empty()) {
    throw CDrFIndexException(kErrFindexNotExist, "RenameIndex", nullptr, temp,
                             folder + temp + ".fst");
  }
  // Invariant 4: the part's writer lock from the first read of the old
  // part to the return of its chunks; its reader counts (and those of
  // every companion) only while the set's names change, so that readers
  // wait for the renames alone.
  CLockManager part_lock;
  NameLock(part_lock, part);
  const CHeld held = SessionHeld(part_lock);
  if (!held.writer) part_lock.LockWriter();
  // Invariant 4a: the part this writer began from is the one it replaces.
  const uint64_t started = StartedAt(part_lock, part);
  // Invariant 1: the new files reach the disk before readers are shut
  // out, so that the renames' own flushes find little left to write.
  try {
    for (const std::string& name : fresh) {
      for (const char* extension : {".sdx", ".fst"}) SyncFile(folder + name + extension);
    }
  } catch (const std::system_error& failure) {
    ThrowRenameFailure(failure.what(), "RenameIndex");
  }
  // A publish cut off before is undone under all counts; none is begun
  // while this writer holds the lock.
  if (findex_set::Leftover(folder, part) || !PairAsides(part).empty()) {
    if (!held.readers) part_lock.LockAllReaders();
    RecoverLocked(part, "RenameIndex");
    if (!held.readers) part_lock.ReleaseReaders();
  }
  std::vector<CPartChunks> built;
  for (const std::string& name : fresh) built.push_back(ReadChunks(name));

  // The set: the new pieces over the part's companions from `first` on; a
  // created or rebuilt part also loses the old companions beyond them and
  // its deleted keys. Every file the set replaces is under its writer lock
  // before its old header is read; the headers stay as read until the
  // renames.
  const size_t members =
      whole ? std::max(fresh.size(), PartAndCompanions(part).size()) : fresh.size();
  std::vector<std::unique_ptr<CLockManager>> companion_locks;
  std::vector<CPartChunks> replaced;
  std::vector<findex_set::CMove> moves;
  for (size_t index = 0; index < members; ++index) {
    const std::string target = CompanionName(part, first + static_cast<int32_t>(index));
    if (target != part) {
      companion_locks.push_back(std::make_unique<CLockManager>());
      NameLock(*companion_locks.back(), target);
      if (!SessionHeld(*companion_locks.back()).writer) companion_locks.back()->LockWriter();
    }
    if (FindCaseless(folder, target + ".sdx")) replaced.push_back(ReadChunks(target));
    for (const char* extension : {".sdx", ".fst"}) {
      moves.push_back({index < fresh.size() ? CaselessPath(folder, fresh[index] + extension)
                                            : std::string(),
                       CaselessName(folder, target + extension)});
    }
  }
  if (whole) moves.push_back({std::string(), CaselessName(folder, part + ".del")});
  // The chunks that no new piece goes on in (an update continues its part
  // in the part's own chunk) are freed after the renames; until they are
  // returned they stay held, so a tidy never takes them while no header
  // names them.
  std::vector<CPartChunks> old;
  for (const CPartChunks& chunks : replaced) {
    const bool kept = std::any_of(built.begin(), built.end(), [&](const CPartChunks& piece) {
      return piece.chunk == chunks.chunk && piece.chunk_count == chunks.chunk_count;
    });
    if (!kept) old.push_back(chunks);
  }
  HoldChunks(base, old);
  // The replica gets the set as one once the session has given back its
  // locks (core/sharing/ReplicaLag.h): its note is written now and put in place
  // under the reader counts, just before the renames.
  std::vector<std::string> published;
  std::vector<std::string> removed;
  for (const findex_set::CMove& move : moves) {
    (move.from.empty() ? removed : published).push_back(folder + move.name);
  }
  try {
    replica_lag::CNoteAhead note(
        {kSyncSetFindex, Settings->Group.Text() ? Settings->Group.Text() : "", part}, published,
        removed);
    // The part's counts first, then each companion's, as readers take them.
    if (!held.readers) part_lock.LockAllReaders();
    for (const std::unique_ptr<CLockManager>& lock : companion_locks) {
      if (!SessionHeld(*lock).readers) lock->LockAllReaders();
    }
    // From the check to the last rename; the session's writer locks are
    // confirmed as well: another thread of the session may have taken them.
    const publish_lock::CPublish publish(
        publish_lock::FindexItem(Text(Settings->Group.Text()), part), started, "build",
        session_locks_);
    // Keys deleted since the session began stay deleted: the new part's
    // .del lists them instead of going.
    std::optional<deleted_keys::CScratchFile<CDrFIndexException>> kept_file;
    if (whole && session_keys_) {
      const std::vector<int32_t> kept = deleted_keys::KeptSince<CDrFIndexException>(
          *session_keys_, publish, part, folder + moves.back().name, "RenameIndex");
      if (!kept.empty()) {
        kept_file.emplace(*Settings, folder);
        deleted_keys::WriteKeys<CDrFIndexException>(kept_file->Path(), kept);
        SyncFile(kept_file->Path());
        moves.back().from = kept_file->Path();
      }
    }
    note.Place();
    findex_set::Publish(folder, part, moves, publish);
    if (kept_file) kept_file->Release();
    note.Settle();
  } catch (const std::system_error& failure) {
    ReleaseHolds(base, old);
    ThrowRenameFailure(failure.what(), "RenameIndex");
  } catch (const CReplicaLagException&) {
    // A note that cannot be written is no wait: its own error says why.
    ReleaseHolds(base, old);
    throw;
  } catch (const CException& caught) {
    ReleaseHolds(base, old);
    // Refused at the publish's check (another writer published the part
    // since, or a lock it rests on was lost): no wait either, unless a
    // lock's own wait ran out.
    if (publish_lock::IsRefusal(caught) && !caught.ErrorCodeExists(kErrLockTimeout)) throw;
    CDrFIndexException failure(kErrRenameTimeout, "RenameIndex", &caught);
    // A failure other than a lock's time-out (a note or journal that could
    // not be written) is read first, so the message says what it was.
    if (!caught.ErrorCodeExists(kErrLockTimeout)) failure.ShowCauseFirst();
    throw failure;
  }
  // Readers go on once the renames are done; a lock that cannot be given
  // back (a lost lock) fails the close, after the rest of its work.
  std::exception_ptr give_back;
  const auto give = [&](CLockManager& lock, bool readers_only) {
    try {
      if (readers_only) {
        lock.ReleaseReaders();
      } else {
        lock.ReleaseAll();
      }
    } catch (...) {
      if (!give_back) give_back = std::current_exception();
    }
  };
  for (auto lock = companion_locks.rbegin(); lock != companion_locks.rend(); ++lock) {
    give(**lock, false);
  }
  companion_locks.clear();
  give(part_lock, true);
  step_points::Reach("DrFIndex.Published");
  if (!old.empty()) {
    CVadudDatabase database(Settings);
    database.Connect();
    DeleteRows(old, base, database, "RenameIndex");
    step_points::Reach("DrFIndex.OldRowsDeleted");
  }
  // The new pieces' headers name their chunks now: they need no hold.
  {
    CDrChunker chunker(base.c_str(), Settings);
    for (const CPartChunks& chunks : old) {
      if (chunks.chunk_count > 0) chunker.DeleteChunk(chunks.chunk_count, chunks.chunk);
      chunker.Release({chunks.chunk_count, chunks.chunk});
    }
    for (const CPartChunks& chunks : built) chunker.Release({chunks.chunk_count, chunks.chunk});
    chunker.GiveBack();
  }
  give(part_lock, false);
  if (give_back) std::rethrow_exception(give_back);
}

std::vector<std::string> CDrFIndex::PairAsides(const std::string& part) const {
  const std::string folder = IndexesFolder();
  std::vector<std::string> members;
  for (int32_t number = 0;; ++number) {
    const std::string member = CompanionName(part, number);
    const std::string sdx = CaselessPath(folder, member + ".sdx");
    // A publish under way or cut off, or the stale second name of the
    // records that an end cut off left.
    const bool aside = pair_replace::Pending(sdx) ||
                       PathExists(pair_replace::AsideOf(CaselessPath(folder, member + ".fst")));
    if (aside) members.push_back(member);
    if (!aside && !PathExists(sdx)) return members;
  }
}

void CDrFIndex::RecoverLocked(const std::string& part, const char* method) {
  const std::string folder = IndexesFolder();
  try {
    findex_set::Recover(*Settings, folder, part);
  } catch (const CException& caught) {
    throw CDrFIndexException(kErrIndex, method, &caught);
  }
  // Then a pair publish of the part or of one of its companions, each
  // under that file's own locks, as a reader undoes it.
  for (const std::string& member : PairAsides(part)) {
    CLockManager lock;
    if (member != part) LockForPublish(lock, member);
    pair_replace::Recover(Text(Settings->Group.Text()), CaselessPath(folder, member + ".sdx"),
                          CaselessPath(folder, member + ".fst"));
  }
}

int CDrFIndex::RecoverPart(const char* name) {
  return Guard("RecoverPart", [&] {
    const std::string part = Text(name);
    CSTDFUN::CheckPlainName(part, "findex", "RecoverPart");
    if (!findex_set::Leftover(IndexesFolder(), part) && PairAsides(part).empty()) return 0;
    CLockManager lock;
    LockForPublish(lock, part);
    RecoverLocked(part, "RecoverPart");
    return 1;
  });
}

void CDrFIndex::HoldChunks(const std::string& base, const std::vector<CPartChunks>& parts) {
  if (parts.empty()) return;
  CDrChunker chunker(base.c_str(), Settings);
  for (const CPartChunks& chunks : parts) {
    if (chunks.chunk_count > 0) chunker.Hold({chunks.chunk_count, chunks.chunk});
  }
}

void CDrFIndex::ReleaseHolds(const std::string& base,
                             const std::vector<CPartChunks>& parts) noexcept {
  if (parts.empty()) return;
  try {
    CDrChunker chunker(base.c_str(), Settings);
    for (const CPartChunks& chunks : parts) chunker.Release({chunks.chunk_count, chunks.chunk});
  } catch (...) {
    // A hold left behind keeps its chunks until this process ends.
  }
}

// ----------------------------------------------------------------- drop

void CDrFIndex::DeleteRows(const std::vector<CPartChunks>& parts, const std::string& table,
                           CVadudDatabase& database, const char* method) {
  CheckTableName(table, method);
  for (const CPartChunks& part : parts) {
    const std::string sql = "DELETE FROM " + table +
                            " WHERE repository_chunk_id = " + std::to_string(part.chunk);
    int16_t columns = 0;
    database.ExecuteSql(sql.c_str(), columns);
  }
}

void CDrFIndex::DeleteRowsAbove(CVadudDatabase& database, const std::string& table,
                                int32_t chunk, int32_t last_key, const char* method) {
  CheckTableName(table, method);
  const std::string sql = "DELETE FROM " + table + " WHERE repository_chunk_id = " +
                          std::to_string(chunk) + " AND " + kFlexKeyName + " > " +
                          std::to_string(last_key);
  int16_t columns = 0;
  database.ExecuteSql(sql.c_str(), columns);
}

void CDrFIndex::ReturnChunks(const std::string& base, const std::vector<CPartChunks>& parts) {
  CDrChunker chunker(base.c_str(), Settings);
  for (const CPartChunks& part : parts) {
    if (part.chunk_count > 0) chunker.DeleteChunk(part.chunk_count, part.chunk);
    chunker.Release({part.chunk_count, part.chunk});
  }
}

void CDrFIndex::Drop(const std::vector<std::string>& parts, const std::string& table,
                     CVadudDatabase* database, int rows, bool whole, const char* method) {
  if (rows != 0 && database == nullptr) {
    throw CDrFIndexException("No database to delete the rows from", method, nullptr);
  }
  const std::string folder = IndexesFolder();
  std::vector<std::string> removed;
  for (const std::string& name : parts) {
    for (const char* extension : {".fst", ".sdx"}) {
      if (auto path = FindCaseless(folder, name + extension)) removed.push_back(*path);
    }
  }
  if (whole) {
    if (auto path = FindCaseless(folder, parts.front() + ".del")) removed.push_back(*path);
  }
  std::vector<CPartChunks> chunks;
  if (rows != 0) {
    for (const std::string& name : parts) chunks.push_back(ReadChunks(name));
    // Held from before the rows go until they are returned; a drop that
    // does not happen gives them back.
    HoldChunks(table, chunks);
  }
  // A temporary part never reached a replica. A published one is removed
  // there as one set, under the locks its readers take, once the caller
  // has given back its locks (core/sharing/ReplicaLag.h): noted under the part's
  // writer lock and reader counts, before its files go.
  CLockManager part_lock;
  std::optional<publish_lock::CPublish> publish;
  try {
    if (!removed.empty() && !CSTDFUN::IsTemporaryName(parts.front())) {
      LockForPublish(part_lock, parts.front());
      const uint64_t started = StartedAt(part_lock, parts.front());
      replica_lag::Note(
          {kSyncSetFindex, Settings->Group.Text() ? Settings->Group.Text() : "", parts.front()},
          {}, removed);
      // The part this drop found, and nothing another writer published
      // since, is what goes: checked before any row or file goes.
      publish.emplace(publish_lock::FindexItem(Text(Settings->Group.Text()), parts.front()),
                      started, "drop", session_locks_);
    }
    // A failed DELETE stops the drop before any file goes.
    if (rows != 0) DeleteRows(chunks, table, *database, method);
  } catch (...) {
    ReleaseHolds(table, chunks);
    throw;
  }
  for (const std::string& path : removed) CSTDFUN::SRemoveFile(path.c_str());
  publish.reset();
  part_lock.ReleaseAll();
  if (rows != 0) ReturnChunks(table, chunks);
}

int CDrFIndex::DropSingleIndex(const char* name, const char* table, CVadudDatabase* database,
                               int rows) {
  return Guard("DropSingleIndex", [&] {
    const std::string part = Text(name);
    CSTDFUN::CheckPlainName(part, "findex", "DropSingleIndex");
    Drop({part}, Text(table), database, rows, false, "DropSingleIndex");
    return 0;
  });
}

int CDrFIndex::DropIndex(const char* name, const char* table, CVadudDatabase* database,
                         int rows) {
  return Guard("DropIndex", [&] {
    const std::string part = Text(name);
    CSTDFUN::CheckPlainName(part, "findex", "DropIndex");
    const std::vector<std::string> parts = PartAndCompanions(part);
    if (parts.empty()) return 0;
    Drop(parts, Text(table), database, rows, true, "DropIndex");
    return 0;
  });
}
