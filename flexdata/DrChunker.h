// The "DrChunker" unit: the chunk file "<IndexName>.chk" of a flex-data
// index, which hands out the keys of its rows in chunks so that keys stay
// unique across all parts of the index. See doc/chunk_format.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/sharing/LockManager.h"
#include "core/sharing/ReplicaLag.h"
#include "core/Value.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(DrChunker);

class CGlobalDefs;

// Keys of one chunk: chunk c holds the keys c x 10000 + 1 to c x 10000 + 10000.
constexpr int32_t kChunkKeys = 10000;

// One range of free chunk indices.
struct CChunkRange {
  int32_t size = 0;   // number of chunk indices, at least 1
  int32_t start = 0;  // the first of them
  bool operator==(const CChunkRange&) const = default;
};

// A range in use that no published part header names (yet, or any more),
// and the process that holds it.
struct CChunkHold {
  CChunkRange range;
  long pid = 0;
  bool alive = false;  // the process still runs
  std::string path;    // the hold file
};

// CDrChunker allocates and frees ranges of chunk indices of one flex-data
// index of the current group. The constructor takes the writer lock of
// lock (7, group, upper-case index name), waiting up to 10000 ms (error 42),
// and reads the chunk file; the lock is held until the object dies, so the
// allocations and releases of one index run one after another across
// processes. Every change is saved at once by Commit (a temporary file,
// flushed, renamed over the chunk file, and noted for the replica, which
// gets it once the operation has given back its locks, core/sharing/ReplicaLag.h):
// a range is never handed out before the file records it, so no key is
// handed out twice.
// A failed Commit leaves the file and the object as they were before the
// change. The chunk file is renamed into place under its publish lock, and
// only while it is still the generation read when the lock was taken
// (core/sharing/PublishLock.h): a chunker whose lock the lock server ended,
// after which another process changed the file, commits nothing (its
// ranges would no longer be free). GiveBack gives the lock back and raises
// a give-back that failed (a lost lock); the destructor gives back what is
// still held and never throws.
//
// Holds: a range handed out to a part that no published header names yet
// (a part being built), or one whose header was just replaced (a close
// between its publish and the return of its chunks), is recorded by the
// file "<IndexName>.<start>_<size>_p<pid>.chk" beside the chunk file,
// made and removed under the lock. A range in use that neither a header
// nor the hold of a living process names is left over from a killed
// process (CDrTidy returns it).
//
// Only a missing file reads as next index 0 with no free range; a file
// that cannot be read, whose count disagrees with its size, or whose
// ranges are empty, out of order, overlapping or reach the next index is
// refused with a message naming the file, and left as it is.
//
// One thread; borrows the settings for its life. Raises CDrChunkerException
// (42 for the lock, message forms otherwise); other CExceptions pass on.
class CDrChunker {
 public:
  // Requires: index_name is a plain name (checked; refused otherwise).
  CDrChunker(const char* index_name, CGlobalDefs* settings);
  ~CDrChunker();
  CDrChunker(const CDrChunker&) = delete;
  CDrChunker& operator=(const CDrChunker&) = delete;

  // The first of size consecutive chunk indices: the first free range of
  // exactly that size (removed), else the first larger one (shrunk from
  // its front), else the next index (advanced by size). Refuses a size
  // below 1 and a range whose keys would not fit into int32. Committed.
  int32_t GetChunk(int32_t size);
  // Returns the range (size, start) to the free list, joined with the range
  // before or after it when they touch. A range that meets a free range
  // (the same start or any overlap) raises the FATAL error naming the file
  // and changes nothing. Committed.
  int DeleteChunk(int32_t size, int32_t start);
  // GetChunk, held by this process until Release.
  int32_t Reserve(int32_t size);
  // Records this process's hold of a range in use; Release removes it.
  void Hold(const CChunkRange& range);
  // Removes this process's hold of range (none is no error).
  void Release(const CChunkRange& range);
  // The holds of every process on this index.
  std::vector<CChunkHold> Holds() const;

  int LoadChunker();
  // Writes the state to the file (temporary file, fsync, rename) and notes
  // it for the replica (sent by replica_lag::Replicate).
  int Commit();
  // Gives the lock back once the object's work is done; raises the lock
  // manager's failure (a lock of the lock server that was lost). The object
  // is of no further use.
  void GiveBack();

  int32_t NextChunk() const { return next_chunk_; }
  const std::vector<CChunkRange>& FreeRanges() const { return free_ranges_; }
  const char* Path() const { return FilePath.Text() ? FilePath.Text() : ""; }

 private:
  // Runs change and commits; on a failure the state before it comes back.
  template <class Change>
  void Changed(Change&& change);
  [[noreturn]] void Damaged(const char* what) const;

  std::string HoldPath(const CChunkRange& range, long pid) const;

  CStr FilePath;
  std::string index_name_;
  int32_t next_chunk_ = 0;
  std::vector<CChunkRange> free_ranges_;
  CLockManager Lock;
  CGlobalDefs* Settings;
  // The chunk file's generation when the lock was taken, then after each
  // commit.
  uint64_t started_ = 0;
};
