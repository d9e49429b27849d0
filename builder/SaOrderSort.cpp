/*
 * Reads an order's source rows, writes one (key, value) entry per row and non-NULL column value
 * into that column's work file, then sorts each work file into the same column's file of the
 * result set. SortRawData drives every step. It stores the header in header_, which
 * WriteFindexRows reads, so WriteFindexRows needs an earlier SortRawData on the same object. It
 * maps each column's value type into the header before any row is read, and it sorts and
 * deduplicates the keys once reading ends. Progress moves from reading, to rows read, to one span
 * per column while sorting.
 */
#include "builder/SaOrderSort.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "builder/BuildProgress.h"
#include "builder/SaOrderColumns.h"
#include "builder/SaOrderInternal.h"
#include "builder/SaSort.h"
#include "core/data/DefinitionSql.h"
#include "core/storage/EntrySort.h"
#include "core/storage/FreeItem.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/storage/HighStructures.h"
#include "core/storage/MFile.h"
#include "core/STDFUN.h"
#include "core/StringFuncU.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"

namespace {

// Runs body under GuardMethod with this unit's two exception classes and returns what body
// returns.
template <class Body>
decltype(auto) Guarded(std::string_view method, Body&& body) {
  return GuardMethod<CSaOrderSortException, CSaOrderSortUnknownException>(
      method, std::forward<Body>(body));
}

// The trim set of text values: blank, line feed, carriage return, tab,
// then the order's ignore characters.
constexpr char16_t kFixedTrimSet[] = u" \n\r\t";

// A timestamp as SQL text "YYYY-MM-DD HH:MM:SS": zero-padded, so that a
// source that keeps timestamps as text compares it correctly too.
std::string SqlTimestampText(const CTimestamp& stamp) {
  char text[CSTDFUN::kTimestampTextSize];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", stamp.year, stamp.month,
                stamp.day, stamp.hour, stamp.minute, stamp.second);
  return text;
}

}  // namespace

CSaOrderSort::CSaOrderSort(CGlobalDefs& settings) : settings_(settings) {}

CSaOrderSort::~CSaOrderSort() = default;

// A KeyMax of 0 or less selects the whole source. Otherwise ReservedFlag1 chooses the
// ReservedText1 column compared with LastUpdateTime as a quoted literal. Failing that, the key
// column is compared with KeyMax as text: a KeyMax of 500 passes "500".
std::string CSaOrderSort::SelectSql(const COrderInfo& header) {
  const CDefinitionSource source = DefinitionSourceOf(header);
  if (header.KeyMax <= 0) return DefinitionSelect(source);
  if (header.ReservedFlag1 != 0) {
    return DefinitionSelect(source, header.ReservedText1,
                            "'" + SqlTimestampText(header.LastUpdateTime) + "'");
  }
  return DefinitionSelect(source, header.KeyName, std::to_string(header.KeyMax));
}

int CSaOrderSort::SortRawData(COrderInfo& header, int /*rebuild*/, CSaOrderColumns& result) {
  return Guarded("SortRawData", [&] {
    // Clearing keys_read_ makes a second call on the same object start with no keys.
    header_ = &header;
    keys_read_.clear();
    // The SQL is built before the timestamps below are set, so an update selects by the previous
    // LastUpdateTime.
    const std::string sql = SelectSql(header);
    WriteTrace(settings_.TraceFlag1, "SALIB.sort->sortfindextable", "Executing SQL. SQL: %s",
               sql);

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    CSTDFUN::SystemTimeToTimestamp(&local, &header.BuildTime);
    header.LastUpdateTime = header.BuildTime;

    const int column_count = header.Columns.GetCount();
    std::vector<int16_t> types(static_cast<size_t>(column_count));
    CStr raw_base;
    // The work base is a fresh temporary name in the result's folder. Registering it with reserved
    // unlinks that name whenever this lambda exits, on success or on a throw.
    CSTDFUN::SLGetTempFileName(settings_, raw_base, result.Folder(), kOrderWorkExtension);
    COwnedPaths reserved;
    reserved.Add(result.Folder() + raw_base.Text() + kOrderWorkExtension);
    CSaOrderColumns raw(raw_base.Text(), header.Columns, settings_);
    {
      // The connection lives only in this block, so it is closed and destroyed before the columns
      // are sorted.
      auto database = std::make_unique<CVadudDatabase>(&settings_);
      database->OpenConnection();
      int16_t result_columns = 0;
      database->ExecuteSql(sql.c_str(), result_columns);
      for (int column = 0; column < column_count; ++column) {
        CNameEntry entry;
        header.Columns.GetAt(column, entry);
        // value1 now holds the mapped type. WriteFindexRows reads it back from the header, and
        // types keeps a copy for SortColumn.
        entry.value1 = database->MapColumnTypeByName(entry.text.c_str());
        header.Columns.SetAt(column, entry);
        types[static_cast<size_t>(column)] = static_cast<int16_t>(entry.value1);
      }
      // With delete-on-close the work files take ".tmp" and are removed when they close.
      raw.OpenFiles(kMFileCreate, kMFileDeleteOnClose);
      settings_.SetProgress(build_progress::kReading);
      WriteFindexRows(raw, *database);
      database->CloseConnection();
    }
    settings_.SetProgress(build_progress::kRowsRead);
    // Keys seen more than once, for example 7, 3, 7, end as 3, 7.
    std::sort(keys_read_.begin(), keys_read_.end());
    keys_read_.erase(std::unique(keys_read_.begin(), keys_read_.end()), keys_read_.end());

    for (int column = 0; column < column_count; ++column) {
      SortColumn(raw, result, column, types[static_cast<size_t>(column)]);
    }
    return 0;
  });
}

int CSaOrderSort::WriteFindexRows(CSaOrderColumns& raw, CVadudDatabase& database) {
  return Guarded("WriteFindexRows", [&] {
    COrderInfo& header = *header_;
    // The trim set is the fixed characters followed by the order's IgnoreChars, with an 8-bit copy
    // for 8-bit values.
    std::u16string wide_set = std::u16string(kFixedTrimSet) + header.IgnoreChars;
    std::string narrow_set = WideToAnsi(wide_set);
    // Upper-casing the trim set matches the values, which are upper-cased before they are trimmed.
    if (header.IgnoreCase != 0) {
      CSTDFUN::SUpper(narrow_set.data());
      CStringFuncU::UpperW(wide_set.data());
    }
    const int column_count = header.Columns.GetCount();
    std::vector<CNameEntry> columns(static_cast<size_t>(column_count));
    for (int column = 0; column < column_count; ++column) {
      header.Columns.GetAt(column, columns[static_cast<size_t>(column)]);
    }

    database.AddCacheColumn();
    bool first = true;
    do {
      // Only the first row turns the driver's warning into error 47; a warning on a later row
      // passes on.
      CacheOrderRow(database, header.KeyName, first, "WriteFindexRows");
      first = false;
      // rows counts the rows before this one, so progress comes after every kRowsPerStep rows.
      const int64_t rows = static_cast<int64_t>(keys_read_.size());
      if (rows > 0 && rows % build_progress::kRowsPerStep == 0)
        settings_.SetProgress(build_progress::Reading(rows));
      CValue* key = nullptr;
      const bool null_key = database.GetColumnValueFromCache(header.KeyName.c_str(), &key, 0) ==
                            CVadudDatabase::kNullValue;
      // A NULL or non-integer key ends the read. The message gives the row's number (rows + 1) and
      // the previous row's key, which is still the last element because the keys are not yet
      // sorted.
      if (null_key || key->type != kValueInt) {
        throw CSaOrderSortException(
            KeyNotNumericText(header.KeyName, null_key ? nullptr : key, rows + 1,
                              keys_read_.empty() ? nullptr : &keys_read_.back()),
            "WriteFindexRows", nullptr);
      }
      const int32_t key_value = key->ival;
      if (key_value > header.KeyMax) header.KeyMax = key_value;
      keys_read_.push_back(key_value);

      for (int column = 0; column < column_count; ++column) {
        const CNameEntry& entry = columns[static_cast<size_t>(column)];
        const auto type = static_cast<int16_t>(entry.value1);
        CValue* value = nullptr;
        if (database.GetColumnValueFromCache(entry.text.c_str(), &value, type) ==
            CVadudDatabase::kNullValue) {
          continue;  // the row has no entry in this column
        }
        // A value must keep the type mapped for its column, because SortColumn sorts each file by
        // that type.
        if (value->type != type) {
          throw CSaOrderSortException("Value of column %S is not of the column's type",
                                      "WriteFindexRows", nullptr, entry.text);
        }
        // A null text pointer is written without trimming.
        if (type == kValueStr && value->sval != nullptr) {
          if (header.IgnoreCase != 0) CSTDFUN::SUpper(value->sval);
          CSTDFUN::STrim(value->sval, narrow_set.c_str(), 0);
        } else if (type == kValueWStr && value->wval != nullptr) {
          if (header.IgnoreCase != 0) CStringFuncU::UpperW(value->wval);
          CStringFuncU::TrimW(value->wval, wide_set.c_str(), 0);
        }
        // An entry is the key as an int followed by the value as CMFile writes it.
        CMFile& file = raw.GetFile(column);
        file.WriteInt(key_value);
        file.WriteValue(*value);
      }
    } while (database.FetchNext() == 0);
    database.ReleaseColumnCache();
    // Committing lets SortColumn read the entries back from the start.
    raw.CommitAll();
    return 0;
  });
}

void CSaOrderSort::SortColumn(CSaOrderColumns& raw, CSaOrderColumns& result, int column,
                              int16_t key_type) {
  CMFile& raw_file = raw.GetFile(column);
  raw_file.Rewind();
  // The entries are sorted with an empty items definition, by a value of the column's mapped type,
  // in runs of kRunSize.
  CEntrySort sort(settings_, CItemsDef(), key_type, kRunSize);
  // Each column takes an equal part of the span after level one, shared
  // out in turn between its merge passes.
  const int32_t columns = raw.Count();
  const build_progress::CProgressSpan whole(settings_, build_progress::kLevelOne,
                                            build_progress::kSorted);
  const build_progress::CProgressSpan span(settings_, whole.Value(column, columns, 0, 1),
                                           whole.Value(column + 1, columns, 0, 1));
  // Level one starts the column's span; each merge pass then begins its part, and merging moves
  // within the current pass.
  sort.on_level_one = [&](int64_t) { span.Begin(0, 1); };
  sort.on_merging = [&](int32_t pass, int32_t passes, int64_t merged, int64_t entries) {
    span.Set(pass - 1, passes, merged, entries);
  };
  sort.on_pass = [&](int32_t pass, int32_t passes, int32_t) { span.Begin(pass, passes); };
  // The raw work file of this column is sorted into the file of the same column in the result set.
  sort.Sort(raw_file, result.GetFile(column), 1);
  // A column of one run (or none) has no merge pass: it is sorted now.
  span.Begin(1, 1);
}
