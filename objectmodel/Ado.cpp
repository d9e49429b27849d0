/*
 * Implements the data layer's connection and recordset. Open checks the connection string, fills
 * the connection's own settings and connects a CVadudDatabase. Execute runs a statement on it and
 * copies every row, converted field by field by ReadValue, into a Recordset that then lives apart
 * from the connection. Failures of the core's database access arrive as CException and leave as
 * nvxException through RaiseDatabaseError, while misuse such as opening twice raises runtime
 * errors. A recordset keeps a current index that runs from -1, before the first row, to the row
 * count, after the last.
 */
#include "objectmodel/Ado.h"

#include <cstdlib>
#include <optional>

#include "core/STDFUN.h"
#include "core/connection/ConnectionRules.h"
#include "objectmodel/nvxError.h"
#include "platform/CodePage.h"
#include "platform/NumberText.h"

namespace ado {

namespace {

constexpr char kConnectionSource[] = "Halmora.ADOConnection";

// The failure of the core's ODBC access, as the data layer's error.
[[noreturn]] void RaiseDatabaseError(CException& failure) {
  // The core's failure becomes an E_FAIL error that names the connection as its source and carries
  // the failure's text as its description.
  throw nvxException(E_FAIL, kConnectionSource, failure.GetErrorString(100));
}

std::u16string TimestampText(const CTimestamp& stamp) {
  char text[CSTDFUN::kTimestampTextSize];
  CSTDFUN::TimestampToText(&stamp, text);
  return AnsiToWide(text);
}

// The value of column number of the current row, typed by the column's
// SQL type.
Value ReadValue(CVadudDatabase& database, int number) {
  CValue value;
  // The column's SQL type picks the read: the integer family reads as int, timestamps as a
  // timestamp, and everything else as wide text that may be turned into a number below.
  const int16_t code = database.ColumnType(number);
  switch (code) {
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_TINYINT:
    case SQL_BIT:
      if (database.GetColumnValue(number, value, 1, kValueInt) == CVadudDatabase::kNullValue)
        return {};
      // All four integer types share the int64_t alternative of Value.
      return static_cast<int64_t>(value.ival);
    case SQL_TIMESTAMP:
    case SQL_TYPE_TIMESTAMP:
      if (database.GetColumnValue(number, value, 1, kValueTimestamp) == CVadudDatabase::kNullValue)
        return {};
      // When the driver gives no timestamp value, the break lets the text fallback below read
      // whatever it did give.
      if (value.type == kValueTimestamp) return TimestampText(value.tval);
      break;
    default:
      if (database.GetColumnValue(number, value, 1, kValueWStr) == CVadudDatabase::kNullValue)
        return {};
      break;
  }
  // A null text pointer reads as an empty string, not as SQL NULL, which was already caught above.
  std::u16string text = value.type == kValueWStr ? std::u16string(value.wval ? value.wval : u"")
                                                 : AnsiToWide(value.sval ? value.sval : "");
  const bool integer = code == SQL_BIGINT;
  const bool real = code == SQL_FLOAT || code == SQL_REAL || code == SQL_DOUBLE ||
                    code == SQL_NUMERIC || code == SQL_DECIMAL;
  // SQL_BIGINT keeps integer form only when strtoll consumes the whole text: "123" gives 123,
  // while "12x" stops at x, so the text itself is returned.
  if (integer) {
    const std::string narrow = WideToAnsi(text);
    char* end = nullptr;
    const long long number_value = std::strtoll(narrow.c_str(), &end, 10);
    if (end != narrow.c_str() && *end == '\0') return static_cast<int64_t>(number_value);
  } else if (real) {
    // With a point in every locale: the driver writes one.
    if (const std::optional<double> number_value = ReadNumber(WideToAnsi(text))) {
      return *number_value;
    }
  }
  // Any other type, and any text that did not parse as a number, stays a string.
  return text;
}

}  // namespace

Connection::Connection() = default;

Connection::~Connection() {
  try {
    // Close is reused so that the destructor releases the handles exactly as an explicit close
    // does; its nvxException is dropped here.
    Close();
  } catch (...) {
    // A destructor never throws; the handles are released all the same.
  }
}

void Connection::SetConnectionString(const std::u16string& text) {
  if (open_) RaiseRuntimeError(kErrInvalidArgument, u"the connection is open");
  connection_string_ = text;
}

void Connection::Open() {
  if (open_) RaiseRuntimeError(kErrInvalidArgument, u"the connection is already open");
  // A login is never tried with a string other than the one given.
  if (const auto refused =
          LoginTextRefusal(connection_string_, LoginValue::kConnectionString, "Open")) {
    RaiseRuntimeError(kErrInvalidArgument, *refused);
  }
  try {
    // The connection's own settings object carries the data path, the group and the string.
    settings_.SetDataPath(WideToAnsi(data_path_).c_str());
    settings_.SetGroup(WideToAnsi(group_).c_str());
    CSTDFUN::SetDBConnectionString(settings_, WideToAnsi(connection_string_).c_str(), "");
    settings_.UseConnectionString = 1;
    // database_ is assigned only after Connect succeeds, so a failed Connect leaves the connection
    // closed with no database object, and Open may be called again.
    auto database = std::make_unique<CVadudDatabase>(&settings_);
    database->Connect();
    database_ = std::move(database);
    open_ = true;
  } catch (CException& failure) {
    RaiseDatabaseError(failure);
  }
}

void Connection::Close() {
  // open_ is cleared and the database moved into a local first, so even when Disconnect throws,
  // the connection ends up closed and the database object is destroyed as the local unwinds.
  if (!open_) return;
  open_ = false;
  std::unique_ptr<CVadudDatabase> database = std::move(database_);
  try {
    database->Disconnect();
  } catch (CException& failure) {
    RaiseDatabaseError(failure);
  }
}

std::shared_ptr<Recordset> Connection::Execute(const std::u16string& sql) {
  if (!open_) RaiseRuntimeError(kErrInvalidArgument, u"the connection is closed");
  std::vector<std::u16string> names;
  std::vector<std::vector<Value>> rows;
  std::vector<int16_t> types;
  try {
    int16_t column_count = 0;
    // ExecuteSqlW reports the result's column count; 0 gives a recordset with no fields and no
    // rows.
    database_->ExecuteSqlW(sql.c_str(), column_count);
    for (int number = 1; number <= column_count; ++number) {
      // Names and types are taken once per column before any fetching, numbered from 1 as ODBC
      // numbers columns.
      names.push_back(AnsiToWide(database_->ColumnName(number)));
      types.push_back(database_->ColumnType(number));
    }
    if (column_count > 0) {
      // A row is read before the first FetchNext, so the cursor stands on the first row after
      // execution; EndFlag turns nonzero once it runs past the last row.
      while (database_->EndFlag() == 0) {
        std::vector<Value> row;
        row.reserve(static_cast<size_t>(column_count));
        for (int number = 1; number <= column_count; ++number) {
          row.push_back(ReadValue(*database_, number));
        }
        rows.push_back(std::move(row));
        database_->FetchNext();
      }
    }
    // The cursor is closed only after every row is copied; the recordset keeps no link to it.
    database_->CloseSqlCursor();
  } catch (CException& failure) {
    RaiseDatabaseError(failure);
  }
  return std::make_shared<Recordset>(std::move(names), std::move(rows), std::move(types));
}

Recordset::Recordset(std::vector<std::u16string> names, std::vector<std::vector<Value>> rows,
                     std::vector<int16_t> types)
    : names_(std::move(names)), rows_(std::move(rows)), types_(std::move(types)) {}

const std::u16string& Recordset::FieldName(int32_t position) const {
  // FieldName is also the position check of FieldType and Fields(position): any index outside 0 to
  // FieldCount()-1 raises kErrFieldNotFound with the index as text.
  if (position < 0 || position >= FieldCount())
    RaiseRuntimeError(kErrFieldNotFound, AnsiToWide(std::to_string(position)));
  return names_[static_cast<size_t>(position)];
}

int16_t Recordset::FieldType(int32_t position) const {
  FieldName(position);
  const auto at = static_cast<size_t>(position);
  // A recordset made without types, or with fewer types than names, reports 0.
  return at < types_.size() ? types_[at] : 0;
}

const std::vector<Value>& Recordset::Row() const {
  if (get_BOF() || get_EOF()) RaiseRuntimeError(kErrNoCurrentRow);
  return rows_[static_cast<size_t>(current_)];
}

int32_t Recordset::Position(const std::u16string& name) const {
  // Both sides are uppercased, so "id" finds "ID"; with duplicate names the first column wins, and
  // -1 means none matches.
  const std::u16string upper = WideUpper(name);
  for (size_t at = 0; at < names_.size(); ++at) {
    if (WideUpper(names_[at]) == upper) return static_cast<int32_t>(at);
  }
  return -1;
}

bool Recordset::HasField(const std::u16string& name) const { return Position(name) >= 0; }

const Value& Recordset::Fields(int32_t position) const {
  FieldName(position);
  return Row()[static_cast<size_t>(position)];
}

const Value& Recordset::Fields(const std::u16string& name) const {
  const int32_t position = Position(name);
  if (position < 0) RaiseRuntimeError(kErrFieldNotFound, name);
  return Row()[static_cast<size_t>(position)];
}

void Recordset::MoveNext() {
  // With 2 rows, MoveNext from 1 gives 2, where get_EOF is true and Row() throws; a further
  // MoveNext leaves it at 2.
  if (current_ < RecordCount()) ++current_;
}

void Recordset::MovePrevious() {
  // From 0, MovePrevious gives -1, where get_BOF is true; further calls leave it at -1.
  if (current_ >= 0) --current_;
}

}  // namespace ado
