// The "SaSort" unit: the first half of every findex build, the word sort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/FreeItem.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(SaSort);

class CGlobalDefs;
class CIndexHeader;
class CMFile;
class CSortFeed;
class CSortWorkFile;
class CValue;
class CVadudDatabase;
class CWordSource;

// "Unique key is not numeric" of a findex or order build, with what helps
// to find the row: the key column, what it holds (NULL, or the value), the
// row's number in the source (from 1) and the key of the row before it.
// value is null for a NULL key.
std::string KeyNotNumericText(const std::string& key_column, const CValue* value, int64_t row,
                              const int32_t* previous_key);

// CSaSort selects the source rows of a findex over ODBC, turns every column
// value of every row into word entries (text through the text functions and
// the word pipeline of core/text/WordCutter.h; numbers and dates as one entry
// each) and sorts them by word and then by row key. An 8-bit findex cuts
// text that Windows-1252 cannot hold whole as it was read and converts
// each word afterwards, so that the "?" standing for a character the code
// page lacks stays in its word. 8-bit text entries go
// straight to the text sort (core/storage/TextWordSort.h: segments of kTextRunSize
// entries collected by word, merged word by word); their rows are cut into
// words on a thread of their own while the next rows are read, and sorted
// on another (core/storage/BatchWorker.h). Other entries, and text
// entries when every comparison is to be traced, go through a raw work file
// and an external merge sort: level-one runs sorted in memory (kRunSize
// entries) and merge passes that merge up to 32 runs at a time. The result
// is a stable sort of the entries in the order they were made, so it does
// not depend on the run sizes or the road taken.
// It also sets the header's IndexType, SupportStemming, SortMax, KeyCount,
// BuildTime and LastUpdateTime. See doc/wordsort_format.md for the entries.
//
// Ownership: the settings are borrowed for the object's life, the header
// for one SortFindexTable. Work files are reserved in the group's WorkData
// folder and deleted when closed, on every path out (failures included);
// the sorted result is handed to the caller's file, which removes it when
// it is closed. One object serves one build, called from one thread; the
// threads it starts end before SortFindexTable or SortFindexWords returns.
//
// Failures: CSaSortException ("Unique key is not numeric", catalogue 11
// for memory), other CExceptions wrapped behind "General Error
// (Module:SaSort,...)", anything else CSaSortUnknownException. A
// CVadudDatabaseWarning from reading an empty result ends the rows.
class CSaSort {
 public:
  // Entries per level-one run of the general road, and the first run length
  // of its merges. The run is its memory, about 150 bytes an entry; every
  // merge pass reads and writes all entries once, so larger runs mean fewer
  // passes.
  static constexpr int32_t kRunSize = 131072;
  // Entries per segment of the text sort at most; its memory bound
  // (CTextWordSort::kSegmentBytes) usually ends a segment first.
  static constexpr int32_t kTextRunSize = 1 << 22;

  // Requires: settings != nullptr and outlives the object; run sizes > 0.
  explicit CSaSort(CGlobalDefs* settings, int32_t run_size = kRunSize,
                   int32_t text_run_size = kTextRunSize);
  CSaSort(const CSaSort&) = delete;
  CSaSort& operator=(const CSaSort&) = delete;
  ~CSaSort();

  // Runs the whole word sort for header and hands the sorted entries to
  // result: open, at its start, deleted when result closes it.
  int SortFindexTable(CIndexHeader* header, CMFile& result);
  // Runs the word sort for header and hands out the sorted entries word by
  // word; the source borrows the settings and may read work files.
  std::unique_ptr<CWordSource> SortFindexWords(CIndexHeader* header);

  // The keys of the rows that the last sort read, ascending, once each,
  // when it read the rows changed since an update time (a companion of a
  // findex with an UPDATE KEY column); empty otherwise.
  std::vector<int32_t> TakeKeysRead() { return std::move(keys_read_); }

  // The SELECT statement of a header, before its build time is renewed.
  static std::string BuildStatement(const CIndexHeader& header);
  // The findex type after a column of column_type (1 numeric, 2 text,
  // 3 date/time, 4 wide text) joins a list of type current (0 to 4).
  static int32_t NextIndexType(int32_t current, int16_t column_type);

 private:
  // The sort: the text sort as a word source, or the sorted file of the
  // general road moved into result (nullptr returned) or, without result,
  // as a word source.
  std::unique_ptr<CWordSource> Sort(CIndexHeader* header, CMFile* result);
  // Writes every entry of words to a new work file moved into result.
  void WriteSorted(CWordSource& words, CMFile& result);
  int WriteFindexRows(CSortFeed& out, CVadudDatabase& database);
  // Whether 8-bit text entries go to the text sort (not when every
  // comparison is to be traced, which only CSortEntry::Compare does).
  bool TextSort() const;
  CGlobalDefs* settings_;
  CIndexHeader* header_ = nullptr;
  const int32_t run_capacity_;
  const int32_t text_run_capacity_;
  std::vector<int32_t> keys_read_;
};
