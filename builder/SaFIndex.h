// The "SaFIndex" unit: the files of one findex (block file ".sdx" with the
// word tree, data file ".fst" with the word records, companions
// "<findex>_ADD_<n>"), built from sorted word entries, published, replicated
// and dropped. See doc/findex_format.md.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sharing/DeletedKeys.h"
#include "core/storage/BFile.h"
#include "core/storage/FindexWriter.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaFIndex);

class CGlobalDefs;
class CWordSource;

// Open modes of CSaFIndex::OpenIndex.
constexpr int kFindexCreate = 1;     // N.fst and N.sdx created or emptied
constexpr int kFindexOpenAlways = 2; // opened or created, header read
constexpr int kFindexReadOnly = 3;   // must exist, shared, header read
constexpr int kFindexBuild = 4;      // T.tmp2 and T.tmp1 created empty

// CSaFIndex owns the files of one findex of the current group's Indexes
// folder: it opens them and reads their header, builds a new findex from a
// file of sorted word entries under temporary names, moves the new files
// into place under the findex's file lock and has them replicated, and
// drops a findex with its deleted keys and companions. Names are plain
// names (no path) and match existing files whatever their case; new files
// take the case given.
//
// Publishing a build (RenameIndex, inside LockAndRename):
//  1. The new files T.tmp1 (tree) and T.tmp2 (records) are complete, with
//     the header in block 0, before either final name changes; each is on
//     disk (fsync) before it is renamed.
//  2. Final names change only while the writer lock and all ten reader
//     counts of lock (2, group, findex name) are held, so no reader sees a
//     half-moved pair.
//  3. Each new file is renamed over the old one (rename(2)); no old file is
//     deleted before both new files are in place.
//  4. When the second rename fails, the old .sdx is put back from a second
//     name taken before the first rename, so the pair on disk is always the
//     pair of one build.
//  5. Leftovers (that second name; with a rebuild the .del file and every
//     companion) are removed only after both renames.
//  5a. A companion built from the rows changed since an update time gets,
//     after its renames and under the same lock, its replaced-key file
//     "<companion>.rep": the keys whose rows in the findexes before it
//     are stale. A companion of new rows only has none.
//  6. A build that fails before the renames removes its temporary files and
//     leaves the old findex as it was.
//  7. A publish cut off between the renames by a killed process is undone
//     by the next publish or reader (core/sharing/PairReplace.h).
//  8. A companion is published under its findex's lock (writer lock and all
//     reader counts, taken first) as well as its own, and is replicated as
//     a file of its findex's set.
//  9. The renames and removals of 3 to 5a run under the findex's publish
//     lock (core/sharing/PublishLock.h), and only while the findex is still
//     the generation this writer began from (BeginWrite, else when the
//     build began): a build whose lock the lock server ended, after which
//     another writer published the findex, publishes nothing and says so.
//  10. A rebuild removes the .del only of keys deleted before it began
//     (BeginWrite, before any row is read): the keys deleted since (a
//     deletion does not wait for a build) become the new findex's .del,
//     moved into place under the same publish lock, so an acknowledged
//     deletion stays; when a key listed before was deleted again since,
//     the whole .del stays (core/sharing/DeletedKeys.h, KeptSince).
// Dropping (DropFindex): the findex's files, its deleted keys and every
// companion go as one set (core/sharing/FindexSet.h) under the writer lock and all
// reader counts of the findex and of each companion, so a reader finds the
// findex whole or not at all; a drop cut off by a kill is undone by the
// next reader or writer. It removes the findex it found (BeginWrite, else
// when it took the findex's writer lock): under the publish lock, a
// generation moved on since refuses the drop, which then removes nothing.
// Every lock the publish took is given back before it reports success; a
// give-back that fails (a lost lock) fails it.
//
// States and moves:
//   closed --OpenIndex(1..3)--> open findex --CloseFiles--> closed
//   closed --OpenIndex(T, 4)--> building --RenameIndex--> closed (published)
//   open findex --DropFindex / DeletePair--> closed (files removed)
//
// The object lives for one statement on one thread. It owns its two files
// and its header and borrows the settings, which must outlive it. Public
// methods raise CSaFIndexException (catalogue numbers 5, 11, 28, 29, 42,
// 43, 44, 53 and message forms), wrap other CExceptions behind a
// "General Error (Module:SaFIndex,...)" entry and turn anything else into
// CSaFIndexUnknownException.
class CSaFIndex {
 public:
  explicit CSaFIndex(CGlobalDefs& settings);
  ~CSaFIndex();
  CSaFIndex(const CSaFIndex&) = delete;
  CSaFIndex& operator=(const CSaFIndex&) = delete;

  // Reads the generation of findex name (a companion's: its findex's) as
  // this writer begins, under the statement's writer lock: the build or
  // drop publishes only while it stays the same. Reads the findex's deleted
  // keys with their generation too, before the build reads any row.
  void BeginWrite(const std::string& name);
  // Modes above. Modes 2 and 3 read the header into Header().
  int OpenIndex(const char* name, int mode);
  // Clears the names and closes both files; a closed object stays closed.
  int CloseFiles();
  // Sorts the source rows of header (CSaSort) and builds the findex from
  // the sorted entries as below.
  int BuildRowFindex(CIndexHeader& header, int rebuild);
  // Builds the findex described by header from the entries of sorted (open,
  // positioned at its first entry: item row, then key of type
  // header.IndexType, ordered by key and row key) and replaces the files of
  // header.IndexName. With rebuild the old findex's .del file and every
  // companion go as well. An empty sorted file changes nothing for an
  // update (rebuild 0) and publishes an empty findex (one empty leaf, an
  // empty data file) for a full build. Completes the counters of header.
  // Closes sorted.
  int BuildRowFindex(CIndexHeader& header, CMFile& sorted, int rebuild);
  // Takes the file lock of name and moves the built files into place.
  int LockAndRename(const char* name, int rebuild);
  // Moves the built files into place; the caller holds the file lock.
  int RenameIndex(const char* name, int rebuild);
  // Removes the two files of the open findex and replicates that.
  int DeletePair();
  // Removes the open findex (not a companion) with its .del file and its
  // companions 1, 2, ... up to the first missing one; a replica removes
  // them as one set.
  int DropFindex();

  bool IsOpen() const { return open_; }
  const CIndexHeader& Header() const { return header_; }
  const std::string& BlockPath() const { return block_path_; }
  const std::string& DataPath() const { return data_path_; }

 private:
  void Open(const std::string& name, int mode);
  void Build(CIndexHeader& header, CWordSource& words, int rebuild);
  // Build, and on failure closes the files and removes the temporaries.
  void BuildOrDiscard(CIndexHeader& header, CWordSource& words, int rebuild);
  void Rename(const std::string& name, int rebuild);
  void RemovePair();
  void Drop();
  // The Indexes folder of the current group, ending in "/".
  std::string IndexesFolder() const;
  // Removes the temporary files of a build that did not publish them.
  void DiscardBuild() noexcept;
  // Closes the open findex and removes its two files, with its .del file
  // and companions (Extras) when whole; notes the removal of them all as
  // one set for the replica (core/sharing/ReplicaLag.h).
  void RemoveOpen(bool whole);
  // The .del file and companion files of name that exist (a rebuild or a
  // drop removes them).
  static std::vector<std::string> Extras(const std::string& folder, const std::string& name);
  // Moves the replaced-key file of a just published companion into place
  // (the keys of replaced_keys_), or removes an older one when there are
  // none; under the companion's file lock, inside Rename.
  void PublishReplacedKeys(const std::string& folder, const std::string& name);
  // The group of the settings, for replication notes.
  std::string Group() const;

  std::unique_ptr<CMFile> data_;
  std::unique_ptr<CBFile> blocks_;
  bool open_ = false;
  std::string name_;
  std::string block_path_;
  std::string data_path_;
  CGlobalDefs& settings_;
  CIndexHeader header_;
  // The temporary files of the current build not yet moved into place:
  // T.tmp1 then T.tmp2; empty outside a build.
  std::vector<std::string> pending_temps_;
  // The keys of the rows that the current build of a companion read as
  // changed since its update time, ascending.
  std::vector<int32_t> replaced_keys_;
  // The generation of the findex this writer began from (BeginWrite), and
  // the findex it is of (upper case).
  std::optional<uint64_t> started_;
  std::string started_findex_;
  // The findex's deleted keys as this writer began (BeginWrite).
  deleted_keys::CBegun started_keys_;
  // The generation this writer began from for name: BeginWrite's, else the
  // findex's now (a writer that began just now).
  uint64_t StartedAt(const std::string& name);
};
