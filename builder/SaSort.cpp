#include "builder/SaSort.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <new>
#include <optional>

#include "core/data/DefinitionSql.h"
#include "core/storage/BatchWorker.h"
#include "core/storage/TextWordSort.h"
#include "core/storage/SortWorkFile.h"
#include "builder/BuildProgress.h"
#include "builder/TextFunctions.h"
#include "core/storage/EntrySort.h"
#include "core/GlobalDefs.h"
#include "core/text/GlobalRules.h"
#include "core/Guard.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "core/text/WordCutter.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

constexpr char kTraceSql[] = "SALIB.sort->sortfindextable";
constexpr char kTraceSort[] = "SALIB.Sasort->SortFindexTable";
constexpr char kTraceNext[] = "SALIB.Sasort->SortNext";
constexpr char kTraceRows[] = "SALIB.Sasort->WriteFindexRows";

// Entries read out of a sort between two progress reports.
constexpr int64_t kEntriesPerStep = 65536;
// A "Words Sorted" line about every this many entries.
constexpr int32_t kWordsSortedStep = 100000;

// The sorted words as the findex writer reads them, advancing the progress
// from `from` to build_progress::kSorted as the entries come out (the text
// sort merges its segments while they are read; the general road's result
// is read from its file). Owns the source.
class CReadOutProgress final : public CWordSource {
 public:
  CReadOutProgress(std::unique_ptr<CWordSource> words, CGlobalDefs& settings, int32_t from,
                   int64_t total)
      : words_(std::move(words)), span_(settings, from, build_progress::kSorted), total_(total) {
    span_.Begin(0, 1);
  }
  bool NextWord(CSortEntry& word) override {
    if (words_->NextWord(word)) return true;
    if (total_ > 0) span_.Set(0, 1, total_, total_);
    return false;
  }
  int32_t ReadItems(int32_t* rows, int32_t max_rows) override {
    const int32_t count = words_->ReadItems(rows, max_rows);
    read_ += count;
    if (read_ >= next_step_) {
      next_step_ = read_ + kEntriesPerStep;
      span_.Set(0, 1, read_, total_);
    }
    return count;
  }

 private:
  std::unique_ptr<CWordSource> words_;
  const build_progress::CProgressSpan span_;
  const int64_t total_;
  int64_t read_ = 0;
  int64_t next_step_ = kEntriesPerStep;
};

template <class Body>
decltype(auto) Guarded(std::string_view method, Body&& body) {
  return GuardMethod<CSaSortException, CSaSortUnknownException>(method,
                                                                std::forward<Body>(body));
}


// "year-month-day hour:minute:second" with leading zeros, so that texts
// compare as their times do.
std::string TimestampLiteral(const CTimestamp& time) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", time.year, time.month,
                time.day, time.hour, time.minute, time.second);
  return text;
}

CTimestamp Now() {
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  CTimestamp stamp;
  CSTDFUN::SystemTimeToTimestamp(&local, &stamp);
  return stamp;
}

// Releases the column cache of a database on every way out of the reading.
class CCacheRelease {
 public:
  explicit CCacheRelease(CVadudDatabase& database) : database_(database) {}
  ~CCacheRelease() { database_.ReleaseColumnCache(); }
  CCacheRelease(const CCacheRelease&) = delete;
  CCacheRelease& operator=(const CCacheRelease&) = delete;

 private:
  CVadudDatabase& database_;
};

}  // namespace

// CSortFeed takes the entries in the order WriteFindexRows makes them.
// Raw: each goes to the raw work file (row items, then the key as CMFile
// writes values) for SortLevelOne to read back. Text (8-bit text findexes,
// comparisons not traced): each goes to the text sort. Borrows its target;
// one per build. A non-text entry in text mode cannot occur (the database
// hands text to a text findex) and is refused as a failed sort.
class CSortFeed {
 public:
  explicit CSortFeed(CMFile& raw) : raw_(&raw) {}
  CSortFeed(CTextWordSort& text, std::function<void(int64_t)> on_step)
      : text_(&text), on_step_(std::move(on_step)) {}
  CSortFeed(const CSortFeed&) = delete;
  CSortFeed& operator=(const CSortFeed&) = delete;

  // Whether text words go to the text sort, which takes them where they
  // are cut, a text's words through one InPlace (stored words hold no NUL:
  // core/text/WordCutter.h), then TextCut. Else they come to Text. Words
  // that are not cut in place (those of text as read) come to Text either
  // way, then TextCut.
  bool CutsInPlace() const { return raw_ == nullptr; }
  CTextWordSort::CInPlace InPlace() { return CTextWordSort::CInPlace(*text_); }
  // After each text cut in place: a "Words Sorted" step about every
  // kWordsSortedStep entries.
  void TextCut() {
    const int64_t entries = text_->Entries();
    if (entries >= next_step_) {
      next_step_ = entries + kWordsSortedStep;
      on_step_(entries);
    }
  }
  void Text(const CItemsRow& row, std::string_view word) {
    if (raw_ == nullptr) {
      text_->Add(word, row.Items());
      return;
    }
    raw_->WriteItemRow(row);
    raw_->WriteShort(static_cast<int16_t>(word.size()));
    raw_->WriteStr(word.data(), static_cast<int32_t>(word.size()));
  }
  void Wide(const CItemsRow& row, const std::u16string& word) {
    Raw().WriteItemRow(row);
    raw_->WriteShort(static_cast<int16_t>(word.size()));
    raw_->WriteStrW(word.data(), static_cast<int32_t>(word.size()));
  }
  void Int(const CItemsRow& row, int32_t value) {
    Raw().WriteItemRow(row);
    raw_->WriteInt(value);
  }
  void Date(const CItemsRow& row, const CTimestamp& value) {
    Raw().WriteItemRow(row);
    raw_->WriteData(value);
  }
  void Finish() {
    if (raw_ != nullptr) raw_->MCommit();
  }

 private:
  CMFile& Raw() {
    if (raw_ == nullptr) {
      throw CSaSortException("Entry that is not text in a text findex", "WriteFindexRows",
                             nullptr);
    }
    return *raw_;
  }

  CMFile* raw_ = nullptr;
  CTextWordSort* text_ = nullptr;
  std::function<void(int64_t)> on_step_;
  // The entries at which on_step_ comes next.
  int64_t next_step_ = kWordsSortedStep;
};

CSaSort::CSaSort(CGlobalDefs* settings, int32_t run_size, int32_t text_run_size)
    : settings_(settings), run_capacity_(run_size), text_run_capacity_(text_run_size) {
  assert(settings != nullptr);  // the caller's settings are required
  assert(run_size > 0 && text_run_size > 0);  // a run holds at least one entry
}

CSaSort::~CSaSort() = default;

std::string CSaSort::BuildStatement(const CIndexHeader& header) {
  const CDefinitionSource source = DefinitionSourceOf(header);
  if (header.SortMax <= 0) return DefinitionSelect(source);
  if (header.UseUpdateKey != 0) {
    return DefinitionSelect(source, header.UpdateKeyName,
                            "'" + TimestampLiteral(header.LastUpdateTime) + "'");
  }
  return DefinitionSelect(source, header.KeyName, std::to_string(header.SortMax));
}

int32_t CSaSort::NextIndexType(int32_t current, int16_t column_type) {
  // Rows: the column's type 1 to 4; columns: the current type 0 to 4.
  static constexpr std::array<std::array<int32_t, 5>, 4> kNext = {{
      {1, 1, 2, 2, 4},
      {2, 2, 2, 2, 4},
      {3, 2, 2, 3, 4},
      {4, 4, 4, 4, 4},
  }};
  if (column_type < kValueInt || column_type > kValueWStr || current < 0 || current > 4) {
    return kValueStr;
  }
  return kNext[column_type - 1][current];
}

int CSaSort::SortFindexTable(CIndexHeader* header, CMFile& result) {
  return Guarded("SortFindexTable", [&] {
    const std::unique_ptr<CWordSource> words = Sort(header, &result);
    if (words) WriteSorted(*words, result);
    return 0;
  });
}

std::unique_ptr<CWordSource> CSaSort::SortFindexWords(CIndexHeader* header) {
  return Guarded("SortFindexTable", [&] { return Sort(header, nullptr); });
}

std::unique_ptr<CWordSource> CSaSort::Sort(CIndexHeader* header, CMFile* result) {
  header_ = header;
  // W5: the raw entries (unless they go to the text sort), sorted by the
  // core's entry sort (core/storage/EntrySort.h).
  std::optional<CSortWorkFile> w5;
  std::unique_ptr<CTextWordSort> text;
  std::unique_ptr<CSortFeed> feed;

  const std::string sql = BuildStatement(*header);
  WriteTrace(settings_->TraceFlag1, kTraceSql, "Executing SQL. SQL: %s",
             sql);
  const CTimestamp now = Now();
  header->BuildTime = now;
  header->LastUpdateTime = now;

  {
    CVadudDatabase database(settings_);
    database.OpenConnection();
    int16_t column_count = 0;
    database.ExecuteSql(sql.c_str(), column_count);

    int32_t index_type = 0;
    for (int i = 0; i < header->Columns.GetCount(); ++i) {
      CNameEntry column;
      header->Columns.GetAt(i, column);
      const int16_t column_type = database.MapColumnTypeByName(column.text.c_str());
      if (column_type == kValueWStr) header->SupportStemming = 0;
      index_type = NextIndexType(index_type, column_type);
    }
    header->IndexType = index_type;
    WriteTrace(settings_->TraceFlag1, kTraceSort, "Findex Type: %i", index_type);
    // An 8-bit findex cuts text that the code page cannot hold whole as it
    // was read (CRowWords::TextAsRead).
    database.SetTextAsRead(index_type == kValueStr);

    if (TextSort()) {
      WriteTrace(settings_->TraceFlag1, kTraceSort, "Starting level one sort");
      text = std::make_unique<CTextWordSort>(*settings_, header->GetItemsDef().GetItemCount(),
                                             text_run_capacity_);
      feed = std::make_unique<CSortFeed>(*text, [this](int64_t sorted) {
        WriteTrace(settings_->TraceFlag1, kTraceSort, "Words Sorted: %i", sorted);
      });
    } else {
      feed = std::make_unique<CSortFeed>(w5.emplace(*settings_).Create());
    }
    settings_->SetProgress(build_progress::kReading);
    try {
      WriteFindexRows(*feed, database);
    } catch (const CVadudDatabaseWarning& warning) {
      CException copy(warning);
      WriteTrace(1, kTraceSort,
                 "Fetching database rows interupted because of database warning (probably a "
                 "harmless no rows available): %S",
                 std::u16string(copy.GetErrorString(100)));
      feed->Finish();
    }
    database.CloseConnection();
  }
  settings_->SetProgress(build_progress::kRowsRead);

  if (text) {
    WriteTrace(settings_->TraceFlag1, kTraceSort, "Staring level two sort");
    text->Finish();
    const int64_t total = text->Entries();
    return std::make_unique<CReadOutProgress>(std::move(text), *settings_,
                                              build_progress::kLevelOne, total);
  }

  WriteTrace(settings_->TraceFlag1, kTraceSort, "Starting level one sort");
  CMFile& raw = w5->File();
  raw.Rewind();
  CEntrySort sort(*settings_, header->GetItemsDef(), static_cast<int16_t>(header->IndexType),
                  run_capacity_);
  int64_t since_line = 0;
  int64_t written = 0;
  sort.on_run = [&](int32_t, int64_t entries) {
    since_line += entries - written;
    written = entries;
    if (since_line >= kWordsSortedStep) {
      WriteTrace(settings_->TraceFlag1, kTraceSort, "Words Sorted: %i", static_cast<int32_t>(entries));
      since_line = 0;
    }
  };
  // The merge passes and the read-out of the result by the findex writer
  // take equal parts of the span after level one; sorted into a result
  // file, the passes take it all.
  const build_progress::CProgressSpan span(*settings_, build_progress::kLevelOne,
                                           build_progress::kSorted);
  const int64_t read_out = result != nullptr ? 0 : 1;
  int32_t passes_made = 0;
  sort.on_level_one = [&](int64_t) {
    settings_->SetProgress(build_progress::kLevelOne);
    WriteTrace(settings_->TraceFlag1, kTraceSort, "Staring level two sort");
  };
  sort.on_merging = [&](int32_t pass_no, int32_t passes, int64_t merged, int64_t entries) {
    span.Set(pass_no - 1, passes + read_out, merged, entries);
  };
  sort.on_pass = [&](int32_t pass_no, int32_t passes, int32_t runs) {
    WriteTrace(settings_->TraceFlag1, kTraceNext, "Sorting. Turns Left: %i", runs);
    span.Begin(pass_no, passes + read_out);
    passes_made = passes;
  };
  auto sorted = std::make_unique<CMFile>();
  const int64_t entries = sort.Sort(raw, *sorted, 1);
  if (result != nullptr) {
    // The last merge of one run (none for no entries) ends the span.
    settings_->SetProgress(entries > 0 ? build_progress::kSorted : build_progress::kLevelOne);
    sorted->moveto(*result);
    return nullptr;
  }
  return std::make_unique<CReadOutProgress>(
      std::make_unique<CSortFileWords>(std::move(sorted), header->GetItemsDef(),
                                       static_cast<int16_t>(header->IndexType)),
      *settings_, span.Value(passes_made, passes_made + 1, 0, 1), entries);
}

void CSaSort::WriteSorted(CWordSource& words, CMFile& result) {
  const CItemsDef descriptor = header_->GetItemsDef();
  const size_t item_count = static_cast<size_t>(descriptor.GetItemCount());
  constexpr int32_t kRows = 4096;
  std::vector<int32_t> rows(kRows * item_count);
  CSortEntry word(nullptr);
  word.Key().type = static_cast<int16_t>(header_->IndexType);
  CSortWorkFile out(*settings_);
  CMFile& file = out.Create();
  while (words.NextWord(word)) {
    int32_t count;
    while ((count = words.ReadItems(rows.data(), kRows)) > 0) {
      for (int32_t row = 0; row < count; ++row) {
        file.WriteVoid(rows.data() + static_cast<size_t>(row) * item_count,
                       descriptor.GetRowSize());
        file.WriteValue(word.Key());
      }
    }
  }
  file.MCommit();
  file.Rewind();
  file.moveto(result);
}

bool CSaSort::TextSort() const {
  return header_->IndexType == kValueStr && GlobalTraceFlag(3) == 0;
}

namespace {

// CRowWords makes the word entries of rows for a feed: a row's key, then
// each column's weight and value; 8-bit and wide text through the text
// functions and the word pipeline (one entry a word), numbers and dates one
// entry each. The text of an 8-bit findex that the code page cannot hold
// whole comes as it was read (TextAsRead) and gives 8-bit words. Positions
// count the words of a row from 1, each column after the first one further
// on; numbers and dates take position 0. Borrows the settings, the header
// and the feed; one thread at a time.
class CRowWords {
 public:
  CRowWords(CGlobalDefs& settings, const CIndexHeader& header, CSortFeed& out)
      : settings_(settings),
        out_(out),
        row_(header.GetItemsDef()),
        rules_(settings),
        cutter_(&rules_, header.Separators, header.SupportStemming != 0),
        trace3_(settings.TraceFlag3),
        table_scope_(AnsiUpper(header.TableName)) {
    const CItemsDef descriptor = header.GetItemsDef();
    row_.AllocateRow();
    std::fill(row_.Items(), row_.Items() + descriptor.GetItemCount(), 0);
    // The row's items: the key, the weight when present, the position when
    // present; weight and position are written in place.
    if (descriptor.c0) weight_item_ = row_.Items() + 1;
    if (descriptor.c1) position_item_ = row_.Items() + 1 + descriptor.c0;
    cutter_.SetTrace(settings.TraceFlag3, kTraceRows);
    for (int i = 0; i < header.Columns.GetCount(); ++i) {
      CNameEntry column;
      header.Columns.GetAt(i, column);
      columns_.push_back(
          {column.text, column.value2, table_scope_ + "." + AnsiUpper(column.text)});
    }
  }

  size_t ColumnCount() const { return columns_.size(); }
  const std::string& ColumnName(size_t column) const { return columns_[column].name; }
  int32_t Words() const { return words_; }

  void StartRow(int32_t key) {
    row_.Items()[0] = key;
    position_ = 0;
  }
  // The values that follow are column's.
  void StartColumn(size_t column) {
    if (column > 0) ++position_;
    if (weight_item_ != nullptr) *weight_item_ = columns_[column].weight;
    column_ = &columns_[column];
  }
  void Text(std::string_view stored) {
    WriteTrace(trace3_, kTraceRows, "Reading SVAL data from column %s. Value: %s",
               column_->name, stored);
    if (settings_.TextFunctionsPresent != 1) {
      Cut(stored);
      return;
    }
    std::string text(stored);
    CTextFunctions::CallFunction(settings_, table_scope_, text);
    WriteTrace(trace3_, kTraceRows, "Calling function. Scope: %s, String: %s", column_->scope,
               text);
    CTextFunctions::CallFunction(settings_, column_->scope, text);
    Cut(text);
  }
  // Text of an 8-bit findex as it was read: cut before its words are
  // converted to the code page, so that the "?" that stands for a
  // character the code page lacks stays in its word.
  void TextAsRead(std::u16string text) {
    WriteTrace(trace3_, kTraceRows, "Reading SVAL data from column %s. Value: %s",
               column_->name, WideToAnsi(text));
    if (settings_.TextFunctionsPresent == 1) {
      CTextFunctions::CallFunctionW(settings_, table_scope_, text);
      WriteTrace(trace3_, kTraceRows, "Calling function. Scope: %s, String: %s", column_->scope,
                 WideToAnsi(text));
      CTextFunctions::CallFunctionW(settings_, column_->scope, text);
    }
    cutter_.CutTextAsRead(text, [this](std::string_view word) { Word(word); });
    if (out_.CutsInPlace()) out_.TextCut();
  }
  void Wide(std::u16string text) {
    WriteTrace(trace3_, kTraceRows,
               "Reading WVAL data from column %s. Cannot show unicode value", column_->name);
    if (settings_.TextFunctionsPresent == 1) {
      CTextFunctions::CallFunctionW(settings_, table_scope_, text);
      CTextFunctions::CallFunctionW(settings_, column_->scope, text);
    }
    cutter_.CutTextW(text, [this](const std::u16string& word) {
      NextPosition();
      out_.Wide(row_, word);
    });
  }
  void Int(int32_t value) {
    WriteTrace(trace3_, kTraceRows, "Reading IVAL data from column %s. Value: %i",
               column_->name, value);
    if (position_item_ != nullptr) *position_item_ = 0;
    out_.Int(row_, value);
  }
  void Date(const CTimestamp& value) {
    WriteTrace(trace3_, kTraceRows,
               "Reading DVAL data from column %s. Cannot show data value", column_->name);
    if (position_item_ != nullptr) *position_item_ = 0;
    out_.Date(row_, value);
  }

 private:
  struct CColumnPlan {
    std::string name;
    int32_t weight;
    std::string scope;  // of the column's text functions
  };

  void NextPosition() {
    ++words_;
    ++position_;
    if (position_item_ != nullptr) *position_item_ = position_;
  }
  // An 8-bit word at the next position.
  void NextWord(std::string_view word) {
    NextPosition();
    WriteTrace(trace3_, kTraceRows, "writing word: %s, Length: %i", word,
               static_cast<int32_t>(word.size()));
  }
  // An 8-bit word to the feed, at the next position.
  void Word(std::string_view word) {
    NextWord(word);
    out_.Text(row_, word);
  }
  // The words of 8-bit text to the feed, each at the next position.
  void Cut(std::string_view text) {
    if (out_.CutsInPlace()) {
      CTextWordSort::CInPlace words = out_.InPlace();
      cutter_.CutTextInPlace(
          text, [&words] { return words.Room(CWordCutter::kWordRoom); },
          [&](std::string_view word) {
            NextWord(word);
            words.Add(word.size(), row_.Items());
          });
      out_.TextCut();
      return;
    }
    cutter_.CutText(text, [this](std::string_view word) { Word(word); });
  }

  CGlobalDefs& settings_;
  CSortFeed& out_;
  CItemsRow row_;
  int32_t* weight_item_ = nullptr;
  int32_t* position_item_ = nullptr;
  CGlobalRules rules_;
  CWordCutter cutter_;
  const int32_t trace3_;
  const std::string table_scope_;
  std::vector<CColumnPlan> columns_;
  const CColumnPlan* column_ = nullptr;
  int32_t position_ = 0;
  int32_t words_ = 0;
};

// The rows of an 8-bit text findex on their way to the cutting thread, as
// the calls CRowWords is to make, in order.
struct CRowBatch {
  enum class CKind : uint8_t { kRow, kColumn, kText, kTextAsRead };
  struct CStep {
    CKind kind;
    int32_t value;  // kRow: the key; kColumn: the column number
    // kText: where the value starts in text, and its length; kTextAsRead
    // the same in wide.
    uint32_t text;
    uint32_t length;
  };
  std::vector<CStep> steps;
  std::vector<char> text;
  std::vector<char16_t> wide;

  bool Empty() const { return steps.empty(); }
  // Full at about 128 KB of text: a hand-over (waking the cutting thread)
  // costs little against its work, and the batches on their way stay
  // below 1 MB.
  bool Full() const {
    return steps.size() >= 2048 ||
           text.size() + wide.size() * sizeof(char16_t) >= (size_t{1} << 17);
  }
  void Clear() {
    steps.clear();
    text.clear();
    wide.clear();
  }
  void Replay(CRowWords& words) const {
    for (const CStep& step : steps) {
      switch (step.kind) {
        case CKind::kRow:
          words.StartRow(step.value);
          break;
        case CKind::kColumn:
          words.StartColumn(static_cast<size_t>(step.value));
          break;
        case CKind::kText:
          words.Text(std::string_view(text.data() + step.text, step.length));
          break;
        case CKind::kTextAsRead:
          words.TextAsRead(std::u16string(wide.data() + step.text, step.length));
          break;
      }
    }
  }
};

}  // namespace

std::string KeyNotNumericText(const std::string& key_column, const CValue* value, int64_t row,
                              const int32_t* previous_key) {
  // Longer values are cut: the row's number finds them.
  constexpr size_t kShownCharacters = 40;
  std::string held;
  if (value == nullptr) {
    held = "is NULL";
  } else if (value->type == kValueStr || value->type == kValueWStr) {
    const std::string text = value->type == kValueStr
                                 ? std::string(value->sval ? value->sval : "")
                                 : WideToAnsi(value->wval ? value->wval : u"");
    held = "holds \"" + text.substr(0, kShownCharacters) +
           (text.size() > kShownCharacters ? "...\"" : "\"");
  } else {
    held = "holds a value that is no whole number";
  }
  std::string where = "in row " + std::to_string(row) + " of the source";
  if (previous_key != nullptr) {
    where += " (the row after the one with key " + std::to_string(*previous_key) + ")";
  }
  return "Unique key is not numeric: the key column " + key_column + " " + held + " " + where;
}

int CSaSort::WriteFindexRows(CSortFeed& out, CVadudDatabase& database) {
  CIndexHeader& header = *header_;
  CRowWords words(*settings_, header, out);
  // The rows changed since the update time: their keys are noted, for the
  // findexes before the companion they go to hold them with older words.
  const bool changed_rows = header.UseUpdateKey != 0 && header.SortMax > 0;
  keys_read_.clear();
  header.KeyCount = 0;
  int32_t rows = 0;
  CCacheRelease release(database);
  database.AddCacheColumn();

  // 8-bit text findexes cut their words on a thread of their own, which
  // takes the rows in batches; the others cut them here.
  std::optional<CBatchWorker<CRowBatch>> cutting;
  if (TextSort()) cutting.emplace([&words](CRowBatch& batch) { batch.Replay(words); });
  auto step = [&](CRowBatch::CKind kind, int32_t value, std::string_view text = {}) {
    CRowBatch& batch = cutting->Filling();
    batch.steps.push_back({kind, value, static_cast<uint32_t>(batch.text.size()),
                           static_cast<uint32_t>(text.size())});
    batch.text.insert(batch.text.end(), text.begin(), text.end());
    if (batch.Full()) cutting->Hand();
  };
  auto step_as_read = [&](std::u16string_view text) {
    CRowBatch& batch = cutting->Filling();
    batch.steps.push_back({CRowBatch::CKind::kTextAsRead, 0,
                           static_cast<uint32_t>(batch.wide.size()),
                           static_cast<uint32_t>(text.size())});
    batch.wide.insert(batch.wide.end(), text.begin(), text.end());
    if (batch.Full()) cutting->Hand();
  };
  // An 8-bit findex gets the text that the code page cannot hold whole as
  // it was read (CVadudDatabase::SetTextAsRead).
  const bool eight_bit = header.IndexType == kValueStr;

  // The columns' numbers, looked up once (0: a name that the statement
  // lacks, which the first row reports).
  const int key_column = database.FindColumn(header.KeyName.c_str());
  std::vector<int> columns(words.ColumnCount());
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i] = database.FindColumn(words.ColumnName(i).c_str());
  }

  std::optional<int32_t> previous_key;
  try {
    do {
      database.CacheColumns(key_column);
      CValue* key = nullptr;
      const bool null_key = database.GetColumnValueFromCache(key_column, &key, 0) != 0;
      if (null_key || key->type != kValueInt) {
        throw CSaSortException(KeyNotNumericText(header.KeyName, null_key ? nullptr : key,
                                                 int64_t{rows} + 1,
                                                 previous_key ? &*previous_key : nullptr),
                               "WriteFindexRows", nullptr);
      }
      previous_key = key->ival;
      header.SortMax = std::max(header.SortMax, key->ival);
      if (changed_rows) keys_read_.push_back(key->ival);
      if (cutting) {
        step(CRowBatch::CKind::kRow, key->ival);
      } else {
        words.StartRow(key->ival);
      }

      for (size_t i = 0; i < words.ColumnCount(); ++i) {
        CValue* value = nullptr;
        const int got = database.GetColumnValueFromCache(columns[i], &value,
                                                         static_cast<int16_t>(header.IndexType));
        if (cutting) {
          step(CRowBatch::CKind::kColumn, static_cast<int32_t>(i));
          if (got != 0) continue;
          // The database hands text to a text findex.
          if (value->type == kValueWStr) {
            step_as_read(value->wval ? value->wval : u"");
            continue;
          }
          if (value->type != kValueStr) {
            throw CSaSortException("Entry that is not text in a text findex",
                                   "WriteFindexRows", nullptr);
          }
          step(CRowBatch::CKind::kText, 0, value->sval ? value->sval : "");
          continue;
        }
        words.StartColumn(i);
        if (got != 0) continue;
        switch (value->type) {
          case kValueStr:
            words.Text(value->sval ? value->sval : "");
            break;
          case kValueWStr:
            if (eight_bit) {
              words.TextAsRead(value->wval ? value->wval : u"");
            } else {
              words.Wide(value->wval ? value->wval : u"");
            }
            break;
          case kValueInt:
            words.Int(value->ival);
            break;
          case kValueTimestamp:
            words.Date(value->tval);
            break;
          default:
            break;
        }
      }
      ++header.KeyCount;
      ++rows;
      if (rows % build_progress::kRowsPerStep == 0)
        settings_->SetProgress(build_progress::Reading(rows));
    } while (database.FetchNext() == 0);
  } catch (const CVadudDatabaseWarning&) {
    // The rows read so far count: they are cut before the warning goes on.
    if (cutting) cutting->Finish();
    throw;
  }
  if (cutting) cutting->Finish();
  std::sort(keys_read_.begin(), keys_read_.end());
  keys_read_.erase(std::unique(keys_read_.begin(), keys_read_.end()), keys_read_.end());

  out.Finish();
  WriteTrace(settings_->TraceFlag1, kTraceRows,
             "End Status. Row Count %i, Word Count: %i, Null Count: %i", rows, words.Words(),
             database.GetNullCount());
  return 0;
}
