/*
 * Collects the rows of one flex-data part between an OpenSort and CloseSort. Each row gets the
 * next key above the part's SortMax. Its SQL text, followed by the key, chunk and collector
 * numbers, goes into a length-prefixed SQL work file, and its text is cut into word entries. Those
 * entries go straight to the in-memory text sort when one runs, and otherwise into the word work
 * file. The create form reserves fresh chunks, while the update form walks the part's companions
 * to the first that is not full and copies that companion's words in. CloseSort replays the SQL
 * file as inserts in one transaction, sorts the words and builds the findex files, committing only
 * after the build. owns_chunks_ records whether reserved chunks must still be returned by the
 * failure path or the destructor.
 */
#include "flexdata/DrSort.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

#include "core/storage/EntrySort.h"
#include "core/storage/FindexWriter.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "platform/StepPoints.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "core/storage/WordSource.h"
#include "core/Value.h"
#include "core/data/VadudDatabase.h"
#include "flexdata/DrChunker.h"
#include "flexdata/DrFIndex.h"
#include "platform/CodePage.h"

namespace {

constexpr char kTraceOpen[] = "DRLIB.CDrSort.OpenSort";
constexpr char kTraceOpenError[] = "DRLIB_ERROR.CDrSort.OpenSort";
constexpr char kTraceClose[] = "DRLIB.CDrSort.CloseSort";
constexpr char kTraceCloseError[] = "DRLIB_ERROR.CDrSort.CloseSort";
constexpr char kTraceWords[] = "DRLIB.CDrSort.WriteFindexRowT";

template <class Body>
decltype(auto) Guard(std::string_view method, Body&& body) {
  // Every public entry runs its body through this, so failures leave only as the two DrSort
  // exception types.
  return GuardMethod<CDrSortException, CDrSortUnknownException>(method, std::forward<Body>(body));
}

// A null C string becomes empty, so names and paths never hold a null pointer.
std::string Text(const char* text) { return text ? text : ""; }

// What follows a row's SQL part in the key file: ",key,extra" and, in a
// collector's part, ",collector".
std::string RowNumbers(int32_t key, int32_t extra, int32_t collector_id) {
  // Example: key 30001 and extra 3 give ",30001,3". With collector 7 they give ",30001,3,7", and
  // collector -1 adds nothing.
  std::string numbers(1, ',');
  numbers += std::to_string(key);
  numbers += ',';
  numbers += std::to_string(extra);
  if (collector_id != -1) {
    numbers += ',';
    numbers += std::to_string(collector_id);
  }
  return numbers;
}

// Removes the pair of a part that was built but is not to be published.
void RemoveBuilt(CGlobalDefs* settings, const std::string& name) noexcept {
  try {
    // Any failure is only traced, because this runs on the failure path of CloseSort, which is
    // already rethrowing.
    CDrFIndex part(settings);
    part.DropSingleIndex(name.c_str(), nullptr, nullptr, 0);
  } catch (...) {
    WriteTrace(1, kTraceCloseError, "Error removing temporary findex: %s", name);
  }
}

template <class Char>
std::basic_string<Char> Widen(std::string_view text) {
  if constexpr (sizeof(Char) == 1) {
    return std::string(text);
  } else {
    return AnsiToWide(text);
  }
}

}  // namespace

CDrSort::CDrSort(CGlobalDefs* settings, int32_t run_size)
    : settings_(settings), run_size_(run_size < 1 ? 1 : run_size) {}

CDrSort::~CDrSort() {
  // Work files are removed first. Chunks go back with no database, so any rows committed to them
  // are not deleted here.
  RemoveWorkFiles();
  ReturnOwnChunks(nullptr);
}

void CDrSort::ReturnOwnChunks(CVadudDatabase* rows) noexcept {
  // The flag is cleared before any work, so a second call (the destructor after a failed close)
  // does nothing even if this one threw.
  if (!owns_chunks_) return;
  owns_chunks_ = false;
  try {
    if (rows != nullptr) {
      // Deletes every row tagged with this sorter's chunk index, Extra1. The table name was
      // checked by CheckTableName at open.
      const std::string sql = "DELETE FROM " + header_.TableName +
                              " WHERE repository_chunk_id = " + std::to_string(header_.Extra1);
      int16_t columns = 0;
      rows->ExecuteSql(sql.c_str(), columns);
    }
    CDrChunker chunker(header_.TableName.c_str(), settings_);
    chunker.DeleteChunk(header_.Extra2, header_.Extra1);
    chunker.Release({header_.Extra2, header_.Extra1});
  } catch (...) {
    // The hold stays: the chunks go back once this process has ended.
    WriteTrace(1, kTraceCloseError, "Error returning chunk %i", header_.Extra1);
  }
}

void CDrSort::DeleteRowsAboveKeys(const std::string& part) {
  CVadudDatabase database(settings_);
  database.Connect();
  CDrFIndex::DeleteRowsAbove(database, header_.TableName, header_.Extra1, header_.SortMax,
                             "OpenIndexForUpdate");
  WriteTrace(settings_->TraceFlag2, kTraceOpen, "Rows above key %i of %s removed",
             header_.SortMax, part);
}

void CDrSort::RemoveWorkFiles() {
  // Both files are delete-on-close; closing them removes them. The text
  // sort removes its own.
  text_sort_.reset();
  try {
    // Close errors are swallowed because this runs in cleanup paths and the destructor, where a
    // throw would mask the first failure.
    word_file_.CloseFile();
  } catch (...) {
  }
  try {
    sql_file_.CloseFile();
  } catch (...) {
  }
}

void CDrSort::StartTextSort() {
  text_sort_.reset();
  // The text sort takes only 8-bit words, and it stays off while trace flag 3 is set, so every
  // comparison then goes through the traceable entry sort.
  if (header_.IndexType != kValueStr || GlobalTraceFlag(3) != 0) return;
  text_sort_ = std::make_unique<CTextWordSort>(*settings_, header_.GetItemsDef().GetItemCount(),
                                               std::min(run_size_, kTextRunSize));
}

void CDrSort::FeedTextSort() {
  const CItemsDef descriptor = header_.GetItemsDef();
  CSortEntry entry(&descriptor);
  entry.Key().type = kValueStr;
  // The words were written by WriteFastIndex, so they are committed and rewound before being read
  // back as sort entries.
  word_file_.MCommit();
  word_file_.Rewind();
  while (word_file_.ReadEntry(entry) == 0) {
    // A null string key is passed as an empty word rather than a null pointer.
    text_sort_->Add(entry.Key().sval ? entry.Key().sval : "", entry.Row()->Items());
  }
  // Reopening with create leaves the word file empty, so the copied words are not sorted a second
  // time at close.
  word_file_.GetFile(word_path_, kMFileCreate, kMFileDeleteOnClose);
}

bool CDrSort::IsNumber(std::string_view text) {
  // The nine-digit limit keeps the value at most 999999999, so std::stol fits an int32 without
  // overflow. Empty text passes, but callers never hand in an empty piece.
  if (text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// Whether text holds ";" outside a quoted literal, read with a backslash
// inside a literal as an ordinary character (standard SQL) or as escaping
// the character after it (what some databases do).
bool StatementEndOutsideQuotes(std::u16string_view text, bool backslash_escapes) {
  // Holds the quote character that opened the current literal, or 0 outside any literal.
  char16_t quote = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    const char16_t c = text[at];
    if (quote != 0) {
      if (backslash_escapes && c == u'\\') {
        // Skips the escaped character, so a quote right after a backslash does not end the
        // literal.
        ++at;
      } else if (c == quote) {
        // With 'it''s', the first ' closes the literal and the next ' reopens it at once, so the
        // doubled quote stays inside.
        quote = 0;  // a doubled quote closes and reopens
      }
    } else if (c == u'\'' || c == u'"') {
      quote = c;
    } else if (c == u';') {
      return true;
    }
  }
  return false;
}

}  // namespace

void CDrSort::CheckSqlPart(std::u16string_view sql_part) {
  // Refused when either reading sees a statement end: a database reads the
  // text one way or the other.
  if (StatementEndOutsideQuotes(sql_part, false) || StatementEndOutsideQuotes(sql_part, true)) {
    throw CDrSortException("The SQL part of a row may not hold \";\" outside a quoted text",
                           "WriteFindexRow", nullptr);
  }
}

void CDrSort::OpenWorkFiles() {
  try {
    CStr word_path;
    CStr sql_path;
    // The word file is opened before the SQL file is named. A failure on the second file still
    // removes the first through RemoveWorkFiles.
    CSTDFUN::GetWorkTempFileName(*settings_, word_path);
    word_path_ = Text(word_path.Text());
    word_file_.GetFile(word_path_, kMFileCreate, kMFileDeleteOnClose);
    CSTDFUN::GetWorkTempFileName(*settings_, sql_path);
    sql_path_ = Text(sql_path.Text());
    sql_file_.GetFile(sql_path_, kMFileCreate, kMFileDeleteOnClose);
    WriteTrace(settings_->TraceFlag2, kTraceOpen, "Opening temp file for words: FilePath: %s",
               word_path_);
  } catch (...) {
    WriteTrace(1, kTraceOpenError, "Error opening temporary file");
    RemoveWorkFiles();
    throw;
  }
}

void CDrSort::SetRules(const char16_t* separators, int32_t use_default, bool stemming) {
  // A negative use_default keeps header_.Separators as it was read from the part, because the
  // update form passes -1 to reuse them.
  CWStr parsed(separators != nullptr ? separators : u"");
  if (use_default >= 0) {
    CStringFuncU::ParseSeparators(parsed, use_default);
    header_.Separators = parsed.Text() ? parsed.Text() : u"";
  }
  // rules_ is built before cutter_, because the cutter keeps a raw pointer to it. The member order
  // destroys cutter_ first.
  rules_ = std::make_unique<CGlobalRules>(*settings_);
  cutter_ = std::make_unique<CWordCutter>(rules_.get(), header_.Separators, stemming);
  cutter_->SetTrace(settings_->TraceFlag3, kTraceWords);
}

int CDrSort::OpenSort(const char* index_name, const char* file_name, int32_t collector_id,
                      int32_t support_score, int32_t support_phrases, int32_t use_stemming,
                      int32_t use_unicode, const char16_t* separators,
                      int32_t use_default_separators, int32_t save_connection,
                      int32_t chunk_count, int32_t initial_chunk_count, int32_t index_add_id) {
  return Guard("OpenSort", [&] {
    const std::string index = Text(index_name);
    CDrFIndex::CheckTableName(index, "OpenSort");
    CSTDFUN::CheckPlainName(Text(file_name), "findex", "OpenSort");
    // Checked before anything is reserved, so a bad count takes no chunks.
    if (initial_chunk_count < 1) {
      throw CDrSortException("InitialChunkCount must be at least 1", "OpenSort", nullptr);
    }
    header_ = CIndexHeader();
    header_.IndexType = use_unicode != 0 ? kValueWStr : kValueStr;
    // Stemming applies only to 8-bit parts, and a UTF-16 part always stores 0.
    header_.SupportStemming = use_unicode != 0 ? 0 : (use_stemming != 0 ? 1 : 0);
    header_.SupportWeight = support_score != 0 ? 1 : 0;
    header_.SupportPhrases = support_phrases != 0 ? 1 : 0;
    header_.HasConnectionString = save_connection != 0 ? 1 : 0;
    header_.Extra3 = chunk_count;
    header_.Extra2 = initial_chunk_count;
    header_.KeyName = kFlexKeyName;
    header_.TableName = index;
    header_.IndexName = Text(file_name);
    // use_default_separators is mapped to 0 or 1, so the create form always parses the separators
    // it is given.
    SetRules(separators, use_default_separators != 0 ? 1 : 0, header_.SupportStemming != 0);
    OpenWorkFiles();
    StartTextSort();
    create_ = 1;
    collector_id_ = collector_id;
    current_add_id_ = index_add_id != -1 ? index_add_id : 0;
    WriteTrace(settings_->TraceFlag2, kTraceOpen, "Current add id: %i", current_add_id_);
    {
      CDrChunker chunker(index.c_str(), settings_);
      header_.Extra1 = chunker.Reserve(initial_chunk_count);
      // Set only after Reserve returns, so a failed reserve leaves nothing to return.
      owns_chunks_ = true;
      chunker.GiveBack();
    }
    // Keys start right above the chunk's base. With chunk index c, the first row gets c *
    // kChunkKeys + 1.
    header_.SortMax = header_.Extra1 * kChunkKeys;
    header_.KeyCount = 0;
    WriteTrace(settings_->TraceFlag2, kTraceOpen, "Index info set");
    header_.Trace();
    open_ = true;
    return 0;
  });
}

int CDrSort::OpenSort(const char* index_name, const char* part_name, int32_t collector_id) {
  return Guard("OpenSort", [&] {
    const std::string index = Text(index_name);
    const std::string part = Text(part_name);
    CDrFIndex::CheckTableName(index, "OpenSort");
    CSTDFUN::CheckPlainName(part, "findex", "OpenSort");
    create_ = 0;
    current_add_id_ = 0;
    CDrFIndex files(settings_);
    files.OpenIndex(part.c_str(), kDrFindexReadOnly);
    header_ = files.Header();
    files.CloseFiles();
    int32_t sort_max = header_.SortMax;
    int32_t key_count = header_.KeyCount;
    // A chunk count of 0 would make every part count as full, and the companion walk below would
    // never stop.
    if (header_.Extra2 == 0) {
      throw CDrSortException("Chunk count is 0 in existing index", "OpenIndexForUpdate", nullptr);
    }
    std::string reached = part;
    bool exists = true;
    int32_t n = 1;
    // A part is full once its key count reaches Extra2 * kChunkKeys. The product is taken in 64
    // bits so a large chunk count cannot overflow. The walk moves to "<part>" companion 1, then 2
    // and so on, stopping at the first companion that is not full or does not exist.
    while (int64_t{key_count} >= int64_t{header_.Extra2} * kChunkKeys) {
      const std::string companion = CompanionName(part, n);
      if (files.SingleIndexExists(companion.c_str()) != 0) {
        files.OpenIndex(companion.c_str(), kDrFindexReadOnly);
        header_ = files.Header();
        files.CloseFiles();
        sort_max = header_.SortMax;
        key_count = header_.KeyCount;
      } else {
        // A companion that does not exist yet starts empty on new chunks, Extra2 of them, and
        // keeps the other settings of the last header read. Its zero key count ends the loop.
        key_count = 0;
        CDrChunker chunker(index.c_str(), settings_);
        header_.Extra1 = chunker.Reserve(header_.Extra2);
        owns_chunks_ = true;
        chunker.GiveBack();
        sort_max = header_.Extra1 * kChunkKeys;
        exists = false;
      }
      reached = companion;
      ++n;
    }
    // 0 means the part itself was reached, and n means companion n.
    current_add_id_ = n - 1;
    header_.IndexName = reached;
    header_.TableName = index;
    // Separators come from the header that was read, and stemming is used only if the part stores
    // it and is 8-bit.
    SetRules(nullptr, -1, header_.SupportStemming != 0 && header_.IndexType == kValueStr);
    OpenWorkFiles();
    StartTextSort();
    if (exists) {
      try {
        files.OpenIndex(reached.c_str(), kDrFindexReadOnly);
        // The old words of the part reached are copied into the word file, so the rebuilt files
        // hold both old and new words.
        files.WriteFastIndex(word_file_);
        files.CloseFiles();
        if (text_sort_) FeedTextSort();
      } catch (CException& caught) {
        throw CDrSortException::Wrap("OpenIndexForUpdate", &caught);
      }
    }
    // header_ may still hold the last header that was read. The values for the part reached,
    // including a new companion's SortMax and zero count, are put in here, before
    // DeleteRowsAboveKeys reads SortMax.
    header_.SortMax = sort_max;
    header_.KeyCount = key_count;
    // Rows that a close killed between its commit and its publish left
    // above the part's keys: their keys are handed out again from here.
    if (exists) DeleteRowsAboveKeys(reached);
    continues_part_ = exists;
    collector_id_ = collector_id;
    WriteTrace(settings_->TraceFlag2, kTraceOpen, "Index info set");
    header_.Trace();
    open_ = true;
    return 0;
  });
}

int CDrSort::WriteFindexRow(const char16_t* sql_part, const char16_t* text, int32_t text_no) {
  return Guard("WriteFindexRow", [&] {
    const std::u16string_view sql = sql_part != nullptr ? sql_part : u"";
    const std::u16string_view words = text != nullptr ? text : u"";
    if (header_.IndexType == kValueStr) {
      // Text that the code page cannot hold whole is cut as it was read.
      if (IsAnsiText(words)) {
        // Text the code page holds whole goes through the 8-bit path whole, SQL part included.
        WriteFindexRowT(WideToAnsi(sql), WideToAnsi(words));
      } else {
        // Only the SQL part is narrowed here. The text stays UTF-16 and is cut as it was read,
        // then each word is converted.
        WriteRow(std::string_view(WideToAnsi(sql)), words, "WriteFindexRow");
      }
    } else {
      WriteFindexRowW(sql, words);
    }
    // rows_ has already counted this row, so its index is rows_ - 1. Rows written through
    // WriteFindexRowT or WriteFindexRowW get 0. Example: two such rows, then this call with
    // text_no 5, gives [0, 0, 5].
    row_texts_.resize(static_cast<size_t>(rows_ - 1), 0);
    row_texts_.push_back(text_no);
    return 0;
  });
}

template <class Char>
void CDrSort::WriteWords(std::basic_string_view<Char> text, int32_t key) {
  // The weight defaults to 1 and keeps the last weight set for every later segment. The key never
  // changes within a row.
  int32_t items[3] = {key, 1, 0};
  const int32_t weight_at = header_.SupportWeight != 0 ? 1 : -1;
  const int32_t position_at = header_.SupportPhrases != 0 ? (weight_at > 0 ? 2 : 1) : -1;
  // Example: with both score and phrases each entry is key, weight and position, so row_bytes is
  // 12. With phrases only, the position sits at index 1 and row_bytes is 8.
  const int32_t row_bytes = 4 * (1 + (weight_at > 0 ? 1 : 0) + (position_at > 0 ? 1 : 0));
  bool after_segment = false;
  std::basic_string<Char> segment;
  size_t start = 0;
  // The "<=" lets the piece after the last "#" be read. When no "#" remains, end becomes size and
  // start ends at size + 1.
  while (start <= text.size()) {
    size_t end = text.find(static_cast<Char>('#'), start);
    if (end == std::basic_string_view<Char>::npos) end = text.size();
    const std::basic_string_view<Char> piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (after_segment && weight_at > 0) {
      std::string narrow;
      if constexpr (sizeof(Char) == 1) {
        narrow = std::string(piece);
      } else {
        narrow = WideToAnsi(piece);
      }
      // Example: "a b#5#c" cuts "a b", sets the weight to 5 for the words that follow, and cuts
      // "c" with no "#" in front, because the weight cleared after_segment. "#0" and ten-digit
      // pieces are read as words.
      if (IsNumber(narrow) && std::stol(narrow) != 0) {
        items[weight_at] = static_cast<int32_t>(std::stol(narrow));
        after_segment = false;
        continue;
      }
    }
    segment.clear();
    if (after_segment) segment += static_cast<Char>('#');
    segment.append(piece);
    // Positions restart at 1 in every segment, and only words the cutter hands back are counted.
    int32_t position = 0;
    // An 8-bit word (std::string_view) of an 8-bit part, or a UTF-16
    // word (std::u16string) of a UTF-16 part.
    auto write = [&](const auto& word) {
      if (position_at > 0) items[position_at] = ++position;
      using Unit = typename std::decay_t<decltype(word)>::value_type;
      constexpr bool kEightBit = sizeof(Unit) == 1;
      if constexpr (kEightBit) {
        // 8-bit words bypass the word file while the text sort runs, so the sort's memory bound
        // replaces the file.
        if (text_sort_) {
          text_sort_->Add(word, items);
          return;
        }
      }
      word_file_.WriteVoid(items, row_bytes);
      // The length is written in code units: bytes for 8-bit words and UTF-16 units for wide
      // words.
      word_file_.WriteShort(static_cast<int16_t>(word.size()));
      if constexpr (kEightBit) {
        word_file_.WriteStr(word.data(), static_cast<int32_t>(word.size()));
      } else {
        word_file_.WriteStrW(word.data(), static_cast<int32_t>(word.size()));
      }
    };
    if constexpr (sizeof(Char) == 1) {
      cutter_->CutText(segment, write);
    } else if (header_.IndexType == kValueStr) {
      cutter_->CutTextAsRead(segment, [&](std::string_view word) { write(word); });
    } else {
      cutter_->CutTextW(segment, write);
    }
    after_segment = true;
  }
}

template <class SqlChar, class Char>
void CDrSort::WriteRow(std::basic_string_view<SqlChar> sql_part,
                       std::basic_string_view<Char> text, const char* method) {
  constexpr bool kEightBitRow = sizeof(SqlChar) == 1;
  if (!open_) throw CDrSortException("Index not open", method, nullptr);
  if constexpr (kEightBitRow) {
    // Checked before the key is taken, so a refused row uses up no key and writes nothing.
    CheckSqlPart(AnsiToWide(sql_part));
  } else {
    CheckSqlPart(sql_part);
  }
  ++header_.KeyCount;
  ++header_.SortMax;
  const int32_t key = header_.SortMax;
  std::basic_string<SqlChar> row(sql_part);
  const std::string numbers = RowNumbers(key, header_.Extra1, collector_id_);
  if constexpr (kEightBitRow) {
    row += numbers;
  } else {
    row += AnsiToWide(numbers);
  }
  // The length is in code units. InsertSqlRows reads back length bytes, or length * 2 for a wide
  // part.
  sql_file_.WriteInt(static_cast<int32_t>(row.size()));
  if constexpr (kEightBitRow) {
    sql_file_.WriteVoid(row.data(), static_cast<int32_t>(row.size()));
  } else {
    sql_file_.WriteStrW(row.data(), static_cast<int32_t>(row.size()));
  }
  WriteWords<Char>(text, key);
  // Counted last. InsertSqlRows reads exactly rows_ records from the SQL file.
  ++rows_;
}

int CDrSort::WriteFindexRowT(std::string_view sql_part, std::string_view text) {
  return Guard("WriteFindexRowT", [&] {
    WriteRow(sql_part, text, "WriteFindexRowT");
    return 0;
  });
}

int CDrSort::WriteFindexRowW(std::u16string_view sql_part, std::u16string_view text) {
  return Guard("WriteFindexRowW", [&] {
    WriteRow(sql_part, text, "WriteFindexRowW");
    return 0;
  });
}

void CDrSort::InsertSqlRows(CVadudDatabase& database) {
  // One timestamp is taken for the whole close, so every inserted row carries the same time.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  CTimestamp stamp;
  CSTDFUN::SystemTimeToTimestamp(&local, &stamp);
  CStr time_text;
  CSTDFUN::TimestampToText(&stamp, time_text);
  const std::u16string head = AnsiToWide("insert into " + header_.TableName + " values(");
  const std::u16string tail = AnsiToWide(",'" + Text(time_text.Text()) + "')");
  const bool wide = header_.IndexType != kValueStr;
  sql_file_.Rewind();
  std::u16string statement;
  std::string bytes;
  std::u16string units;
  for (int32_t row = 0; row < rows_; ++row) {
    int32_t length = 0;
    sql_file_.ReadInt(length);
    // A negative length can only come from a damaged file, and it would otherwise resize the
    // buffer to a huge size.
    if (length < 0) throw CDrSortException("Damaged work file %S", "CloseSort", nullptr, sql_path_);
    statement = head;
    if (wide) {
      units.resize(static_cast<size_t>(length));
      sql_file_.ReadData(units.data(), length * 2);
      statement += units;
    } else {
      bytes.resize(static_cast<size_t>(length));
      sql_file_.ReadData(bytes.data(), length);
      statement += AnsiToWide(bytes);
    }
    statement += tail;
    try {
      database.ExecuteSqlW(statement);
    } catch (const CException& refused) {
      // The row is named by the text it came with, which the caller handed
      // in long before this close.
      const size_t at = static_cast<size_t>(row);
      // Rows with no text number from the caller are named by their 1-based place in the piece
      // instead.
      if (at < row_texts_.size() && row_texts_[at] > 0) {
        throw CDrSortException("The database refused the row of text %i", "CloseSort", &refused,
                               row_texts_[at]);
      }
      throw CDrSortException("The database refused row %i of the piece", "CloseSort", &refused,
                             row + 1);
    }
  }
}

int CDrSort::CloseSort() {
  return Guard("CloseSort", [&] {
    if (!open_) throw CDrSortException("Index not open", "CloseSort", nullptr);
    // Cleared first, so a second CloseSort fails with "Index not open" even after this one has
    // thrown.
    open_ = false;
    WriteTrace(settings_->TraceFlag2, kTraceClose, "Closing Data File");
    sql_file_.MCommit();
    word_file_.MCommit();
    std::unique_ptr<CVadudDatabase> database;
    const std::string target = header_.IndexName;
    // The piece is built under a name of the caller's (reserved by it, or
    // a companion of one); nothing is moved into place here.
    const std::string built = create_ != 0 || output_name_.empty() ? target : output_name_;
    bool committed = false;
    try {
      // With no rows there is no connection and no transaction, so the database is never touched.
      if (rows_ > 0) {
        database = std::make_unique<CVadudDatabase>(settings_);
        database->OpenConnection();
        database->BeginTransaction();
        InsertSqlRows(*database);
      }
      sql_file_.CloseFile();

      std::unique_ptr<CWordSource> words;
      if (text_sort_) {
        text_sort_->Finish();
        WriteTrace(settings_->TraceFlag2, kTraceClose, "Words sorted: %i",
                   static_cast<int32_t>(text_sort_->Entries()));
        // The text sort already holds the sorted words, and it is handed over as the word source.
        words = std::move(text_sort_);
      } else {
        auto sorted = std::make_unique<CMFile>();
        CEntrySort sort(*settings_, header_.GetItemsDef(),
                        static_cast<int16_t>(header_.IndexType), run_size_);
        sort.on_level_one = [this](int64_t entries) {
          WriteTrace(settings_->TraceFlag2, kTraceClose, "Words sorted: %i",
                     static_cast<int32_t>(entries));
        };
        word_file_.Rewind();
        sort.Sort(word_file_, *sorted, 1);
        words = std::make_unique<CSortFileWords>(std::move(sorted), header_.GetItemsDef(),
                                                 static_cast<int16_t>(header_.IndexType));
      }

      WriteTrace(settings_->TraceFlag2, kTraceClose, "Building index");
      // The files are built under the temporary name. The name is then restored, so TargetName
      // still gives the part name.
      header_.IndexName = built;
      CDrFIndex part(settings_);
      part.BuildRowFindex(header_, *words);
      words.reset();
      part.CloseFiles();
      header_.IndexName = target;
      if (database) {
        // The inserts are committed only after the files are complete, so a failed build rolls
        // every row back.
        database->EndTransaction(1);
        committed = true;
      }
      step_points::Reach("DrSort.Committed");
      // The piece's chunks are named by its built header from here, and
      // stay held: the caller's close publishes the piece or drops it with
      // its rows.
      owns_chunks_ = false;
      if (database) database->CloseConnection();
      WriteTrace(settings_->TraceFlag2, kTraceClose, "Index build OK");
    } catch (...) {
      WriteTrace(1, kTraceCloseError, "Error building index");
      // The rollback is attempted only if the commit never happened. Its own failure is traced so
      // that the original exception is still the one rethrown.
      if (database && !committed) {
        try {
          database->EndTransaction(0);
        } catch (...) {
          WriteTrace(1, kTraceCloseError, "Error closing index");
        }
      }
      if (!committed) RemoveBuilt(settings_, built);
      header_.IndexName = target;
      RemoveWorkFiles();
      // A new companion's chunk goes back, with the rows committed to it.
      ReturnOwnChunks(committed ? database.get() : nullptr);
      throw;
    }
    RemoveWorkFiles();
    return 0;
  });
}
