/*
 * Puts a settings object and at most one database connection behind methods that return an int.
 * Each body runs inside Guarded, which hands its exceptions to GuardMethod and otherwise yields 0.
 * OpenForSql, GetAllTables, GetAllColumns and TestConnection replace the connection through Renew.
 * The cursor methods reach the connection through Current, which raises a session error when there
 * is none, so one of those four must come first. end_flag_ records whether the current result has
 * run out of rows and is read by get_EOF. The other methods pass their arguments, with nulls
 * turned to empty text, to CSTDFUN or to a temporary connection.
 */
#include "system/KeStartPoint.h"

#include <sql.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>
#include <string_view>

#include "core/CaselessPath.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "core/Trace.h"
#include "core/data/VadudDatabase.h"

namespace {

constexpr char kTraceLocation[] = "KELIB.KeStartPoint.KeStartPoint";
constexpr char kStars[] = "************************************";
// What GetColVal gives for SQL NULL.
constexpr char kNullText[] = "null";

// Runs body under GuardMethod with this method name. The lambda returns 0, so a body that finishes
// gives 0, and a body that throws gives whatever GuardMethod makes of the exception.
template <class Body>
int Guarded(std::string_view method, Body&& body) {
  return GuardMethod<CKeStartPointException, CKeStartPointUnknownException>(method, [&] {
    body();
    return 0;
  });
}

// Four trace lines, each given the same flag: an empty one, then the title between two rows of
// stars.
void WriteSessionTrace(int32_t on, const char* title) {
  WriteTrace(on, kTraceLocation, "");
  WriteTrace(on, kTraceLocation, kStars);
  WriteTrace(on, kTraceLocation, title);
  WriteTrace(on, kTraceLocation, kStars);
}

// Turns a null argument into empty text, so any char* parameter below may be null.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// settings_ is built in the initializer list, so the banner can read TraceFlag1 from it.
CKeStartPoint::CKeStartPoint() : settings_(std::make_unique<CGlobalDefs>()) {
  WriteSessionTrace(settings_->TraceFlag1, "**Starting New KELIB Trace Session**");
}

// Drops the connection explicitly while settings_ still exists, because each connection is built
// on settings_.get().
CKeStartPoint::~CKeStartPoint() {
  WriteSessionTrace(settings_->TraceFlag1, "**Ending KELIB Trace Session********");
  database_.reset();
}

// The open connection, or a session error that names the method and the calls that open a
// connection.
CVadudDatabase& CKeStartPoint::Current(const char* method) {
  if (!database_) {
    throw CKeStartPointException(
        "No database connection is open: call OpenForSql, GetAllTables or GetAllColumns first",
        method, nullptr);
  }
  return *database_;
}

// The old connection is destroyed before the new one is built, so two never exist at once; every
// result and cursor of the old one is gone.
CVadudDatabase& CKeStartPoint::Renew() {
  database_.reset();
  database_ = std::make_unique<CVadudDatabase>(settings_.get());
  return *database_;
}

// ---- Settings ----

int CKeStartPoint::SetUser(const char* group) {
  return Guarded("SetUser", [&] { settings_->SetGroup(Text(group)); });
}

// Only the settings change here and database_ is untouched, so an open connection keeps its old
// data source until Renew builds a new one.
int CKeStartPoint::Connect(const char* dsn, const char* uid, const char* pwd) {
  return Guarded("Connect", [&] { settings_->set_connection(Text(dsn), Text(uid), Text(pwd)); });
}

int CKeStartPoint::SetConnectString(const char* connectionString, const char* displayName) {
  return Guarded("SetConnectString", [&] {
    CSTDFUN::SetDBConnectionString(*settings_, Text(connectionString), Text(displayName));
  });
}

int CKeStartPoint::SetDataPath(const char* path) {
  return Guarded("SetDataPath", [&] {
    struct stat info;
    // stat only checks that something exists at the path, before it becomes the data path; a
    // missing path raises an error that quotes it.
    if (::stat(Text(path), &info) != 0) {
      throw CKeStartPointException("Data path does not exist: %S", "SetDataPath", nullptr,
                                   std::string(Text(path)));
    }
    settings_->SetDataPath(Text(path));
  });
}

int CKeStartPoint::GetDataPath(int32_t kind, std::string& text) {
  return Guarded("GetDataPath", [&] {
    CStr folder;
    CSTDFUN::GetPath(*settings_, folder, kind);
    text = Text(folder.Text());
  });
}

// Not guarded: it reads the settings' version text and always returns 0.
int CKeStartPoint::GetVersion(std::string& text) {
  text = Text(settings_->VersionText.Text());
  return 0;
}

// ---- Statement cursor ----

int CKeStartPoint::OpenForSql() {
  return Guarded("OpenForSql", [&] { Renew().OpenConnection(); });
}

int CKeStartPoint::ExecuteSQLW(const char16_t* sql, int32_t& columns) {
  return Guarded("ExecuteSQLW", [&] {
    // Without a connection, Current throws before end_flag_ is touched, so the previous end state
    // stays.
    CVadudDatabase& database = Current("ExecuteSQLW");
    // A failed statement leaves no current row behind.
    end_flag_ = 1;
    int16_t count = 0;
    database.ExecuteSqlW(sql, count);
    columns = count;
    end_flag_ = database.EndFlag();
  });
}

namespace {

// Raises a session error for a column outside the last result.
void CheckColumn(const CVadudDatabase& database, int32_t n, const char* method) {
  // Columns count from 1: on a 3-column result, n = 0 and n = 4 raise errors, and 1 to 3 pass.
  if (n < 1 || n > database.ColumnCount()) {
    throw CKeStartPointException("Column %i does not exist: the result has %i columns", method,
                                 nullptr, n, static_cast<int32_t>(database.ColumnCount()));
  }
}

}  // namespace

namespace {

// Column types whose values may hold a fraction or lie beyond 32 bits.
bool IsWideNumber(int16_t sql_type) {
  switch (sql_type) {
    case SQL_NUMERIC: case SQL_DECIMAL: case SQL_INTEGER:
    case SQL_FLOAT: case SQL_REAL: case SQL_DOUBLE:
      return true;
    default:
      return false;
  }
}

// A number text that a 32-bit integer holds exactly: that integer.
std::optional<int32_t> WholeInt32(std::string_view text) {
  int32_t number = 0;
  // from_chars must use the whole text. "42" gives 42, but "2.75" stops at the dot and
  // "3000000000" overflows, so both give nothing, as do " 7" and "+7", which from_chars does not
  // accept.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

int CKeStartPoint::GetColVal(int32_t n, CValue& value) {
  return Guarded("GetColVal", [&] {
    CVadudDatabase& database = Current("GetColVal");
    CheckColumn(database, n, "GetColVal");
    // A number is shown as it is: a whole number that 32 bits hold as an
    // integer, any other (2.75, 3000000000) as the text the database gives,
    // never cut to an integer.
    const bool wide_number = IsWideNumber(database.ColumnType(n));
    // Wide number columns are fetched as text (kValueStr), other columns in the default form; a
    // NULL of any type comes back as the text "null".
    if (database.GetColumnValue(n, value, 1, wide_number ? kValueStr : 0) ==
        CVadudDatabase::kNullValue) {
      value.SetStr(kNullText);
      value.type = kValueStr;
      return;
    }
    if (!wide_number) return;
    // "-12" becomes the integer -12, while "2.75" keeps its text type.
    if (const auto whole = WholeInt32(value.sval != nullptr ? value.sval : "")) {
      value.ival = *whole;
      value.type = kValueInt;
    }
  });
}

int CKeStartPoint::GetColName(int32_t n, std::string& text) {
  return Guarded("GetColName", [&] {
    CVadudDatabase& database = Current("GetColName");
    CheckColumn(database, n, "GetColName");
    text = database.ColumnName(n);
  });
}

int CKeStartPoint::GetColType(int32_t n, int32_t& type) {
  return Guarded("GetColType", [&] {
    CVadudDatabase& database = Current("GetColType");
    CheckColumn(database, n, "GetColType");
    type = database.ColumnType(n);
  });
}

int CKeStartPoint::GetColSize(int32_t n, int32_t& size) {
  return Guarded("GetColSize", [&] {
    CVadudDatabase& database = Current("GetColSize");
    CheckColumn(database, n, "GetColSize");
    size = static_cast<int32_t>(database.ColumnSize(n));
  });
}

int CKeStartPoint::MoveNext() {
  return Guarded("MoveNext", [&] {
    // Only a fetch that reports 1 changes the flag, to end; a successful fetch leaves end_flag_ as
    // it was.
    if (Current("MoveNext").FetchNext() == 1) end_flag_ = 1;
  });
}

int CKeStartPoint::get_EOF(int32_t& end) const {
  // Any flag value other than 1 reads as 0. Not guarded, so it never fails, even without a
  // connection.
  end = end_flag_ == 1 ? 1 : 0;
  return 0;
}

int CKeStartPoint::CloseSqlCursor() {
  return Guarded("CloseSqlCursor", [&] { Current("CloseSqlCursor").CloseSqlCursor(); });
}

int CKeStartPoint::CloseForSql() {
  // Closes the connection but keeps the object, so Current still finds it afterwards; Close drops
  // it.
  return Guarded("CloseForSql", [&] { Current("CloseForSql").CloseConnection(); });
}

int CKeStartPoint::Close() {
  return Guarded("Close", [&] {
    // Close with no connection does nothing and returns 0.
    if (database_) database_->CloseConnection();
    database_.reset();
  });
}

int CKeStartPoint::TestConnection(int32_t& result) {
  return Guarded("TestConnection", [&] {
    // Renew also discards any open statement or catalogue connection, and the test connection is
    // dropped right after, so no connection is left.
    result = Renew().TestConnection();
    database_.reset();
  });
}

// ---- Catalogue cursor ----

int CKeStartPoint::GetAllTables() {
  return Guarded("GetAllTables", [&] {
    // A catalogue listing takes a fresh connection, which ends any SQL cursor opened before; its
    // rows are read with GetTableInfo.
    CVadudDatabase& database = Renew();
    database.GetAllTables();
    end_flag_ = database.EndFlag();
  });
}

int CKeStartPoint::GetTableInfo(int32_t n, std::string& text) {
  return Guarded("GetTableInfo", [&] { Current("GetTableInfo").GetTableInfo(n, text); });
}

int CKeStartPoint::GetAllColumns(const char* table) {
  return Guarded("GetAllColumns", [&] {
    // As GetAllTables, a fresh connection, here for the columns of one table.
    CVadudDatabase& database = Renew();
    database.GetAllColumns(Text(table));
    end_flag_ = database.EndFlag();
  });
}

int CKeStartPoint::GetColumnInfo(int32_t n, std::string& text) {
  return Guarded("GetColumnInfo", [&] { Current("GetColumnInfo").GetColumnInfo(n, text); });
}

// ---- Handed on ----

int CKeStartPoint::GetSkmKey(const char* name, std::string& text) {
  return Guarded("GetSkmKey", [&] { text = CSTDFUN::GetRegistryValue(Text(name)); });
}

int CKeStartPoint::SetSkmKey(const char* name, const char* value) {
  return Guarded("SetSkmKey", [&] { CSTDFUN::SetRegistryValue(Text(name), Text(value)); });
}

int CKeStartPoint::GetExplorePath(const char* name, std::string& text) {
  return Guarded("GetExplorePath", [&] { text = CSTDFUN::GetExplorerPath(Text(name)); });
}

int CKeStartPoint::GetTraceLevel(int32_t& level) {
  return Guarded("GetTraceLevel", [&] {
    // Reads through a CGlobalDefs of its own, not settings_; SetTraceLevel writes the same way.
    CGlobalDefs settings;
    level = settings.GetTraceLevel();
  });
}

int CKeStartPoint::SetTraceLevel(int32_t level) {
  return Guarded("SetTraceLevel", [&] {
    // Levels outside kMinTraceLevel to kMaxTraceLevel raise an error before anything is written.
    if (level < kMinTraceLevel || level > kMaxTraceLevel) {
      throw CKeStartPointException("Trace level %i is not valid: the levels are 0 to 3",
                                   "SetTraceLevel", nullptr, level);
    }
    CGlobalDefs settings;
    settings.WriteTraceLevel(level);
  });
}

int CKeStartPoint::CheckRules(const char* fileName) {
  return Guarded("CheckRules", [&] { CSTDFUN::CheckRules(Text(fileName)); });
}

int CKeStartPoint::GetAllGroups(const char* pattern, std::string& text) {
  return Guarded("GetAllGroups", [&] { text = CSTDFUN::ListGroups(Text(pattern)); });
}

int CKeStartPoint::GetAllFindexes(const char* pattern, std::string& text) {
  return Guarded("GetAllFindexes", [&] { text = CSTDFUN::ListFindexes(Text(pattern)); });
}

int CKeStartPoint::GetAllFiles(const char* pattern, const char* type,
                               int32_t IncludeFileExtention, std::string& text) {
  return Guarded("GetAllFiles", [&] {
    text = CSTDFUN::ListFiles(Text(pattern), Text(type), IncludeFileExtention);
  });
}

int CKeStartPoint::GroupFolder(const char* groupName, std::string& folder) {
  // Guarded and reported under the name of DeleteGroup, its caller below.
  return Guarded("DeleteGroup", [&] {
    const std::string name = Text(groupName);
    // The name is checked before it is joined to the data folder; the message lists what a name
    // may not hold.
    if (!CSTDFUN::IsPlainName(name)) {
      throw CKeStartPointException(
          "Invalid group name \"%S\": a name may not be empty or contain \"/\", \"\\\", \"..\" "
          "or control characters",
          "DeleteGroup", nullptr, name);
    }
    CStr data;
    CSTDFUN::GetPath(*settings_, data, patFullDataPath);
    folder = caseless_path::CaselessPath(Text(data.Text()), name);
  });
}

int CKeStartPoint::DeleteGroup(const char* groupName) {
  return Guarded("DeleteGroup", [&] {
    std::string folder;
    GroupFolder(groupName, folder);
    CSTDFUN::DeleteTree((folder + "/*").c_str());
  });
}

int CKeStartPoint::CreateGroup(const char* path) {
  return Guarded("CreateGroup", [&] { CSTDFUN::CreateGroup(Text(path)); });
}

int CKeStartPoint::KeDeleteFile(const char* path) {
  return Guarded("KeDeleteFile", [&] { CSTDFUN::DeleteFile(Text(path)); });
}

int CKeStartPoint::SaveText(const char* path, const char16_t* text) {
  // A null text is saved as empty text.
  return Guarded("SaveText",
                 [&] { CSTDFUN::SaveTextFile(Text(path), text != nullptr ? text : u""); });
}

int CKeStartPoint::LoadText(const char* path, std::u16string& text) {
  return Guarded("LoadText", [&] { text = CSTDFUN::LoadTextFile(Text(path)); });
}

int CKeStartPoint::GetAllDSNAndDrivers(std::string& text, int32_t type) {
  return Guarded("GetAllDSNAndDrivers", [&] {
    // A temporary connection on the object's settings, so database_ and end_flag_ stay untouched.
    CVadudDatabase database(settings_.get());
    database.GetAllDSNAndDrivers(text, type);
  });
}

int CKeStartPoint::DoAccessOperation(const char* path, int32_t operation) {
  return Guarded("DoAccessOperation", [&] {
    // As in GetAllDSNAndDrivers, a temporary connection that leaves database_ untouched.
    CVadudDatabase database(settings_.get());
    database.AccessOperation(Text(path), operation);
  });
}

int CKeStartPoint::BuildPackage() { return 0; }
