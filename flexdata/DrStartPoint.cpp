#include "flexdata/DrStartPoint.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/sharing/ReplicaLag.h"
#include "core/storage/FindexWriter.h"
#include "core/Guard.h"
#include "core/sharing/PublishLock.h"
#include "core/sharing/ReplicaRecord.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "errors/ErrorNumbers.h"
#include "flexdata/DrChunker.h"
#include "flexdata/DrDelete.h"
#include "flexdata/DrFIndex.h"
#include "flexdata/DrSort.h"
#include "flexdata/DrTidy.h"
#include "platform/CodePage.h"
#include "platform/Interrupt.h"
#include "platform/Registry.h"

namespace {

constexpr char kTraceBanner[] = "DRLIB.DrStartPoint.DrStartPoint";
constexpr char kTraceOpen[] = "DRLIB.DrStartPoint.OpenFindex";
constexpr char kTraceConnect[] = "DRLIB.DrStartPoint.ConnectToDatabase";

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  return GuardMethod<CDrStartPointException, CDrStartPointUnknownException>(
      method, std::forward<Body>(body));
}

std::string Text(const char* text) { return text ? text : ""; }

std::string PartNameOf(const std::string& index, int32_t collector_id, int32_t index_add_id) {
  std::string name = index;
  if (collector_id != -1) name += "_R_" + std::to_string(collector_id);
  if (index_add_id != -1) name = CompanionName(name, index_add_id);
  return name;
}

void Banner(const CGlobalDefs& settings, const char* middle) {
  WriteTrace(settings.TraceFlag1, kTraceBanner, "");
  WriteTrace(settings.TraceFlag1, kTraceBanner, "************************************");
  WriteTrace(settings.TraceFlag1, kTraceBanner, middle);
  WriteTrace(settings.TraceFlag1, kTraceBanner, "************************************");
}

}  // namespace

CDrStartPoint::CDrStartPoint() : run_size_(CDrSort::kRunSize) {
  Banner(settings_, "**Starting New DRLIB Trace Session**");
}

CDrStartPoint::~CDrStartPoint() {
  // A local object's end closes its open part with rename, as callers of
  // the in-process object rely on; a remote session that ends abandons it
  // first (AbandonFindex).
  if (open_ != 0) {
    try {
      CloseFindex(1);
    } catch (...) {
      // CloseFindex has ended the part and traced its failure.
    }
  }
  Banner(settings_, "**Ending DRLIB Trace Session********");
}

void CDrStartPoint::RefuseIfOpen(const char* method) const {
  if (open_ != 0) {
    throw CDrStartPointException("An index is already open; close it first", method, nullptr);
  }
}

void CDrStartPoint::Abandon() noexcept {
  // Abandoning a part whose client has gone removes it whole.
  const CThreadStopHeldOff clean_up;
  // The sorter returns the chunks it reserved for rows never committed.
  sorter_.reset();
  pending_.clear();
  has_pending_ = false;
  open_ = 0;
  if (!temporary_name_.empty()) DropTemporaryParts();
  try {
    writer_lock_.ReleaseWriter();
  } catch (...) {
  }
}

void CDrStartPoint::DropTemporaryParts() noexcept {
  CStr folder;
  try {
    CSTDFUN::GetPath(settings_, folder, patFullPathIndexes);
    CDrFIndex files(&settings_);
    std::unique_ptr<CVadudDatabase> database;
    const auto connected = [&]() -> CVadudDatabase* {
      if (!database) {
        database = std::make_unique<CVadudDatabase>(&settings_);
        database->Connect();
      }
      return database.get();
    };
    for (int number = 0;; ++number) {
      const std::string name = CompanionName(temporary_name_, number);
      const std::string blocks = Text(folder.Text()) + name + ".sdx";
      if (!std::filesystem::exists(blocks)) break;
      // A piece that a roll-over built has a header, committed rows and
      // chunks; the name reserved for the piece being written has neither,
      // and an update's first piece goes on in the chunk of a published
      // part, whose rows stay.
      bool built = false;
      try {
        files.OpenIndex(name.c_str(), kDrFindexReadOnly);
        files.CloseFiles();
        built = true;
      } catch (const CException&) {
      }
      if (built && !(number == 0 && continued_)) {
        files.DropSingleIndex(name.c_str(), base_name_.c_str(), connected(), 1);
      } else {
        files.DropSingleIndex(name.c_str(), nullptr, nullptr, 0);
      }
    }
    if (continued_) {
      // The rows an update committed above the continued part's last key:
      // the part's header on disk says which are its own, whether the
      // publish happened or not.
      const std::string part = CompanionName(part_name_, first_companion_);
      files.OpenIndex(part.c_str(), kDrFindexReadOnly);
      const int32_t last_key = files.Header().SortMax;
      files.CloseFiles();
      CDrFIndex::DeleteRowsAbove(*connected(), base_name_, continued_->start, last_key,
                                 "AbandonFindex");
      CDrChunker(base_name_.c_str(), &settings_).Release(*continued_);
      continued_.reset();
    }
  } catch (...) {
    // What stays is left to the tidy of a later operation on the index
    // (a hold stays until this process ends).
    WriteTrace(1, kTraceOpen, "Error removing the temporary parts of %s", temporary_name_);
  }
}

void CDrStartPoint::PrepareIndex(const std::string& part, const char* method) {
  CDrFIndex files(&settings_);
  files.SetSessionLocks({&writer_lock_}, writer_started_);
  files.RecoverPart(part.c_str());
  RefuseTableFindex(part, method);
  CDrChunker chunker(base_name_.c_str(), &settings_);
  CDrTidy(&settings_, base_name_).Run(chunker);
  chunker.GiveBack();
}

int CDrStartPoint::AbandonFindex() {
  return Guard("AbandonFindex", [&] {
    if (open_ != 0) {
      Abandon();
      ReplicateQuietly();
    }
    return 0;
  });
}

void CDrStartPoint::ReplicateQuietly() noexcept {
  try {
    replica_lag::Replicate();
  } catch (...) {
    // The notes stay; the next operation sends them and reports the lag.
  }
}

void CDrStartPoint::TakeWriterLock() {
  if (writer_lock_.GetWriterFlag() != 0) return;
  writer_lock_.SetLockName(settings_.Group.Text(), AnsiUpper(part_name_).c_str(), kFindexFileLock,
                           0);
  writer_lock_.LockWriter();
  // The part as the session finds it now is what its close replaces.
  try {
    writer_started_ = publish_lock::Generation(
        publish_lock::FindexItem(Text(settings_.Group.Text()), part_name_));
  } catch (...) {
    writer_lock_.ReleaseWriter();
    throw;
  }
}

void CDrStartPoint::RefuseReplica(const std::string& index, const std::string& part,
                                  const char* method) const {
  for (const std::string& name : {index, part}) {
    replica_record::RefuseLocalChange(settings_, replica_record::Kind::kFindex, name, method);
  }
}

void CDrStartPoint::RefuseTableFindex(const std::string& part, const char* method) {
  CDrFIndex files(&settings_);
  if (files.SingleIndexExists(part.c_str()) == 0) return;
  files.OpenIndex(part.c_str(), kDrFindexReadOnly);
  const bool from_table = files.Header().FindexDataType == kTableFindexDataType;
  files.CloseFiles();
  if (from_table) {
    throw CDrStartPointException(
        "%S is a findex built from a table, not flex data: texts cannot be handed in to it "
        "(give the flex-data index another name, or drop that findex first)",
        method, nullptr, AnsiUpper(part));
  }
}

void CDrStartPoint::BeginCreate(const std::string& index, int32_t collector_id,
                                int32_t index_add_id, const char* method) {
  RefuseIfOpen(method);
  CDrFIndex::CheckTableName(index, method);
  part_name_ = PartNameOf(index, collector_id, index_add_id);
  CSTDFUN::CheckPlainName(part_name_, "findex", method);
  RefuseReplica(index, part_name_, method);
  base_name_ = index;
  collector_id_ = collector_id;
  index_add_id_ = index_add_id;
  mode_ = 1;
  temporary_name_.clear();
  continued_.reset();
  PrepareIndex(part_name_, method);
  // The part's deleted keys before any text is handed in: the close keeps
  // those deleted from here on.
  CStr folder;
  CSTDFUN::GetDataPath(settings_, folder, patFullPathIndexes);
  begun_keys_ = deleted_keys::Begin<CDrStartPointException>(
      Text(settings_.Group.Text()), part_name_,
      caseless_path::CaselessPath(Text(folder.Text()), part_name_ + ".del"));
}

void CDrStartPoint::OpenCreated(const std::function<void(CDrSort&)>& open_sort) {
  auto sorter = std::make_unique<CDrSort>(&settings_, run_size_);
  CStr temp;
  CStr folder;
  CSTDFUN::GetPath(settings_, folder, patFullPathIndexes);
  CSTDFUN::SLGetTempFileName(settings_, temp, Text(folder.Text()), ".sdx");
  temporary_name_ = Text(temp.Text());
  try {
    open_sort(*sorter);
  } catch (...) {
    CSTDFUN::SRemoveFile((Text(folder.Text()) + temporary_name_ + ".sdx").c_str());
    throw;
  }
  sorter_ = std::move(sorter);
  texts_ = 0;
  open_ = 1;
}

int CDrStartPoint::OpenFindex(const char* IndexName, int32_t CollectorId, int32_t SupportScore,
                              int32_t SupportPhrases, int32_t UseStemming, int32_t UseUnicode,
                              const char16_t* Separators, int32_t UseDefaultSeparators,
                              int32_t SaveConnection, int32_t ChunkCount,
                              int32_t InitialChunkCount, int32_t IndexAddId) {
  return Guard("OpenFindex", [&] {
    BeginCreate(Text(IndexName), CollectorId, IndexAddId, "OpenFindex");
    if (InitialChunkCount < 1) {
      throw CDrStartPointException("InitialChunkCount must be at least 1", "OpenFindex", nullptr);
    }
    const auto flag = [](int32_t value) { return value < 0 ? -value : value; };
    WriteTrace(settings_.TraceFlag1, kTraceOpen,
               "Index: %s, SupportScore: %i, SupportPhrases: %i, UseStemming: %i, UseUnicode: "
               "%i, Separators: %S, ChunkCount: %i, CollectorId: %i, IndexAddId: %i",
               part_name_, flag(SupportScore), flag(SupportPhrases), flag(UseStemming),
               flag(UseUnicode), std::u16string(Separators ? Separators : u""), ChunkCount,
               CollectorId, IndexAddId);
    OpenCreated([&](CDrSort& sorter) {
      sorter.OpenSort(base_name_.c_str(), temporary_name_.c_str(), CollectorId,
                      flag(SupportScore), flag(SupportPhrases), flag(UseStemming),
                      flag(UseUnicode), Separators ? Separators : u"", UseDefaultSeparators,
                      SaveConnection, ChunkCount, InitialChunkCount, IndexAddId);
    });
    return 0;
  });
}

int CDrStartPoint::OpenFindexForRebuild(const char* IndexName, int32_t CollectorId,
                                        int32_t IndexAddId) {
  return Guard("OpenFindexForRebuild", [&] {
    BeginCreate(Text(IndexName), CollectorId, IndexAddId, "OpenFindexForRebuild");
    CIndexHeader header;
    {
      CDrFIndex part(&settings_);
      part.OpenIndex(part_name_.c_str(), kDrFindexReadOnly);
      header = part.Header();
      part.CloseFiles();
    }
    // A UTF-16 part stays UTF-16; the separators are taken as stored.
    OpenCreated([&](CDrSort& sorter) {
      sorter.OpenSort(base_name_.c_str(), temporary_name_.c_str(), CollectorId,
                      header.SupportWeight, header.SupportPhrases, header.SupportStemming,
                      header.IndexType == kValueWStr ? 1 : 0, header.Separators.c_str(), 0,
                      header.HasConnectionString, header.Extra3,
                      header.Extra2 < 1 ? 1 : header.Extra2, IndexAddId);
    });
    return 0;
  });
}

int CDrStartPoint::OpenFindexForUpdate(const char* IndexName, int32_t CollectorId) {
  return Guard("OpenFindexForUpdate", [&] {
    RefuseIfOpen("OpenFindexForUpdate");
    const std::string index = Text(IndexName);
    CDrFIndex::CheckTableName(index, "OpenFindexForUpdate");
    part_name_ = PartNameOf(index, CollectorId, -1);
    RefuseReplica(index, part_name_, "OpenFindexForUpdate");
    temporary_name_.clear();
    continued_.reset();
    base_name_ = index;
    collector_id_ = CollectorId;
    index_add_id_ = -1;
    mode_ = 0;
    try {
      TakeWriterLock();
      PrepareIndex(part_name_, "OpenFindexForUpdate");
      // The pieces are built under a temporary name of their own and
      // published together by the close: the first continues the part (or
      // its last companion that is not full), a roll-over the next
      // companion of the temporary name.
      OpenCreated([&](CDrSort& sorter) {
        sorter.SetOutputName(temporary_name_);
        sorter.OpenSort(base_name_.c_str(), part_name_.c_str(), collector_id_);
        first_companion_ = sorter.AddId();
        if (sorter.ContinuesPart()) {
          // Rows go above the part's last key before its new header names
          // them: held, so that the next operation's tidy removes them if
          // this process dies first.
          const CChunkRange range{sorter.Header().Extra2, sorter.Header().Extra1};
          CDrChunker(base_name_.c_str(), &settings_).Hold(range);
          continued_ = range;
        }
      });
    } catch (...) {
      Abandon();
      throw;
    }
    return 0;
  });
}

void CDrStartPoint::OpenFindexForUpdate() {
  TakeWriterLock();
  auto sorter = std::make_unique<CDrSort>(&settings_, run_size_);
  sorter->OpenSort(base_name_.c_str(), temporary_name_.c_str(), collector_id_);
  sorter_ = std::move(sorter);
  open_ = 1;
}

int CDrStartPoint::InsertIntoBufferW(const char16_t* Text) {
  return Guard("InsertIntoBufferW", [&] {
    if (open_ == 0) throw CDrStartPointException("Index not open", "InsertIntoBufferW", nullptr);
    const std::u16string_view text = Text != nullptr ? Text : u"";
    // Refused whole: the text buffered so far stays.
    const int64_t most = RegistryReadPositive(kSettingFlexMaxBufferBytes, kDefaultFlexMaxBufferBytes);
    const int64_t bytes = static_cast<int64_t>((pending_.size() + text.size()) * sizeof(char16_t));
    if (bytes > most) {
      throw CDrStartPointException(kErrLimit, "InsertIntoBufferW", nullptr,
                                   "The text buffered for the next row",
                                   std::to_string(most) + " bytes", kSettingFlexMaxBufferBytes);
    }
    pending_ += text;
    has_pending_ = true;
    return 0;
  });
}

int CDrStartPoint::InsertIntoFindexW(const char16_t* SQLPart, const char16_t* Text) {
  return Guard("InsertIntoFindexW", [&] {
    if (open_ == 0) throw CDrStartPointException("Index not open", "InsertIntoFindexW", nullptr);
    const int32_t text_no = ++texts_;
    // A refused row changes nothing: the part stays open.
    CDrSort::CheckSqlPart(SQLPart != nullptr ? SQLPart : u"");
    try {
      std::u16string row = has_pending_ ? pending_ : std::u16string();
      row += Text != nullptr ? Text : u"";
      const CIndexHeader& header = sorter_->Header();
      if (int64_t{header.KeyCount} >= int64_t{header.Extra2} * 10000) {
        ClosePiece();
        OpenFindexForUpdate();
      }
      sorter_->WriteFindexRow(SQLPart != nullptr ? SQLPart : u"", row.c_str(), text_no);
      pending_.clear();
      has_pending_ = false;
    } catch (...) {
      Abandon();
      throw;
    }
    return 0;
  });
}

int CDrStartPoint::CloseFindex(int32_t rename) {
  return Guard("CloseFindex", [&] {
    if (open_ == 0) throw CDrStartPointException("No open index", "CloseFindex", nullptr);
    try {
      ClosePiece();
      // An update is published whatever the flag, as its build always was.
      if (rename != 0 || mode_ == 0) {
        try {
          CDrFIndex files(&settings_);
          files.SetSessionLocks({&writer_lock_}, writer_started_,
                                mode_ == 1 ? begun_keys_ : std::nullopt);
          if (mode_ == 1) {
            files.RenameIndex(base_name_.c_str(), temporary_name_.c_str(), part_name_.c_str());
          } else {
            files.RenameUpdate(base_name_.c_str(), temporary_name_.c_str(), part_name_.c_str(),
                               first_companion_);
            // The publish released the hold with the other pieces' holds.
            continued_.reset();
          }
        } catch (...) {
          Abandon();
          throw;
        }
      }
      writer_lock_.ReleaseWriter();
    } catch (...) {
      // The part has ended (Abandon gave its lock back): what was noted
      // before the failure still goes; the close's own failure is reported.
      ReplicateQuietly();
      throw;
    }
    // Every lock of the session is given back: a replica that is slow or
    // gone holds up no search and no writer here. A lag fails the close
    // with a message saying that the part published here stands.
    replica_lag::Replicate();
    return 0;
  });
}

void CDrStartPoint::ClosePiece() {
  try {
    sorter_->CloseSort();
    sorter_.reset();
    open_ = 0;
  } catch (...) {
    Abandon();
    throw;
  }
}

int CDrStartPoint::ConnectToDatabase(const char* DSN, const char* UID, const char* PWD) {
  return Guard("ConnectToDatabase", [&] {
    WriteTrace(settings_.TraceFlag1, kTraceConnect, "DSN: %s, UID: %s", Text(DSN), Text(UID));
    return settings_.set_connection(Text(DSN).c_str(), Text(UID).c_str(), Text(PWD).c_str());
  });
}

int CDrStartPoint::ConnectToDatabase(const char* ConnectionString, const char* DBDisplayName) {
  return Guard("ConnectToDatabase", [&] {
    WriteTrace(settings_.TraceFlag1, kTraceConnect, "Connection string set");
    return CSTDFUN::SetDBConnectionString(settings_, Text(ConnectionString).c_str(),
                                          Text(DBDisplayName).c_str());
  });
}

int CDrStartPoint::SetGroup(const char* group) {
  return Guard("SetGroup", [&] {
    const std::string name = Text(group);
    CSTDFUN::CheckPlainName(name, "group", "SetGroup");
    settings_.SetGroup(name.c_str());
    CStr folder;
    CSTDFUN::GetPath(settings_, folder, patFullPathDataGroup);
    std::error_code failure;
    if (!std::filesystem::is_directory(Text(folder.Text()), failure)) {
      throw CDrStartPointException("The group does not exist", "SetGroup", nullptr);
    }
    return 0;
  });
}

int CDrStartPoint::SetDataPath(const char* folder) {
  return Guard("SetDataPath", [&] {
    const std::string path = Text(folder);
    std::error_code failure;
    if (!std::filesystem::is_directory(path, failure)) {
      throw CDrStartPointException("Data path does not exist: %S", "SetDataPath", nullptr, path);
    }
    return settings_.SetDataPath(path.c_str());
  });
}

int CDrStartPoint::DeleteFromFindex(const char* FindexName, int32_t Key) {
  return Guard("DeleteFromFindex", [&] {
    RefuseReplica(Text(FindexName), Text(FindexName), "DeleteFromFindex");
    // As every open: a publish of the part or of a companion cut off is
    // undone first, pairs of earlier versions too (the deletion itself
    // undoes a cut-off set, which may list the .del, core/sharing/DeletedKeys.h).
    CDrFIndex(&settings_).RecoverPart(Text(FindexName).c_str());
    CDrDelete deleter(&settings_);
    deleter.DeleteID(Text(FindexName).c_str(), Key, 1);
    // The deleted-key file goes to the replica with no lock held here.
    replica_lag::Replicate();
    return 0;
  });
}

int CDrStartPoint::GetVersion(std::string& text) const {
  text = Text(settings_.VersionText.Text());
  return 0;
}
