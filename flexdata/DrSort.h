// The "DrSort" unit: the word collection of one open flex-data part. Every
// row handed in gets the next key of the part, keeps its SQL part for the
// index's database table and is cut into word entries; closing the part
// inserts the database rows, sorts the entries and builds the part's
// findex files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/GlobalRules.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/storage/TextWordSort.h"
#include "core/text/WordCutter.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(DrSort);

class CDrFIndex;
class CGlobalDefs;
class CVadudDatabase;

// CDrSort collects the rows of one part from OpenSort to CloseSort (rows,
// table and names: doc/flex_rows_format.md).
//
// Rows: the key of a row is the part's SortMax + 1 (the part's keys start
// at its chunk index x 10000, doc/chunk_format.md). Its text is cut into
// segments at "#" (empty segments vanish); a segment that follows another
// and is a number of 1 to 9 digits other than 0 sets the weight of the
// following words (with SupportScore) and gives no words; any other segment
// after the first is read with its "#" in front. Each segment is cut into
// words by the shared word pipeline (core/text/WordCutter.h); positions count
// from 1 in every segment, over the words kept. UTF-16 text of an 8-bit part
// that Windows-1252 cannot hold whole is cut as it was read, each word then
// converted, so that the "?" standing for a character the code page lacks
// stays in its word.
//
// Work files (in the group's WorkData folder, removed when the object
// closes or dies, also on failure):
//   word file: per word entry the item row (key, weight with SupportScore,
//     position with SupportPhrases; int32 each), then the word as an int16
//     length and its bytes (8-bit part) or UTF-16 units (UTF-16 part);
//   SQL row file: per row an int32 length and the row text
//     "<SQLPart>,<key>,<chunk index>[,<CollectorId>]" (bytes or units).
//
// CloseSort inserts "insert into <TableName> values(<row text>,'<time>')"
// for every row in one transaction of the session's connection, sorts the
// word entries (by word, then key, entries of one word and key in the
// order written; memory bounded by the run size: the 8-bit words of a part
// go to the text sort of core/storage/TextWordSort.h as they are made, unless
// every comparison is to be traced, the others through the word file to
// the entry sort of core/storage/EntrySort.h) and builds the piece's files
// (CDrFIndex::BuildRowFindex) under a temporary name: the create form's
// file name, the update form's output name (SetOutputName), or else the
// companion it reached (a companion of a temporary name). The transaction
// is committed only when the files are complete. Nothing is moved into
// place here: the caller publishes its pieces together (CDrFIndex
// RenameIndex, RenameUpdate) or drops them with their rows. Any failure
// before the commit rolls the rows back, removes the files built and
// publishes nothing. A part without rows touches no database.
//
// Keys: the chunks of a new part or companion are reserved held
// (CDrChunker::Reserve) and stay held after the close, until the caller
// publishes or drops the piece; a sorter that ends before its piece's
// header names them (abandoned, or failed) returns them, with the rows it
// committed. The update form first deletes the rows of the part's chunk
// above its last key, which a close killed between its commit and its
// publish left.
//
// Borrows the settings for its life. One thread. Raises CDrSortException
// (message forms, 11), wraps other CExceptions behind "General Error
// (Module:DrSort,Method:...)" and turns anything else into
// CDrSortUnknownException.
class CDrSort {
 public:
  // Entries sorted in memory at a time: a run of the entry sort, and a
  // segment of the text sort at most (whose memory bound,
  // CTextWordSort::kSegmentBytes, may end it first).
  static constexpr int32_t kRunSize = 131072;
  static constexpr int32_t kTextRunSize = 1 << 19;

  explicit CDrSort(CGlobalDefs* settings, int32_t run_size = kRunSize);
  ~CDrSort();
  CDrSort(const CDrSort&) = delete;
  CDrSort& operator=(const CDrSort&) = delete;

  // Create form: a new part written under file_name; takes the part's
  // chunks (InitialChunkCount of them) from the index's chunk file.
  int OpenSort(const char* index_name, const char* file_name, int32_t collector_id,
               int32_t support_score, int32_t support_phrases, int32_t use_stemming,
               int32_t use_unicode, const char16_t* separators, int32_t use_default_separators,
               int32_t save_connection, int32_t chunk_count, int32_t initial_chunk_count,
               int32_t index_add_id);
  // Update form: continues part_name, or its last companion that is not
  // full, or a new companion with new chunks; the words of the part reached
  // are copied in first, so that it is rebuilt from old and new words.
  int OpenSort(const char* index_name, const char* part_name, int32_t collector_id);

  // Adds one row. sql_part must pass CheckSqlPart. text_no is the
  // caller's number of the text (0: none); a row that the database refuses
  // when the piece closes is named by it.
  int WriteFindexRow(const char16_t* sql_part, const char16_t* text, int32_t text_no = 0);
  int WriteFindexRowT(std::string_view sql_part, std::string_view text);
  int WriteFindexRowW(std::u16string_view sql_part, std::u16string_view text);
  // Inserts, sorts and builds. The object is spent.
  int CloseSort();

  // The name the update form's piece is built under (a temporary name
  // whose "<name>.sdx" the caller reserved); by default the name reached.
  void SetOutputName(std::string name) { output_name_ = std::move(name); }

  const CIndexHeader& Header() const { return header_; }
  // The part name the words belong to ("<p>" or "<p>_ADD_<n>" for update).
  const std::string& TargetName() const { return header_.IndexName; }
  // The update form's companion number reached (0: the part itself).
  int32_t AddId() const { return current_add_id_; }
  // The update form continues a published part in its own chunk (rather
  // than a new companion with new chunks): its rows go above that part's
  // last key, SortMax at the open.
  bool ContinuesPart() const { return create_ == 0 && continues_part_; }

  // 1 to 9 decimal digits (or nothing).
  static bool IsNumber(std::string_view text);
  // Refuses (CDrSortException) an SQL part holding ";" outside a quoted
  // literal, whether a backslash in a literal escapes the next character
  // or not: one row stays one statement on every database.
  static void CheckSqlPart(std::u16string_view sql_part);

 private:
  void OpenWorkFiles();
  void SetRules(const char16_t* separators, int32_t use_default, bool stemming);
  // Cuts one segment-split text; Char is char or char16_t. The words of an
  // 8-bit part are 8-bit: UTF-16 text is cut as it was read
  // (CWordCutter::CutTextAsRead).
  template <class Char>
  void WriteWords(std::basic_string_view<Char> text, int32_t key);
  // Adds one row (the SQL part's row text in SqlChar, 8-bit for an 8-bit
  // part) and the words of its text, under the next key; method names the
  // caller in failures.
  template <class SqlChar, class Char>
  void WriteRow(std::basic_string_view<SqlChar> sql_part, std::basic_string_view<Char> text,
                const char* method);
  void InsertSqlRows(CVadudDatabase& database);
  // Returns the chunks this sorter reserved while no header names them
  // (first deleting their rows on rows when given); never throws.
  void ReturnOwnChunks(CVadudDatabase* rows) noexcept;
  // Deletes the rows of the part's chunk above its last key.
  void DeleteRowsAboveKeys(const std::string& part);
  void RemoveWorkFiles();
  // Starts the text sort for an 8-bit part when comparisons are not traced.
  void StartTextSort();
  // Hands the entries of the word file (from its start) to the text sort,
  // and empties the file.
  void FeedTextSort();

  CGlobalDefs* settings_;
  const int32_t run_size_;
  CIndexHeader header_;
  std::unique_ptr<CGlobalRules> rules_;
  std::unique_ptr<CWordCutter> cutter_;
  CMFile word_file_;
  CMFile sql_file_;
  std::string word_path_;
  std::string sql_path_;
  int32_t create_ = 1;
  int32_t collector_id_ = -1;
  int32_t current_add_id_ = 0;
  // Rows written to this object's SQL row file, and the caller's text
  // number of each row written through WriteFindexRow.
  int32_t rows_ = 0;
  std::vector<int32_t> row_texts_;
  bool open_ = false;
  // The chunks of header_ were reserved by this sorter and no header names
  // them yet: an abandoned sorter returns them.
  bool owns_chunks_ = false;
  std::string output_name_;
  // The update form reached a published part (rather than a new companion).
  bool continues_part_ = false;
  std::unique_ptr<CTextWordSort> text_sort_;
};
