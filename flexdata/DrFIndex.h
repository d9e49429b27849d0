// The "DrFIndex" unit: the findex files of one flex-data part
// "<IndexName>[_R_<collector>][_ADD_<n>]" in the current group's Indexes
// folder: built from a sorted word file, read back into a word file for an
// update, published over the old part, and dropped with the part's
// database rows and key chunks. The files have the builder's findex format
// (builder/doc/findex_format.md), written by the same core writer, so the
// search engine reads flex-data parts like any findex.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sharing/DeletedKeys.h"
#include "core/storage/BFile.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(DrFIndex);

class CGlobalDefs;
class CLockManager;
class CVadudDatabase;
class CWordSource;

// Open modes of CDrFIndex::OpenIndex.
constexpr int kDrFindexCreate = 1;     // N.fst and N.sdx created or emptied
constexpr int kDrFindexOpenAlways = 2; // opened or created, header read
constexpr int kDrFindexReadOnly = 3;   // must exist, shared, header read
// The key column of every flex-data table, named in each part's header.
inline constexpr char kFlexKeyName[] = "Repository_ID";
// Header fields of a flex-data part: Extra1 holds the part's first chunk
// index, Extra2 InitialChunkCount (its size in chunks), Extra3 ChunkCount.

// CDrFIndex owns the files of one part while it is open, and its header.
//
// Publishing (RenameIndex, RenameUpdate):
//  1. Every new pair is complete, with its header, before any final name
//     changes; each file is on disk (fsync) before its rename.
//  2. A pair's final names change only under the writer lock and all ten
//     reader counts of lock (2, group, upper-case target name); a writer
//     lock that the session holds (SetSessionLock) is not taken again.
//  3. The final close of a session publishes all its pieces as one set
//     (core/sharing/FindexSet.h): a created or rebuilt part with all its
//     companions, the removal of old companions beyond the new set and of
//     the part's .del (RenameIndex; the keys deleted since the session
//     began stay, as the new part's .del: a deletion does not wait for the
//     session, and is never undone); an update's pieces over the part's
//     companions from the one it continued (RenameUpdate). A reader, or the
//     next operation on the part (RecoverPart), undoes a set cut off by a
//     killed process, or finishes one whose end was cut off, before it
//     reads. A failed rename leaves the old set.
//  4. The final close holds the part's writer lock from the first read of
//     the old part's headers (after undoing a publish cut off) to the
//     return of the old chunks, so the chunks it frees are exactly those
//     the replaced headers named at the renames. Its new files are flushed
//     before it takes the reader counts. The old chunks are held
//     (CDrChunker::Hold) from before the renames until they are returned,
//     and the new pieces' chunks stay held until their headers name them.
//  4a. The renames run under the part's publish lock
//     (core/sharing/PublishLock.h), and only while the part is still the
//     generation its writer began from: the session's, read when it took
//     the part's writer lock (SetSessionLocks), else the part's when the
//     close took it. A close whose lock the lock server ended (the
//     session's too, whichever thread took it), after which another writer
//     published the part, publishes nothing and says so. Every lock the
//     close took is given back before it reports success; a give-back that
//     fails (a lost lock) fails the close.
//  5. Only after the renames: the old rows (DELETE FROM <table> WHERE
//     repository_chunk_id = n), then the old chunks. A failure there is
//     reported and leaves the new part in place; a kill there leaves rows
//     and chunks that the next operation's tidy returns (flexdata/DrTidy.h).
//     A chunk that a new piece goes on in (an update's) is neither.
// Dropping: first every DELETE of the rows (a failure stops the drop before
// any file goes), then the files (under the first part's writer lock and
// reader counts and its publish lock, unless it is a temporary part; a part
// published by another writer since the drop took the lock stays), then
// the chunks (held in between).
//
// Replication: a publish or drop is noted for the replica under the part's
// locks (core/sharing/ReplicaLag.h: a publish's note is written ahead and put in
// place under the reader counts, just before the renames); nothing is sent
// here. The caller sends once it has given back every lock of the part
// (replica_lag::Replicate). Temporary parts are never noted.
//
// Part and table names are plain names; a table name is also an SQL name
// (letters, digits, "_", not starting with a digit). Borrows the settings.
// One thread. Public methods raise CDrFIndexException (5, 11, 29, 43, 53
// and message forms), wrap other CExceptions and turn anything else into
// CDrFIndexUnknownException.
class CDrFIndex {
 public:
  explicit CDrFIndex(CGlobalDefs* settings);
  ~CDrFIndex();
  CDrFIndex(const CDrFIndex&) = delete;
  CDrFIndex& operator=(const CDrFIndex&) = delete;

  int OpenIndex(const char* name, int mode);
  int CloseFiles();
  // 1 when <name>.sdx exists in the Indexes folder (any case), else 0.
  int SingleIndexExists(const char* name);

  // Builds the part of header from sorted (open at its first entry: item
  // row, then key of type header.IndexType, in key and row order) into the
  // files of header.IndexName (a temporary name given by the caller, which
  // publishes the piece or removes it, also after a failure here).
  // Completes the header's counters. Closes sorted. An empty input gives a
  // part without words.
  int BuildRowFindex(CIndexHeader& header, CMFile& sorted);
  // The same from a source of sorted words (core/storage/WordSource.h).
  int BuildRowFindex(CIndexHeader& header, CWordSource& words);
  // Writes every entry of the open part to word_file as the sorted word
  // file holds them (row, then word), 8-bit or UTF-16 by the part's type.
  int WriteFastIndex(CMFile& word_file);

  // The final close of a created or rebuilt part: the pair of temp_name and
  // its companions temp_name_ADD_1, 2, ... replace part_name and its
  // companions; base_name names the index's table and chunk file.
  int RenameIndex(const char* base_name, const char* temp_name, const char* part_name);
  // The final close of an update: temp_name, temp_name_ADD_1, ... replace
  // part_name's companion first_companion (0: the part itself) and those
  // after it, as one set; other companions and the .del stay.
  int RenameUpdate(const char* base_name, const char* temp_name, const char* part_name,
                   int32_t first_companion);
  // Undoes a publish of part and its companions cut off by a killed
  // process, or finishes one whose end was cut off, as a reader does:
  // first the set journal, then a pair publish of the part or of each
  // companion, under the locks publishing takes (the part's, then each
  // companion's); nothing is locked when nothing was cut off. 1 when
  // something was there, 0 when nothing.
  int RecoverPart(const char* name);
  // Removes one part; with rows, its database rows and its chunks as well.
  int DropSingleIndex(const char* name, const char* table, CVadudDatabase* database, int rows);
  // Removes a part, its companions _ADD_1, 2, ... up to the first missing
  // one, and its .del. A missing part does nothing.
  int DropIndex(const char* name, const char* table, CVadudDatabase* database, int rows);

  // The locks that the calling session holds while it calls this object:
  // publishing takes of a lock only what none of them holds already (the
  // writer lock, the ten reader counts), and confirms them before it
  // publishes, whichever thread took them. started: the generation of the
  // part that the session read when it took the part's writer lock
  // (publish_lock::Generation), which the publish must still find; keys:
  // the part's deleted keys as a session of a created or rebuilt part
  // began (deleted_keys::Begin), of which its close keeps those deleted
  // since.
  void SetSessionLocks(std::vector<const CLockManager*> locks,
                       std::optional<uint64_t> started = std::nullopt,
                       std::optional<deleted_keys::CBegun> keys = std::nullopt) {
    session_locks_ = std::move(locks);
    session_started_ = started;
    session_keys_ = std::move(keys);
  }

  // Refuses (CDrFIndexException) a table name that is no plain name or no
  // plain SQL name (a letter or "_", then letters, digits or "_").
  static void CheckTableName(const std::string& table, const char* method);
  // Deletes the rows of table (checked as above) in chunk whose keys lie
  // above last_key: rows committed for a piece that no published header
  // names. Database failures pass on.
  static void DeleteRowsAbove(CVadudDatabase& database, const std::string& table, int32_t chunk,
                              int32_t last_key, const char* method);

  bool IsOpen() const { return Open != 0; }
  const CIndexHeader& Header() const { return *IndexHeader; }

 private:
  // What a part's header says of its keys.
  struct CPartChunks {
    std::string name;
    int32_t chunk = 0;
    int32_t chunk_count = 0;
  };

  void OpenFiles(const std::string& name, int mode);
  void Build(CIndexHeader& header, CWordSource& words);
  void WriteWords(CMFile& word_file, bool wide);
  // The pieces temp, temp_ADD_1, ... over part's companions from first on
  // (see invariants 3 to 5); whole: a created or rebuilt part.
  void PublishSet(const std::string& base, const std::string& temp, const std::string& part,
                  int32_t first, bool whole);
  // Removes the pairs of parts (the first part and companions of it), and
  // with whole the first part's .del; with rows their rows first. A
  // replica removes the files as one set of the first part, once they are
  // sent (see Replication above).
  void Drop(const std::vector<std::string>& parts, const std::string& table,
            CVadudDatabase* database, int rows, bool whole, const char* method);
  // The part and its companions up to the first missing one.
  std::vector<std::string> PartAndCompanions(const std::string& name) const;
  CPartChunks ReadChunks(const std::string& name);
  void DeleteRows(const std::vector<CPartChunks>& parts, const std::string& table,
                  CVadudDatabase& database, const char* method);
  void ReturnChunks(const std::string& base, const std::vector<CPartChunks>& parts);
  void HoldChunks(const std::string& base, const std::vector<CPartChunks>& parts);
  void ReleaseHolds(const std::string& base, const std::vector<CPartChunks>& parts) noexcept;
  // The part and those of its companions (up to the first missing one)
  // that have a second name of a pair publish, cut off or under way. The
  // closes of this version publish sets only; earlier versions published
  // an update's piece as a pair, and the builder still publishes its
  // findexes so, so such second names may still be on disk.
  std::vector<std::string> PairAsides(const std::string& part) const;
  // RecoverPart's work; the caller holds the part's writer lock and all
  // its reader counts.
  void RecoverLocked(const std::string& part, const char* method);
  // What the session locks hold of lock.
  struct CHeld {
    bool writer = false;
    bool readers = false;
  };
  CHeld SessionHeld(const CLockManager& lock) const;
  // Names lock (2, group, upper-case name).
  void NameLock(CLockManager& lock, const std::string& name) const;
  // Takes the writer lock and the reader counts of lock (2, group, name)
  // that no session lock holds.
  void LockForPublish(CLockManager& lock, const std::string& name) const;
  // The generation the writer of part began from, once it holds the part's
  // writer lock: the session's when the session held it, else the part's
  // now.
  uint64_t StartedAt(const CLockManager& part_lock, const std::string& part) const;
  std::string IndexesFolder() const;

  std::unique_ptr<CMFile> DataFile;
  std::unique_ptr<CBFile> BlockFile;
  int32_t Open = 0;
  CStr Name;
  CStr BlockPath;
  CStr DataPath;
  std::unique_ptr<CIndexHeader> IndexHeader;
  CGlobalDefs* Settings;
  std::vector<const CLockManager*> session_locks_;
  std::optional<uint64_t> session_started_;
  std::optional<deleted_keys::CBegun> session_keys_;
};
