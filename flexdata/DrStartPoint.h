// The "DrStartPoint" unit: the session of one flex-data object, the local
// implementation of every method of Dravel's Idb.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/GlobalDefs.h"
#include "core/sharing/DeletedKeys.h"
#include "core/sharing/LockManager.h"
#include "errors/Exception.h"
#include "flexdata/DrChunker.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(DrStartPoint);

// The most text that InsertIntoBufferW holds for the next row, in bytes of
// UTF-16 (settings file). The default is measured by bench/MemoryBench.cpp;
// keep docs/guide.md in step.
inline constexpr char kSettingFlexMaxBufferBytes[] = "flex_max_buffer_bytes";
inline constexpr int64_t kDefaultFlexMaxBufferBytes = int64_t{16} << 20;

class CDrSort;

// CDrStartPoint holds the object's settings (connection, group, data
// folder, trace levels) and at most one open part of a flex-data index:
// its names, its sorter (flexdata/DrSort.h), the pending text of its next
// row and the part's writer lock.
//
// Names: IndexName is the index's database table and chunk file, so it is
// a plain SQL name; the part is "<IndexName>[_R_<CollectorId>]
// [_ADD_<IndexAddId>]". Every session writes its pieces under a temporary
// name T ("<T>", then "<T>_ADD_<n>" for each roll-over) and publishes them
// together when it is closed (flexdata/DrFIndex.h, invariant 3): a created
// or rebuilt part replaces the part and all its companions (with rename);
// an update's first piece, rebuilt from the old and new words of the part
// or of its last companion that is not full, and the companions its
// roll-overs began replace that companion and those after it (whatever the
// rename flag). Until then readers see the part as it was.
//
// Roll-over: a row that would make the piece hold more than
// InitialChunkCount x 10000 keys first closes it (its rows committed, its
// files built, nothing published) and continues in the next companion of
// T, under the part's writer lock (lock kind 2, group, part name), which
// the session then holds until the part is closed; it takes that lock
// once, and the final publish takes of the lock only what the session
// does not hold. An update holds the writer lock from its open. The part's
// generation is read when the session takes the writer lock: the close
// publishes only while the part is still that generation, and confirms the
// session's lock whichever thread took it (a session whose lock the lock
// server ended publishes nothing). A close reports success only once every
// lock is given back.
//
// An update's first piece goes on in the chunk of the part it continues:
// the session holds that chunk range (CDrChunker::Hold) from its open to
// the publish, so that rows committed above the part's last key are
// removed by the next operation's tidy if the process dies first.
//
// Failures: every operation raises CDrStartPointException (own messages;
// other CExceptions wrapped with the operation's name) or
// CDrStartPointUnknownException. A failed insert or close ends the open
// part (its work files removed, its lock released); a refused row (an SQL
// part with ";" outside quotes) and a failed InsertIntoBufferW (among
// others a text that would make the buffered text exceed
// "flex_max_buffer_bytes", refused with the limit error) leave it open; an
// ended part leaves nothing behind (its temporary pieces, their rows, an
// update's rows above the continued part's last key, and the reserved
// chunks go). Every open first undoes or finishes a publish of the part cut
// off by a killed process and tidies the index (DrTidy); DeleteFromFindex
// first undoes or finishes one of the part it names. The destructor closes
// an open part with rename and never throws.
//
// Replication: the publishes, deletions and chunk-file changes of a session
// are noted for the replica under their locks; CloseFindex, DeleteFromFindex
// and AbandonFindex send every note of the installation once they hold no
// lock (core/sharing/ReplicaLag.h), so a replica that is slow or gone holds up no
// search and no writer here. When a replica lags, CloseFindex and
// DeleteFromFindex fail with a message that says that the change made here
// stands and which replica lags; the part is closed and published all the
// same (AbandonFindex leaves that to the next operation).
// One thread at a time; starts no threads.
class CDrStartPoint {
 public:
  CDrStartPoint();
  ~CDrStartPoint();
  CDrStartPoint(const CDrStartPoint&) = delete;
  CDrStartPoint& operator=(const CDrStartPoint&) = delete;

  int OpenFindex(const char* IndexName, int32_t CollectorId, int32_t SupportScore,
                 int32_t SupportPhrases, int32_t UseStemming, int32_t UseUnicode,
                 const char16_t* Separators, int32_t UseDefaultSeparators, int32_t SaveConnection,
                 int32_t ChunkCount, int32_t InitialChunkCount, int32_t IndexAddId);
  int OpenFindexForRebuild(const char* IndexName, int32_t CollectorId, int32_t IndexAddId);
  int OpenFindexForUpdate(const char* IndexName, int32_t CollectorId);
  int InsertIntoFindexW(const char16_t* SQLPart, const char16_t* Text);
  int InsertIntoBufferW(const char16_t* Text);
  int CloseFindex(int32_t rename);
  int ConnectToDatabase(const char* DSN, const char* UID, const char* PWD);
  int ConnectToDatabase(const char* ConnectionString, const char* DBDisplayName);
  int SetGroup(const char* group);
  int SetDataPath(const char* folder);
  int DeleteFromFindex(const char* FindexName, int32_t Key);
  // Ends an open part without publishing it, as if it had never been
  // opened: the published part, its rows and chunks stay as they were; the
  // part's temporary files, the rows its roll-overs committed and the
  // chunks it reserved go. Used when a remote client goes away without
  // CloseIndex. Nothing open: nothing happens.
  int AbandonFindex();
  // The version text ("5.07").
  int GetVersion(std::string& text) const;

  bool IsOpen() const { return open_ != 0; }
  const std::string& TemporaryName() const { return temporary_name_; }
  const std::string& PartName() const { return part_name_; }
  CGlobalDefs& Settings() { return settings_; }
  // Run size of the sorters made from now on (tests use small runs).
  void SetRunSize(int32_t run_size) { run_size_ = run_size; }

 private:
  // Roll-over: continues the open part in its next companion.
  void OpenFindexForUpdate();
  // Refuses a write of a flex-data index, or of its part, that this
  // installation holds as a replica (core/sharing/ReplicaRecord.h).
  void RefuseReplica(const std::string& index, const std::string& part, const char* method) const;
  // Refuses a part that a build from a table made (header FindexDataType
  // 1): such a findex is no flex data, and texts handed in under its name
  // would replace it with a part whose close takes the old header's fields
  // for chunks and rows of its own.
  void RefuseTableFindex(const std::string& part, const char* method);
  // Steps shared by OpenFindex and OpenFindexForRebuild.
  void BeginCreate(const std::string& index, int32_t collector_id, int32_t index_add_id,
                   const char* method);
  // Reserves a temporary name ("<name>.sdx" in the Indexes folder) and
  // opens a new sorter for it with open_sort; the reservation goes again
  // when that fails.
  void OpenCreated(const std::function<void(CDrSort&)>& open_sort);
  void TakeWriterLock();
  // Closes the open piece: its rows committed, its files built under
  // their temporary name.
  void ClosePiece();
  // Ends the open part after a failure: sorter, pending text, temporary
  // pieces (with their rows and chunks), lock.
  void Abandon() noexcept;
  void DropTemporaryParts() noexcept;
  // Sends what this installation owes its replica (core/sharing/ReplicaLag.h);
  // a lag is left to the next operation to report.
  void ReplicateQuietly() noexcept;
  // Before a part is opened: undoes a publish of part cut off (under its
  // lock), refuses a findex built from a table (RefuseTableFindex), then
  // tidies the index (flexdata/DrTidy.h).
  void PrepareIndex(const std::string& part, const char* method);
  void RefuseIfOpen(const char* method) const;

  int32_t mode_ = 1;
  std::string temporary_name_;
  std::string part_name_;
  std::string base_name_;
  int32_t collector_id_ = -1;
  int32_t index_add_id_ = -1;
  // An update: the companion its first piece replaces (0: the part), and
  // the chunk range of the published part that piece goes on in.
  int32_t first_companion_ = 0;
  std::optional<CChunkRange> continued_;
  CLockManager writer_lock_;
  // The part's generation when the session took its writer lock
  // (core/sharing/PublishLock.h): the close publishes only over that part.
  std::optional<uint64_t> writer_started_;
  // A created or rebuilt part's deleted keys as the session began.
  std::optional<deleted_keys::CBegun> begun_keys_;
  CGlobalDefs settings_;
  std::unique_ptr<CDrSort> sorter_;
  std::u16string pending_;
  bool has_pending_ = false;
  // InsertIntoFindexW calls since the open, refused ones included: the
  // number by which a text is named, as a remote client numbers it.
  int32_t texts_ = 0;
  int32_t open_ = 0;
  int32_t run_size_;
};
