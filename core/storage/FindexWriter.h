// The "FindexWriter" unit: the word tree and the word records of a findex,
// written from sorted word entries. The builder (builder/SaFIndex.h) and the
// flex-data indexer (flexdata/DrFIndex.h) write their findexes with it, so
// both produce the same bytes; publishing the files is theirs. See
// builder/doc/findex_format.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/Companions.h"
#include "errors/ErrorNumbers.h"

class CBFile;
class CItemsDef;
class CMFile;
class CSortEntry;
class CWordSource;

// Every findex block file has blocks of 64 units (4096 bytes).
constexpr int32_t kFindexBlockUnits = 64;
// The number of a findex's file lock (with the group and the findex name).
constexpr int kFindexFileLock = 2;
// The replaced-key file of a companion, "<companion>.rep": the keys whose
// rows in the findexes before it in its chain are stale, in the layout of
// a deleted-key file. Published and read under the companion's file lock.
inline constexpr char kReplacedKeysExtension[] = ".rep";
// The largest block number that a leaf link (16-bit field) can hold.
constexpr int32_t kFindexMaxLink = 32767;

// What a findex write can run into, besides the files' own errors.
enum class FindexWriteFailure {
  kRootFull,       // the root of the word tree has no room for another entry
  kTooManyLeaves,  // a leaf past block 32767, the most a 16-bit leaf link holds
  kDataTooLarge,   // a data file past 2 GB, the most a 32-bit record offset holds
  kOutOfMemory,    // the rows of one word do not fit into memory
  kWordTooLong,    // one word does not fit into an empty leaf
};

// For the three failures of a findex too large for its file format: which
// limit it met and what to do; empty for the others.
std::string FindexTooLargeDetail(FindexWriteFailure failure);

// Turns a failure into the calling unit's own catalogue error (29, with the
// detail above as its cause, 11, or the message "Error inserting row
// leaf"), method "BuildRowFindex". Never returns.
using FindexFailureRaiser = void (*)(FindexWriteFailure failure);

template <class Exception>
[[noreturn]] void RaiseFindexFailure(FindexWriteFailure failure) {
  switch (failure) {
    case FindexWriteFailure::kRootFull:
    case FindexWriteFailure::kTooManyLeaves:
    case FindexWriteFailure::kDataTooLarge: {
      const Exception detail(FindexTooLargeDetail(failure), "BuildRowFindex", nullptr);
      throw Exception(kErrFindexTooLarge, "BuildRowFindex", &detail);
    }
    case FindexWriteFailure::kOutOfMemory:
      throw Exception(kErrOutOfMemory, "BuildRowFindex", nullptr);
    case FindexWriteFailure::kWordTooLong:
      break;
  }
  throw Exception("Error inserting row leaf", "buildrowfindex", nullptr);
}

// The per-word trace lines of the caller (trace level 3); both do nothing
// unless overridden.
class CFindexWriteTrace {
 public:
  virtual ~CFindexWriteTrace() = default;
  // A distinct word gets its leaf row; position is its record's offset.
  virtual void Word(const CSortEntry& /*word*/, int32_t /*position*/) {}
  // A word's record is written: rows_with_count item rows with its count row.
  virtual void Record(int32_t /*rows_with_count*/) {}
};

// The counters of a written findex, for its header.
struct CFindexCounts {
  int32_t block_count = 0;  // blocks of the block file, block 0 included
  int32_t count = 0;        // word entries (occurrences)
  int32_t distinct = 0;     // distinct words
};

// CFindexWriter writes one findex into an empty open block file and an
// empty open data file: block 0 (left empty for the header), the four-level
// word tree from block 1 and, in the data file, one record per word: a
// count row (id = rows + 1, other items 0) and the word's item rows. With
// phrases every entry is a row; without, the entries of one row key become
// one row whose weight is the sum of theirs (held at the largest int32
// rather than wrapping). With phrases the separator key after a finished
// leaf is its last word, else the first word of the following leaf; at the
// end of the input the last word.
//
// It borrows both files; the data file is written through a buffer of its
// own and committed when Write returns. The files' own failures pass
// unchanged; the failures above go to the raiser, after an error trace at
// error_trace. One build, one thread.
class CFindexWriter {
 public:
  CFindexWriter(CBFile& blocks, CMFile& data, const CItemsDef& descriptor, bool phrases,
                FindexFailureRaiser raise, std::string error_trace,
                CFindexWriteTrace* trace = nullptr);

  // Writes the words of the source, starting with `word`, which holds the
  // source's first word (its key type is the findex's).
  CFindexCounts Write(CWordSource& words, CSortEntry& word);
  // The tree of a findex without words: block 0, the root [2], the level-1
  // node [3], the level-2 node [4] and the empty leaf 4; the data file
  // stays empty.
  CFindexCounts WriteEmpty();

 private:
  CBFile& blocks_;
  CMFile& data_;
  const CItemsDef& descriptor_;
  const bool phrases_;
  const FindexFailureRaiser raise_;
  const std::string error_trace_;
  CFindexWriteTrace* const trace_;
};
