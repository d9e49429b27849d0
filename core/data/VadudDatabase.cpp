/*
 * Wraps one ODBC connection for the engine. CVadudDatabase allocates an environment, a connection
 * and a single statement handle, each held by a COdbcHandle, and connects through either a data
 * source login or a checked connection string. It then runs one statement at a time on that
 * statement handle: the result's columns are described into columns_, rows are fetched one by one,
 * and values are read per column with GetColumnValue or copied into cache_ and read back,
 * converted, with GetColumnValueFromCache. Driver errors are read from the first diagnostic record
 * into diagnostic_ and raised as CVadudDatabaseException. The sort-key and index builders check
 * their names, connect, run generated SQL and disconnect, so Connect must come before any
 * statement and may not be called twice without Disconnect.
 */
#include "core/data/VadudDatabase.h"

#include <odbcinst.h>

#include <sqlucode.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <climits>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>

#include "core/connection/ConnectionRules.h"
#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/STDFUN.h"
#include "core/connection/OneStatement.h"
#include "core/connection/SqlGuard.h"
#include "core/Trace.h"
#include "errors/ErrorNumbers.h"
#include "platform/CodePage.h"
#include "platform/NumberText.h"

// The driver manager's own answers to where its files lie (unixODBC's
// odbcinstext.h declares them but needs the driver manager's private headers).
// Each fills its buffer, of at least kOdbcPathSize bytes.
extern "C" {
// odbcinst_system_file_path gives the folder and odbcinst_system_file_name the file name of the
// driver registry; OdbcFiles joins the two with "/" for its message.
char* odbcinst_system_file_path(char* buffer);
char* odbcinst_system_file_name(char* buffer);
// These two give the system and user data source files; OdbcFiles calls both with verify 0 and
// prints whatever text they leave in the buffer.
BOOL _odbcinst_SystemINI(char* buffer, BOOL verify);
BOOL _odbcinst_UserINI(char* buffer, BOOL verify);
}

namespace {

// The driver manager's path buffers are FILENAME_MAX bytes; it may add a
// file name to a folder of that length, so these hold twice as much.
constexpr size_t kOdbcPathSize = 2 * FILENAME_MAX;
// A connection string as it was checked, refused too where its connection
// would make a database file (a SQLite database file that does not exist).
CheckedConnection RefusedIfMissing(CheckedConnection checked) {
  // A refusal that is already present is kept unchanged, so the missing-file test runs only on a
  // string that passed every other check.
  if (!checked.refusal) {
    if (auto missing = MissingDatabaseFile(checked)) {
      // The prefix matches the one that CheckedConnectionString puts on its own refusals, so both
      // kinds of refusal read alike.
      checked.refusal = "Connection refused: " + *missing;
    }
  }
  return checked;
}

// diagnostic_ holds this text from construction onward, and FirstDiagnostic puts it there again
// whenever no record can be read, so an error message always has some text.
constexpr char kNoExplanation[] = "No explanation from database";
// GetStatementError returns 1 only for this state; RaiseGetDataError turns that case into a
// CVadudDatabaseWarning and marks the end of data instead of raising an error.
constexpr char kInvalidCursorState[] = "24000";
constexpr char kTraceOpenTable[] = "ZirorUde.CVadudDatabase.OpenTable";
// Buffer sizes of the driver calls, in characters.
constexpr SQLSMALLINT kColumnNameSize = 200;
// Size of FirstDiagnostic's message buffer, counted in UTF-16 code units.
constexpr SQLSMALLINT kDiagnosticSize = 2048;
// Size, in bytes, of the buffer that SQLDriverConnect fills with the completed connection string.
constexpr SQLSMALLINT kCompletedConnectionSize = 1024;
// The first piece of a value read as UTF-8, in bytes.
constexpr size_t kUtf8FirstPiece = 512;
// CreateIndex tries the names typindex1 to typindex<kIndexNameTries>.
constexpr int kIndexNameTries = 100;

using Guard = CVadudDatabaseException;
using GuardUnknown = CVadudDatabaseUnknownException;

// Whether a column of the SQL type code holds text or bytes, never a number
// that the driver converts.
bool TextOrBinaryCode(SQLSMALLINT code) {
  // Only the character, wide-character and binary codes answer true; every other code, 0 for an
  // unknown type included, counts as one whose number the driver may convert.
  switch (code) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return true;
    default:
      return false;
  }
}

// GuardMethod that lets CVadudDatabaseWarning pass unchanged.
template <class Body>
int GuardPassingWarning(std::string_view method, Body&& body) {
  // The warning is held outside the guarded body and thrown again after GuardMethod has returned,
  // so GuardMethod itself never sees it.
  std::optional<CVadudDatabaseWarning> warning;
  const int result = GuardMethod<Guard, GuardUnknown>(method, [&] {
    try {
      return body();
    } catch (const CVadudDatabaseWarning& caught) {
      // Returning 0 lets GuardMethod finish normally; that value is never used, because the stored
      // warning is thrown right after.
      warning.emplace(caught);
      return 0;
    }
  });
  if (warning) throw *warning;
  return result;
}

// SQL_SUCCESS_WITH_INFO and SQL_NO_DATA count as no failure here; a caller that cares about
// SQL_NO_DATA tests for it on its own, as FetchNext and ExecuteSqlW do.
bool Failed(SQLRETURN ret) { return ret == SQL_ERROR || ret == SQL_INVALID_HANDLE; }

// The driver reads text's own buffer through this pointer, so text must stay alive and unchanged
// for the whole call; SQLWCHAR and char16_t are treated as the same 16-bit unit.
SQLWCHAR* AsSqlWide(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

std::string Upper(std::string_view text) { return AnsiUpper(text); }

// Plain identifiers: a letter (ASCII or a Windows-1252 letter) or "_", then
// letters, digits, "_", "$" or "#"; dotted parts for owner.table.
bool IsIdentifierStart(unsigned char c) {
  // Every byte from 0xC0 upward counts as a letter, except 0xD7 and 0xF7.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}
bool IsIdentifierPart(unsigned char c) {
  return IsIdentifierStart(c) || (c >= '0' && c <= '9') || c == '$' || c == '#';
}
// Example: "dbo.orders" passes, while "dbo..orders", ".orders", "orders." and "1orders" all fail,
// because part_start is still true at an empty part, at a trailing dot, or before a leading digit.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty()) return false;
  bool part_start = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // A dot is allowed only after at least one character of the current part; it starts the next
    // part.
    if (c == '.') {
      if (part_start) return false;
      part_start = true;
    } else if (part_start ? IsIdentifierStart(c) : IsIdentifierPart(c)) {
      part_start = false;
    } else {
      return false;
    }
  }
  // A name that ends in "." leaves part_start set and is therefore refused.
  return !part_start;
}

// Splits on every comma and trims nothing. Example: "a,,b" gives "a", "" and "b"; an empty list
// gives one empty part; "a, b" gives " b". CheckName refuses both the empty part and the one with
// a blank.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t comma = list.find(',', start);
    // When no comma is left, npos used as the length takes the rest of the text.
    parts.emplace_back(list.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

// A null name is refused just like a malformed one and is shown as empty in the message.
void CheckName(const char* name, const char* what, const char* method) {
  if (name == nullptr || !IsPlainIdentifier(name)) {
    throw CVadudDatabaseException("The %S name \"%S\" is not a plain identifier", method, nullptr,
                                  what, name == nullptr ? "" : name);
  }
}

void CheckNameList(const char* list, const char* what, const char* method) {
  // A null list goes to CheckName, which always raises for null, so SplitList never receives a
  // null pointer.
  if (list == nullptr) CheckName(list, what, method);
  for (const std::string& name : SplitList(list)) CheckName(name.c_str(), what, method);
}

// Joins the names with commas and no blanks; the result is the select list of CopyKeySql and the
// column list in ReadSourceColumns' trace.
std::string Join(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ",";
    joined += name;
  }
  return joined;
}

// The leading integer of a text: blanks skipped, an optional sign, decimal
// digits; 0 without digits; saturated at the int32 limits.
template <class Char>
int32_t LeadingInteger(const Char* text) {
  // Example: "  -42abc" gives -42 and "+7" gives 7. "99999999999" is capped at INT32_MAX, and
  // "-99999999999" stops at INT32_MAX + 1 and is negated to INT32_MIN. Only spaces are skipped,
  // not tabs.
  if (text == nullptr) return 0;
  while (*text == ' ') ++text;
  bool negative = false;
  if (*text == '-' || *text == '+') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    // Capping at INT32_MAX + 1 keeps the int64_t from overflowing and leaves room for INT32_MIN,
    // whose magnitude is one more than INT32_MAX.
    value = std::min<int64_t>(value * 10 + (*text - '0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) return static_cast<int32_t>(-value);
  return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

// Whether converting text to Windows-1252 put "?" for a character that the
// code page lacks: the converted text holds more "?" than text (each
// character gives one character, "?" itself stays "?").
template <class Unit>
bool LostCharacters(std::basic_string_view<Unit> text, std::string_view converted) {
  if (converted.find('?') == std::string_view::npos) return false;  // most texts
  // Example: "a?b" converted to "a?b" counts one "?" on each side, so nothing was lost. A
  // character that the code page lacks, converted to "?", counts one against none, so the text
  // lost characters.
  return std::count(converted.begin(), converted.end(), '?') !=
         std::count(text.begin(), text.end(), static_cast<Unit>('?'));
}

// Makes value the UTF-16 text, its buffer at least reserved characters.
void SetWide(CValue& value, std::u16string_view text, uint32_t reserved) {
  // value.type is set only after the units and their terminator are in place.
  char16_t* target =
      value.PreStrW(static_cast<int>(std::max<size_t>(text.size(), reserved)));
  std::copy(text.begin(), text.end(), target);
  target[text.size()] = u'\0';
  value.type = kValueWStr;
}

}  // namespace

// ---- COdbcHandle ----------------------------------------------------------

bool COdbcHandle::Allocate(SQLSMALLINT kind, SQLHANDLE parent) {
  // If allocation fails, handle_ goes back to SQL_NULL_HANDLE, so the object still reads as empty
  // and Free does nothing.
  assert(handle_ == SQL_NULL_HANDLE);  // an owner allocates each handle once
  if (Failed(SQLAllocHandle(kind, parent, &handle_))) {
    handle_ = SQL_NULL_HANDLE;
    return false;
  }
  // kind_ is kept because Free needs it: SQLFreeHandle takes the handle type together with the
  // handle.
  kind_ = kind;
  return true;
}

// Freeing twice does no harm: the second call finds SQL_NULL_HANDLE and answers SQL_SUCCESS.
SQLRETURN COdbcHandle::Free() {
  if (handle_ == SQL_NULL_HANDLE) return SQL_SUCCESS;
  const SQLRETURN ret = SQLFreeHandle(kind_, handle_);
  handle_ = SQL_NULL_HANDLE;
  return ret;
}

// ---- Connection -----------------------------------------------------------

CVadudDatabase::CVadudDatabase(CGlobalDefs* settings)
    : diagnostic_(kNoExplanation), settings_(settings) {
  assert(settings != nullptr);  // every object works for one settings record
}

CVadudDatabase::~CVadudDatabase() { ReleaseHandles(); }

// Frees child before parent: the statement, then the connection (disconnected first when
// connected_ is set), then the environment. Return codes are ignored, which suits the destructor
// and the clean-up after a failed Connect.
void CVadudDatabase::ReleaseHandles() {
  statement_.Free();
  if (connected_) SQLDisconnect(connection_.get());
  connected_ = false;
  connection_.Free();
  environment_.Free();
}

namespace {

// Accepts YES, 1, TRUE or ON after trimming and upper-casing; anything else, an empty value
// included, means no.
bool IsYes(std::string value) {
  value = AnsiUpper(CSTDFUN::TrimBlanks(value));
  return value == "YES" || value == "1" || value == "TRUE" || value == "ON";
}

// The option "WideText" of a data source's odbc.ini section.
bool DataSourceWideText(const std::string& source) {
  if (source.empty()) return false;
  // The default "" leaves value empty, which IsYes reads as no; a longer value is cut to the 31
  // characters that fit in the buffer.
  char value[32] = {0};
  SQLGetPrivateProfileString(source.c_str(), "WideText", "", value, sizeof value, "odbc.ini");
  return IsYes(value);
}

// The option "WideText": of the connection string ("WideText=Yes;...",
// taken from the pairs it was checked and written as) when it has one,
// else of the odbc.ini section of the data source that the string or the
// data source name names.
bool WideTextOption(const CGlobalDefs& settings, std::span<const ConnectionPair> pairs) {
  if (settings.UseConnectionString != 0) {
    if (const auto value = PairValue(pairs, "WIDETEXT")) return IsYes(std::string(*value));
    return DataSourceWideText(std::string(PairValue(pairs, "DSN").value_or("")));
  }
  // Without a connection string, the section that is read is the one named by the settings' data
  // source name; a null name means no section, and so no wide text.
  const char* source = settings.DataSourceName.Text();
  return DataSourceWideText(source ? source : "");
}

// The UTF-16 kind of a character column type; any other type as it is.
SQLSMALLINT WideKind(SQLSMALLINT sql_type) {
  // DescribeColumns applies this when wide_text_ is set. A narrow text column is then read through
  // the wide branch of GetColumnValue, and MapColumnType reports it as kValueWStr.
  switch (sql_type) {
    case SQL_CHAR: return SQL_WCHAR;
    case SQL_VARCHAR: return SQL_WVARCHAR;
    case SQL_LONGVARCHAR: return SQL_WLONGVARCHAR;
    default: return sql_type;
  }
}

}  // namespace

int CVadudDatabase::Connect() {
  // A second Connect without Disconnect is refused, not stacked on the first. OpenTable calls
  // Connect itself, so it too needs an object that holds no environment yet.
  if (environment_) throw CVadudDatabaseException("Already connected", "Connect", nullptr);
  try {
    // A std::runtime_error from GuardSqlConnections becomes a CVadudDatabaseException carrying its
    // text. It is raised before any handle exists, so nothing needs to be released.
    GuardSqlConnections();
  } catch (const std::runtime_error& failure) {
    throw CVadudDatabaseException("%S", "Connect", nullptr, std::string(failure.what()));
  }
  // On failure there is nothing to free, because Allocate leaves the handle empty.
  if (!environment_.Allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE))
    throw Guard::Wrap("Connect", nullptr);
  // ODBC 2 behaviour: the type codes of the mapping (timestamp 11) are ODBC 2's.
  SQLSetEnvAttr(environment_.get(), SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0);
  // The environment is freed by hand here, since no connection handle exists yet and connected_ is
  // still false.
  if (!connection_.Allocate(SQL_HANDLE_DBC, environment_.get())) {
    environment_.Free();
    throw CVadudDatabaseException("Error allocating resource", "Connect", nullptr);
  }
  const char* method = nullptr;
  SQLRETURN ret = SQL_SUCCESS;
  CheckedConnection checked;
  // Any exception from ConnectHandle, its refusals included, releases every handle before it
  // propagates, so the object can Connect again afterwards.
  try {
    ret = ConnectHandle(connection_.get(), checked, method);
  } catch (...) {
    ReleaseHandles();
    throw;
  }
  // The connection's diagnostic is read before the handles are released, because the diagnostic
  // lives on connection_.
  if (Failed(ret)) {
    std::string state;
    GetConnectionError(&state);
    ReleaseHandles();
    // WithOdbcFiles adds the paths of the driver manager's files when the state is IM002 or IM003,
    // or when the message holds "Can't open lib".
    throw CVadudDatabaseException(WithOdbcFiles(diagnostic_.Text(), state), method, nullptr);
  }
  // Set only once the connect has succeeded, so ReleaseHandles and Disconnect call SQLDisconnect
  // only on a connection that was actually made.
  connected_ = true;
  wide_text_ = WideTextOption(*settings_, checked.pairs);
  dialect_ = ConnectionDialect(checked);
  // The SQLite driver has no UTF-16 calls and reads 8-bit SQL as UTF-8, while
  // the driver manager would narrow UTF-16 text to single bytes for it.
  char driver[256] = {0};
  SQLSMALLINT driver_length = 0;
  // A driver name containing "SQLITE", in any case, sets utf8_driver_. That flag switches Prepare,
  // ExecuteSqlW, DescribeColumns and GetColumnValue to the 8-bit calls with UTF-8 text. A failed
  // SQLGetInfo leaves the flag false.
  utf8_driver_ = SQL_SUCCEEDED(SQLGetInfo(connection_.get(), SQL_DRIVER_NAME, driver, sizeof driver,
                                          &driver_length)) &&
                 AnsiUpper(driver).find("SQLITE") != std::string::npos;
  // On this failure the environment and connection stay allocated and connected_ stays true;
  // Disconnect or the destructor frees them.
  if (!statement_.Allocate(SQL_HANDLE_STMT, connection_.get())) {
    GetConnectionError();
    throw CVadudDatabaseException(diagnostic_.Text(), "SQLAllocStmtv", nullptr);
  }
  return 0;
}

// Picks the route. A data source login goes through SQLConnect, unless SourceConnection turns it
// into a checked string. A connection string is checked and is also refused when its SQLite file
// is missing. Every string is sent with SQLDriverConnect. method receives the name of the ODBC
// call, for the caller's error message.
SQLRETURN CVadudDatabase::ConnectHandle(SQLHDBC connection, CheckedConnection& checked,
                                        const char*& method) const {
  // The SQLite connection that the driver opens on this thread is the
  // library's: data access only.
  CGuardedSqlConnect guarded;
  // A connection whose test failed is no connection: nothing falls back on
  // the one before it.
  if (settings_->ConnectionFailed != 0)
    throw CVadudDatabaseException(kErrNotConnected, "Connect", nullptr);
  if (settings_->UseConnectionString == 0) {
    method = "SQLConnect";
    const SourceLogin login = DataSourceLogin();
    // The const_cast only fits the ODBC signature; the strings are passed as null-terminated input
    // with SQL_NTS.
    auto text = [](const std::string& value) {
      return reinterpret_cast<SQLCHAR*>(const_cast<char*>(value.c_str()));
    };
    // The string of a data source of the PostgreSQL or the SQLite driver
    // is refused below, as every checked string is (RefusedConnection
    // asks the same ahead of a connection).
    if (const auto refused = RefusedDataSource(login.source, login.user)) {
      throw CVadudDatabaseException(*refused, method, nullptr);
    }
    // Raised before any ODBC call, so an empty data source name never reaches SQLConnect.
    if (login.source.empty()) {
      throw CVadudDatabaseException(
          "No data source is set: a script needs CONNECT, or SET CONNECTIONSTRING, first (a "
          "connection saved in a findex or order is used by the console and by the scripts it "
          "writes, which set it before they run)",
          method, nullptr);
    }
    // A value means this data source is connected through a checked string; nullopt means a plain
    // SQLConnect with the login as it stands.
    std::optional<CheckedConnection> through_string =
        SourceConnection(login.source, login.user, login.password);
    if (!through_string) {
      return SQLConnect(connection, text(login.source), SQL_NTS, text(login.user), SQL_NTS,
                        text(login.password), SQL_NTS);
    }
    checked = std::move(*through_string);
  } else {
    method = "SQLDriverConnect";
    checked = RefusedIfMissing(CheckedConnectionString());
  }
  // Both string routes meet here: a refused string raises before the driver manager ever sees it.
  if (checked.refusal) throw CVadudDatabaseException(*checked.refusal, method, nullptr);
  // The driver manager reads only the string written from the checked
  // pairs, in the bytes that its driver reads them as (UTF-8 values for
  // the PostgreSQL driver, which sends them on to the server unchanged).
  std::string text = LibraryConnectionString(checked, checked.sent);
  SQLCHAR completed[kCompletedConnectionSize];
  SQLSMALLINT completed_length = 0;
  // Built from checked.account_kept_out and kept in scope for the whole SQLDriverConnect call.
  const CAccountTicketsOut tickets(checked.account_kept_out);
  // With SQL_DRIVER_NOPROMPT and no window handle, a value missing from the string makes the call
  // fail instead of prompting for it.
  const SQLRETURN ret =
      SQLDriverConnect(connection, nullptr, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS,
                       completed, sizeof completed, &completed_length, SQL_DRIVER_NOPROMPT);
  // A SQLite connection is checked only after it has opened: one that guarded did not open is
  // disconnected and refused.
  if (!Failed(ret) && checked.sqlite_driver) {
    if (auto refused = UnguardedSqliteConnection(connection, guarded)) {
      throw CVadudDatabaseException(*refused, method, nullptr);
    }
  }
  return ret;
}

// Asks the driver manager, through SQL_DRIVER_HDBC, for the driver's own connection handle, and
// asks guarded whether it opened that handle. If SQLGetInfo fails, guarded is asked about
// SQL_NULL_HDBC. The answer is nullopt when guarded recognises the handle, otherwise the reason
// for refusing.
std::optional<std::string> UnguardedSqliteConnection(SQLHDBC connection,
                                                     CGuardedSqlConnect& guarded) {
  SQLHDBC driver_connection = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLGetInfo(connection, SQL_DRIVER_HDBC, &driver_connection,
                                sizeof driver_connection, nullptr))) {
    driver_connection = SQL_NULL_HDBC;
  }
  if (guarded.Guarded(driver_connection)) return std::nullopt;
  // Disconnected here because connected_ is still false in Connect, so the ReleaseHandles run by
  // Connect's catch frees the handle without disconnecting it a second time.
  SQLDisconnect(connection);
  return "The SQLite connection that the driver manager gave was not opened by this library: "
         "it came from the driver manager's connection pool, and the library runs SQL only on "
         "SQLite connections that it opens itself. Turn connection pooling off (Pooling=No in "
         "the [ODBC] section of odbcinst.ini; unixODBC keeps the connections of every driver in "
         "its pool while it is on, whatever the driver's CPTimeout)";
}

int CVadudDatabase::OpenConnection() { return Connect(); }

// Unlike ReleaseHandles, checks every free and raises on the first failure, which leaves the
// handles after it allocated. Each step is skipped when its handle is empty, so on an object that
// never connected Disconnect simply returns 0.
int CVadudDatabase::Disconnect() {
  if (statement_ && Failed(statement_.Free()))
    throw CVadudDatabaseException("Error freeing resource: SQLFreeStmt", "Disconnect", nullptr);
  if (connection_) {
    if (connected_) SQLDisconnect(connection_.get());
    connected_ = false;
    if (Failed(connection_.Free()))
      throw CVadudDatabaseException("Error freeing resource: SQLFreeConnect", "Disconnect",
                                    nullptr);
  }
  if (environment_ && Failed(environment_.Free()))
    throw CVadudDatabaseException("Error freeing resource: SQLFreeEnv", "Disconnect", nullptr);
  return 0;
}

int CVadudDatabase::CloseConnection() { return Disconnect(); }

// Path tokens are expanded before the check, so the text that is checked is the expanded one. A
// null string is checked as empty, with ConnectionOrigin::kLocal.
CheckedConnection CVadudDatabase::CheckedConnectionString() const {
  CStr connection_string(settings_->ConnectionString.Text());
  CSTDFUN::ExpandPathTokens(*settings_, connection_string);
  CheckedConnection checked = CheckConnectionString(
      connection_string.Text() ? connection_string.Text() : "", ConnectionOrigin::kLocal);
  if (checked.refusal) {
    checked.refusal = "Connection refused: " + *checked.refusal;
  }
  return checked;
}

// Example: a User of "empty" gives "", while "Empty" or "EMPTY" is kept as typed.
CVadudDatabase::SourceLogin CVadudDatabase::DataSourceLogin() const {
  const auto text = [](const CStr& value) {
    const std::string read = value.Text() ? value.Text() : "";
    // The lower-case word "empty" stands for none.
    return read == "empty" ? std::string() : read;
  };
  // The data source name gets no such treatment: it is taken as it is, and a null name counts as
  // empty.
  const char* source = settings_->DataSourceName.Text();
  return {source ? source : "", text(settings_->User), text(settings_->Password)};
}

// Answers the same question as ConnectHandle without opening anything: the data source check, then
// the refusal of the string that SourceConnection would use, or else the checked connection string
// together with its missing-file test.
std::optional<std::string> CVadudDatabase::RefusedConnection() const {
  if (settings_->UseConnectionString == 0) {
    const SourceLogin login = DataSourceLogin();
    if (auto refused = RefusedDataSource(login.source, login.user)) return refused;
    // A data source of the PostgreSQL or the SQLite driver is connected
    // with a string (ConnectHandle), whose refusal is this connection's.
    if (login.source.empty()) return std::nullopt;
    std::optional<CheckedConnection> through_string =
        SourceConnection(login.source, login.user, login.password);
    return through_string ? through_string->refusal : std::nullopt;
  }
  return RefusedIfMissing(CheckedConnectionString()).refusal;
}

// Returns 0 when a Connect and a Disconnect both succeed and 1 when either one raises; a refusal
// is not folded into 1 but raised.
int CVadudDatabase::TestConnection() {
  // A connection the process may not make is an error of its own, not a
  // database that cannot be reached.
  if (const auto refused = RefusedConnection()) {
    throw CVadudDatabaseException(*refused, "TestConnection", nullptr);
  }
  try {
    Connect();
    Disconnect();
    return 0;
  } catch (...) {
    // Whatever stage failed, every handle is released, so the next Connect starts from nothing.
    ReleaseHandles();
    return 1;
  }
}

// Sets ConnectionFailed both on a refusal and on a database that cannot be reached; ConnectHandle
// then refuses every later connect on these settings. On success the flag is left as it was.
int CVadudDatabase::TestNewConnection() {
  try {
    if (TestConnection() == 0) return 0;
  } catch (...) {
    settings_->ConnectionFailed = 1;
    throw;
  }
  settings_->ConnectionFailed = 1;
  return 1;
}

// ---- Statements -----------------------------------------------------------

std::string CVadudDatabase::FromSource(std::string_view table) {
  // Derived when the "(" at the start closes at the very end, outside quotes.
  if (table.size() < 2 || table.front() != '(' || table.back() != ')') return std::string(table);
  // Example: "(select a from t)" gets " as temp_table", while "(select a from t) union (select b
  // from u)" is kept as it is, because the ")" that brings depth back to 0 is not the last
  // character.
  int depth = 0;
  char quote = 0;
  for (size_t at = 0; at < table.size(); ++at) {
    const char c = table[at];
    if (quote != 0) {
      // A quote closes at the next identical character; a doubled quote closes and reopens at
      // once, so its text stays quoted.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0 && at + 1 != table.size()) {
      return std::string(table);
    }
  }
  return std::string(table) + " as temp_table";
}

// Example: table "t", a null column_list, key_value 5 and key_column "id" give "select * from t
// where id>5". The key value is written from an integer, so no text of it enters the SQL.
std::string CVadudDatabase::OpenTableSql(const char* table, const char* column_list,
                                         int32_t key_value, const char* key_column) {
  std::string sql = "select ";
  sql += column_list != nullptr && *column_list != '\0' ? column_list : "*";
  sql += " from ";
  sql += FromSource(table != nullptr ? table : "");
  if (key_column != nullptr && *key_column != '\0') {
    sql += " where ";
    sql += key_column;
    sql += ">" + std::to_string(key_value);
  }
  return sql;
}

void CVadudDatabase::RefuseMoreThanOneStatement(std::u16string_view sql,
                                                const char* method) const {
  // The check works on UTF-16 with the dialect that Connect found, and runs before any text
  // reaches the driver; both Prepare and ExecuteSqlW call it.
  if (const std::optional<std::string> refused = RefusedSqlStatement(sql, dialect_)) {
    throw CVadudDatabaseException("%S", method, nullptr, *refused);
  }
}

SQLRETURN CVadudDatabase::Prepare(std::string_view sql) {
  // The check always runs on the wide form; the driver then gets UTF-8 for SQLite and UTF-16
  // otherwise, both converted from the same Windows-1252 text.
  std::u16string wide = AnsiToWide(sql);
  RefuseMoreThanOneStatement(wide, "Prepare");
  // Preparing may wait too: SQLite reads the schema under a lock.
  if (utf8_driver_) {
    std::string utf8 = AnsiToUtf8(sql);
    return Cancellable("Prepare", [&] {
      return SQLPrepare(statement_.get(), reinterpret_cast<SQLCHAR*>(utf8.data()), SQL_NTS);
    });
  }
  return Cancellable("Prepare",
                     [&] { return SQLPrepareW(statement_.get(), AsSqlWide(wide), SQL_NTS); });
}

SQLRETURN CVadudDatabase::RunStatement(std::string_view sql) {
  // Closes any open cursor, then prepares and executes. On success column_count_ holds the
  // result's column count, but columns_ is not described yet.
  BeginStatement();
  const SQLRETURN ret = Prepare(sql);
  return Failed(ret) ? ret : ExecutePrepared();
}

void CVadudDatabase::BeginStatement() {
  // column_count_ is cleared first, so a failed prepare leaves none of the previous result's
  // columns readable; SQL_CLOSE closes the cursor and keeps the statement handle for reuse.
  column_count_ = 0;
  catalogue_ = 0;
  SQLFreeStmt(statement_.get(), SQL_CLOSE);
}

// column_count_ is set only after both calls succeed; a statement without a result set gives 0.
SQLRETURN CVadudDatabase::ExecutePrepared() {
  SQLRETURN ret = Cancellable("ExecuteSql", [&] { return SQLExecute(statement_.get()); });
  if (Failed(ret)) return ret;
  SQLSMALLINT count = 0;
  ret = SQLNumResultCols(statement_.get(), &count);
  if (Failed(ret)) return ret;
  column_count_ = count;
  return SQL_SUCCESS;
}

// Fills columns_[1..column_count_], leaving index 0 unused. A type code of 0 or SQL_LONGVARCHAR
// gets kLongColumnSize; any other size is capped at UINT32_MAX. With wide_text_ set,
// SQL_LONGVARCHAR has already become SQL_WLONGVARCHAR before that test, so its reported size is
// kept.
SQLRETURN CVadudDatabase::DescribeColumns(const char* method) {
  // column_count_ is reset before raising, so no later call treats the oversized result as
  // readable.
  if (column_count_ > kMaxColumns) {
    const int32_t count = column_count_;
    column_count_ = 0;
    throw CVadudDatabaseException(
        "The statement has %i result columns; at most 99 columns can be read", method, nullptr,
        count);
  }
  for (int number = 1; number <= column_count_; ++number) {
    char16_t name[kColumnNameSize] = {0};
    // Three bytes for each character of the wide buffer, because one UTF-16 unit takes at most
    // three UTF-8 bytes.
    char utf8_name[kColumnNameSize * 3] = {0};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT sql_type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    const SQLUSMALLINT column_number = static_cast<SQLUSMALLINT>(number);
    const SQLRETURN ret =
        utf8_driver_
            ? SQLDescribeCol(statement_.get(), column_number, reinterpret_cast<SQLCHAR*>(utf8_name),
                             sizeof utf8_name, &name_length, &sql_type, &size, &digits, &nullable)
            : SQLDescribeColW(statement_.get(), column_number, reinterpret_cast<SQLWCHAR*>(name),
                              kColumnNameSize, &name_length, &sql_type, &size, &digits, &nullable);
    if (Failed(ret)) return ret;
    CColumnDescription& column = columns_[number];
    column.name = utf8_driver_ ? Utf8ToAnsi(utf8_name) : WideToAnsi(name);
    // The mapping comes after the name is read and before the size rule below, so that rule sees
    // the wide code.
    if (wide_text_) sql_type = WideKind(sql_type);
    column.sql_type = sql_type;
    column.size = sql_type == 0 || sql_type == SQL_LONGVARCHAR
                      ? kLongColumnSize
                      : static_cast<uint32_t>(std::min<SQLULEN>(size, UINT32_MAX));
  }
  return SQL_SUCCESS;
}

// Builds the SELECT, connects, runs it and fetches the first row. Afterwards current_row_ 1 and
// end_of_data_ 0 mean a row is ready for GetColumnValue. A result without columns sets
// end_of_data_; one with columns but no rows raises kErrTableHasNoRows.
int CVadudDatabase::OpenTable(const char* table, const char* column_list, int32_t key_value,
                              const char* key_column) {
  return GuardMethod<Guard, GuardUnknown>("OpenTable", [&] {
    const std::string sql = OpenTableSql(table, column_list, key_value, key_column);
    // Connect raises when the object is already connected, so OpenTable always works on a
    // connection that it opens itself.
    Connect();
    WriteTrace(settings_->TraceFlag1, kTraceOpenTable, "Preparing Statement. SQL: %s", sql);
    // A failed statement and a failed description both read the statement's diagnostic; the ||
    // stops at the first failure.
    if (Failed(RunStatement(sql)) || Failed(DescribeColumns("OpenTable"))) {
      GetStatementError();
      throw CVadudDatabaseException(kErrOpeningTable, "OpenTable", nullptr,
                                    WidenAnsi(diagnostic_.Text()));
    }
    current_row_ = 0;
    if (column_count_ == 0) {
      end_of_data_ = 1;
      return 0;
    }
    const SQLRETURN ret = Cancellable("OpenTable", [&] { return SQLFetch(statement_.get()); });
    if (ret == SQL_NO_DATA) throw CVadudDatabaseException(kErrTableHasNoRows, "OpenTable", nullptr);
    if (Failed(ret)) {
      GetStatementError();
      throw CVadudDatabaseException(diagnostic_.Text(), "OpenTable", nullptr);
    }
    current_row_ = 1;
    end_of_data_ = 0;
    return 0;
  });
}

int CVadudDatabase::ExecuteSql(const char* sql, int16_t& column_count) {
  // column_count stays 0 on every error and for a statement without a result set; otherwise it is
  // the number of described columns. A null sql runs as an empty statement.
  column_count = 0;
  if (!statement_) throw CVadudDatabaseException("Not connected", "ExecuteSql", nullptr);
  if (!StartResult(RunStatement(sql != nullptr ? sql : ""), column_count, "ExecuteSql")) {
    return 0;
  }
  // An empty result is noticed at the first column read, where the driver
  // reports the invalid cursor state "24000" (CVadudDatabaseWarning).
  end_of_data_ = 0;
  // SQL_NO_DATA on an empty result does not count as Failed, so the row state stays open until a
  // column is read.
  if (Failed(Cancellable("ExecuteSql", [&] { return SQLFetch(statement_.get()); }))) {
    RaiseFetchError("ExecuteSql");
  }
  return 0;
}

// Returns true, with current_row_ 1, when there are columns to fetch, and false, with end_of_data_
// 1, when the statement gave no result set. ran is RunStatement's result; the description is
// skipped when ran already failed.
bool CVadudDatabase::StartResult(SQLRETURN ran, int16_t& column_count, const char* method) {
  if (!Failed(ran)) ran = DescribeColumns(method);
  if (Failed(ran)) {
    GetStatementError();
    throw CVadudDatabaseException(diagnostic_.Text(), method, nullptr);
  }
  column_count = column_count_;
  if (column_count_ == 0) {
    current_row_ = 0;
    end_of_data_ = 1;
    return false;
  }
  current_row_ = 1;
  return true;
}

void CVadudDatabase::RaiseFetchError(const char* method) {
  // end_of_data_ is set before raising, so FetchNext and the column readers see no current row
  // afterwards.
  end_of_data_ = 1;
  GetStatementError();
  throw CVadudDatabaseException(diagnostic_.Text(), method, nullptr);
}

// Runs a UTF-16 statement directly, without a prepare, and keeps no result: the row state is
// cleared first and stays cleared, so no column can be read after it.
int CVadudDatabase::ExecuteSqlW(std::u16string_view sql) {
  if (!statement_) throw CVadudDatabaseException("Not connected", "ExecuteSqlW", nullptr);
  RefuseMoreThanOneStatement(sql, "ExecuteSqlW");
  column_count_ = 0;
  current_row_ = 0;
  end_of_data_ = 1;
  SQLFreeStmt(statement_.get(), SQL_CLOSE);
  const SQLRETURN ret = Cancellable("ExecuteSqlW", [&] {
    if (utf8_driver_) {
      std::string utf8 = WideToUtf8(sql);
      // The length is passed in UTF-8 bytes here and in UTF-16 units below, as each call counts
      // its own character type.
      return SQLExecDirect(statement_.get(), reinterpret_cast<SQLCHAR*>(utf8.data()),
                           static_cast<SQLINTEGER>(utf8.size()));
    }
    std::u16string wide(sql);
    return SQLExecDirectW(statement_.get(), AsSqlWide(wide), static_cast<SQLINTEGER>(wide.size()));
  });
  // A statement that changes no row answers SQL_NO_DATA: no failure.
  if (Failed(ret) && ret != SQL_NO_DATA) {
    GetStatementError();
    throw CVadudDatabaseException(diagnostic_.Text(), "ExecuteSqlW", nullptr);
  }
  return 0;
}

int CVadudDatabase::BeginTransaction() {
  // Turning autocommit off is what starts the transaction; EndTransaction turns it back on.
  if (!connection_) throw CVadudDatabaseException("Not connected", "BeginTransaction", nullptr);
  if (Failed(SQLSetConnectAttr(connection_.get(), SQL_ATTR_AUTOCOMMIT,
                               reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    GetConnectionError();
    throw CVadudDatabaseException(diagnostic_.Text(), "BeginTransaction", nullptr);
  }
  return 0;
}

int CVadudDatabase::EndTransaction(int commit) {
  if (!connection_) throw CVadudDatabaseException("Not connected", "EndTransaction", nullptr);
  SQLFreeStmt(statement_.get(), SQL_CLOSE);
  // A commit when commit is nonzero, a rollback when it is zero.
  const SQLRETURN ret = SQLEndTran(SQL_HANDLE_DBC, connection_.get(),
                                   static_cast<SQLSMALLINT>(commit != 0 ? SQL_COMMIT : SQL_ROLLBACK));
  // Autocommit is turned back on whether or not SQLEndTran succeeded, and before any failure is
  // raised, so the connection leaves transaction mode either way.
  SQLSetConnectAttr(connection_.get(), SQL_ATTR_AUTOCOMMIT,
                    reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  if (Failed(ret)) {
    GetConnectionError();
    throw CVadudDatabaseException(diagnostic_.Text(), "EndTransaction", nullptr);
  }
  return 0;
}

// Returns 0 when a new row is current and 1 at the end. Once end_of_data_ is set, every call
// answers 1 without asking the driver, until OpenTable or ExecuteSql resets the flag.
int CVadudDatabase::FetchNext() {
  CSTDFUN::CheckInterrupt("FetchNext");
  if (end_of_data_ != 0 || !statement_ || column_count_ == 0) {
    end_of_data_ = 1;
    return 1;
  }
  const SQLRETURN ret = Cancellable("FetchNext", [&] { return SQLFetch(statement_.get()); });
  if (ret == SQL_NO_DATA) {
    end_of_data_ = 1;
    return 1;
  }
  if (Failed(ret)) {
    // A fetch that fails is no end of the rows: a build cut short must not
    // look like a complete one.
    end_of_data_ = 1;
    GetStatementError();
    throw CVadudDatabaseException(diagnostic_.Text(), "FetchNext", nullptr);
  }
  return 0;
}

// ---- Columns --------------------------------------------------------------

int CVadudDatabase::FindColumn(const char* name) const {
  // Returns the 1-based column number, or 0 for a null name or no match; the first pass compares
  // whole names without regard to case.
  if (name == nullptr) return 0;
  const std::string wanted = Upper(name);
  for (int number = 1; number <= column_count_; ++number) {
    if (Upper(columns_[number].name) == wanted) return number;
  }
  // A driver may name a column after its table ("PACKAGES.NAME": the
  // SQLite driver with LongNames=1): the name after the table's, where
  // one column alone has it.
  const std::string after_table = "." + wanted;
  // Example: with the columns "PACKAGES.NAME" and "ID" and the wanted name "name", the first pass
  // finds nothing and this pass finds column 1. A second column "USERS.NAME" would make the answer
  // 0.
  int found = 0;
  for (int number = 1; number <= column_count_; ++number) {
    const std::string column = Upper(columns_[number].name);
    if (column.size() > after_table.size() && column.ends_with(after_table)) {
      // A second match makes the name ambiguous, so no column is chosen.
      if (found != 0) return 0;
      found = number;
    }
  }
  return found;
}

void CVadudDatabase::CheckColumnNumber(int number, const char* method) const {
  if (number < 1 || number > column_count_)
    throw CVadudDatabaseException("Column does not exist", method, nullptr);
}

// Every number code, FLOAT, REAL and DOUBLE included, maps to kValueInt; SQL_TIMESTAMP maps to
// kValueTimestamp, the wide codes to kValueWStr, and every other code, SQL_BIGINT included, to
// kValueStr.
int16_t CVadudDatabase::MapColumnType(int number) const {
  CheckColumnNumber(number, "MapColumnType");
  switch (columns_[number].sql_type) {
    case SQL_NUMERIC:
    case SQL_DECIMAL:
    case SQL_INTEGER:
    case SQL_SMALLINT:
    case SQL_FLOAT:
    case SQL_REAL:
    case SQL_DOUBLE:
    case SQL_TINYINT:
      return kValueInt;
    case SQL_TIMESTAMP:
      return kValueTimestamp;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return kValueWStr;
    default:
      return kValueStr;
  }
}

int16_t CVadudDatabase::MapColumnTypeByName(const char* name) const {
  // An unknown name gives number 0, which CheckColumnNumber refuses.
  return MapColumnType(FindColumn(name));
}

void CVadudDatabase::RaiseGetDataError() {
  // State 24000, a read on an empty result, becomes a CVadudDatabaseWarning and marks the end of
  // data; every other state becomes a CVadudDatabaseException. Either way the method raises.
  if (GetStatementError() == 1) {
    end_of_data_ = 1;
    WriteTrace(1, "ZIRORUDE_ERROR.CVadudDatabase.GetColumnValue", "Warning: %s",
               diagnostic_.Text());
    throw CVadudDatabaseWarning(diagnostic_.Text(), "GetColumnValue");
  }
  throw CVadudDatabaseException(diagnostic_.Text(), "GetColumnValue", nullptr);
}

bool CVadudDatabase::ReadText(int number, size_t piece_chars) {
  // text_ and bytes_ keep their size from one read to the next, so each buffer grows only for the
  // longest value read so far.
  return ReadPieces(number, piece_chars, SQL_C_WCHAR, text_, text_length_);
}

bool CVadudDatabase::ReadUtf8(int number, size_t piece_bytes) {
  return ReadPieces(number, piece_bytes, SQL_C_CHAR, bytes_, bytes_length_);
}

template <class Unit>
bool CVadudDatabase::ReadPieces(int number, size_t piece_units, SQLSMALLINT c_type,
                                std::vector<Unit>& buffer, size_t& length) {
  // Each piece holds piece_units code units and the driver's terminator,
  // read straight onto the end of buffer. A driver may convert the whole
  // value again for every piece, so after the first piece the rest comes in
  // one call when the driver told the length left, else in pieces that
  // double: linear time in the value's length either way.
  length = 0;
  while (true) {
    const size_t start = length;
    if (buffer.size() < start + piece_units + 1) buffer.resize(start + piece_units + 1);
    const SQLLEN piece_bytes = static_cast<SQLLEN>((piece_units + 1) * sizeof(Unit));
    SQLLEN indicator = 0;
    const SQLRETURN ret = SQLGetData(statement_.get(), static_cast<SQLUSMALLINT>(number), c_type,
                                     buffer.data() + start, piece_bytes, &indicator);
    // On the first call, a column that was already read answers SQL_NO_DATA and gives an empty
    // text of length 0.
    if (ret == SQL_NO_DATA) return true;
    if (Failed(ret)) RaiseGetDataError();
    // A NULL answers false, and the caller counts it through null_value.
    if (indicator == SQL_NULL_DATA) return false;
    // Example: piece_units 512 and a 2000-byte value whose length the driver tells. The first call
    // returns 512 bytes with indicator 2000, so left is 1488. The second call asks for 1488 bytes,
    // gets them whole with SQL_SUCCESS, and length ends at 2000.
    const bool more = ret == SQL_SUCCESS_WITH_INFO &&
                      (indicator == SQL_NO_TOTAL || indicator >= piece_bytes - 1);
    const size_t got =
        more ? piece_units : std::min(piece_units, static_cast<size_t>(indicator) / sizeof(Unit));
    length = start + got;
    if (!more) return true;
    const size_t left =
        indicator == SQL_NO_TOTAL ? 0 : static_cast<size_t>(indicator) / sizeof(Unit) - got;
    piece_units = left > 0 ? left : piece_units * 2;
  }
}

// Reads one column of the current row into value, choosing the route by the column's SQL type and
// wanted_type, where 0 means the column's own kind: timestamp first, then integer, then text. A
// NULL returns kNullValue and increments null_count_; any other value returns 0.
int CVadudDatabase::GetColumnValue(int number, CValue& value, int reserve, int16_t wanted_type) {
  return GuardPassingWarning("GetColumnValue", [&] {
    if (current_row_ == 0 || end_of_data_ != 0)
      throw CVadudDatabaseException("No current row", "GetColumnValue", nullptr);
    CheckColumnNumber(number, "GetColumnValue");
    const CColumnDescription& column = columns_[number];
    const SQLSMALLINT code = column.sql_type;
    // A driver reads and writes the numbers of a column with the decimal
    // point of the thread's LC_NUMERIC: a program with German formats would
    // read "2,5". A text or binary column holds no number that the driver
    // converts, so the text that a findex reads passes without the guard.
    std::optional<CClassicNumbers> numbers;
    // The guard lives until the lambda returns, so it covers every SQLGetData call below.
    if (!TextOrBinaryCode(code)) numbers.emplace();
    const SQLUSMALLINT column_number = static_cast<SQLUSMALLINT>(number);
    SQLLEN indicator = 0;
    auto null_value = [&] {
      ++null_count_;
      return kNullValue;
    };

    // A wanted type that does not match skips this branch and falls through to the text path, so a
    // timestamp asked for as kValueStr is read as the driver's text.
    if ((wanted_type == kValueTimestamp || wanted_type == 0) && code == SQL_TIMESTAMP) {
      value.type = kValueTimestamp;
      TIMESTAMP_STRUCT stamp{};
      if (Failed(SQLGetData(statement_.get(), column_number, SQL_C_TIMESTAMP, &stamp, sizeof stamp,
                            &indicator)))
        RaiseGetDataError();
      if (indicator == SQL_NULL_DATA) return null_value();
      value.tval = CTimestamp{stamp.year,   stamp.month,  stamp.day,     stamp.hour,
                              stamp.minute, stamp.second, stamp.fraction};
      return 0;
    }
    // SQL_SMALLINT and SQL_TINYINT are read at 16 bits; the other number codes, FLOAT and DOUBLE
    // included, are read at 64 bits, so the driver turns any fraction into an integer.
    const bool int_code = code == SQL_NUMERIC || code == SQL_DECIMAL || code == SQL_INTEGER ||
                          code == SQL_FLOAT || code == SQL_REAL || code == SQL_DOUBLE;
    const bool short_code = code == SQL_SMALLINT || code == SQL_TINYINT;
    if ((wanted_type == kValueInt || wanted_type == 0) && (int_code || short_code)) {
      value.type = kValueInt;
      if (int_code) {
        // Fetched at 64 bits, so that a value beyond the stored 32 bits
        // (a key of 3000000000) is refused instead of wrapping into
        // another row's key.
        SQLBIGINT number_value = 0;
        if (Failed(SQLGetData(statement_.get(), column_number, SQL_C_SBIGINT, &number_value,
                              sizeof number_value, &indicator)))
          RaiseGetDataError();
        if (indicator == SQL_NULL_DATA) return null_value();
        // Example: 3000000000 is above INT32_MAX, 2147483647, so it raises with the value and the
        // column name.
        if (number_value < INT32_MIN || number_value > INT32_MAX) {
          throw CVadudDatabaseException(
              "The value %S of column %S lies outside the 32-bit integers that the files store",
              "GetColumnValue", nullptr, std::to_string(number_value), column.name);
        }
        value.ival = static_cast<int32_t>(number_value);
      } else {
        SQLSMALLINT short_value = 0;
        if (Failed(SQLGetData(statement_.get(), column_number, SQL_C_SSHORT, &short_value,
                              sizeof short_value, &indicator)))
          RaiseGetDataError();
        if (indicator == SQL_NULL_DATA) return null_value();
        value.ival = short_value;
      }
      return 0;
    }

    const bool wide = (wanted_type == kValueWStr || wanted_type == 0) &&
                      (code == SQL_WCHAR || code == SQL_WVARCHAR || code == SQL_WLONGVARCHAR);
    // Example: a column of size 50 gives reserved 51. A long column gives kLongColumnSize, because
    // the size is capped at kLongColumnSize - 1 before the 1 for the terminator is added.
    const uint32_t reserved = std::min(column.size, kLongColumnSize - 1) + 1;
    size_t piece_chars = reserved;
    // With reserve 0, a value that already owns a buffer has its first piece read at that buffer's
    // size minus one.
    if (reserve == 0) {
      const uint32_t present = wide ? value.wcapacity : value.scapacity;
      if (present > 1) piece_chars = present - 1;
    }
    value.type = wide ? kValueWStr : kValueStr;
    if (!wide && utf8_driver_) {
      // The driver fills a piece to its end, and reads the rest of a value
      // without converting it again: a short first piece costs less.
      if (!ReadUtf8(number, std::min(piece_chars, kUtf8FirstPiece))) return null_value();
      const std::string_view bytes = Bytes();
      // 1252 needs at most one byte a UTF-8 byte.
      char* target =
          value.PreStr(static_cast<int>(std::max<size_t>(bytes.size(), reserve ? reserved : 0)));
      const size_t length = Utf8ToAnsi(bytes, target);
      target[length] = '\0';
      // With text_as_read_ set, a text that lost characters in Windows-1252 is stored as UTF-16
      // instead, so value.type becomes kValueWStr.
      if (text_as_read_ && LostCharacters(bytes, std::string_view(target, length))) {
        SetWide(value, Utf8ToWide(bytes), reserve ? reserved : 0);
      }
      return 0;
    }
    if (!ReadText(number, piece_chars)) return null_value();
    const std::u16string_view text = Text();
    if (wide) {
      SetWide(value, text, reserve ? reserved : 0);
    } else {
      // 1252 needs at most one byte a code unit.
      char* target =
          value.PreStr(static_cast<int>(std::max<size_t>(text.size(), reserve ? reserved : 0)));
      const size_t length = WideToAnsi(text, target);
      target[length] = '\0';
      if (text_as_read_ && LostCharacters(text, std::string_view(target, length))) {
        SetWide(value, text, reserve ? reserved : 0);
      }
    }
    return 0;
  });
}

// ---- Cache ----------------------------------------------------------------

int CVadudDatabase::AddCacheColumn() {
  // Appends one slot for each described column, typed by MapColumnType and sized to the column
  // plus one, with long columns capped at kLongColumnSize + 1. Each call appends; slots from an
  // earlier result stay.
  for (int number = 1; number <= column_count_; ++number) {
    const int size =
        static_cast<int>(std::min<uint32_t>(columns_[number].size, kLongColumnSize) + 1);
    cache_.AddColumn(MapColumnType(number), size);
  }
  return 0;
}

// Reads every column of the current row into cache_, the key column first, so that a failure in a
// later column can name the row's key. cache_ needs at least column_count_ slots.
int CVadudDatabase::CacheColumns(int key_column) {
  if (cache_.Count() < column_count_)
    throw CVadudDatabaseException("Column cache not allocated for all columns", "CacheColumns",
                                  nullptr);
  // A key_column outside 1..column_count_ means no key, and messages then name only the column.
  const bool keyed = key_column >= 1 && key_column <= column_count_;
  auto cache = [&](int number) {
    CValue& value = cache_[number - 1];
    // A NULL is stored as kValueNull, which CachedValue later reports as kNullValue.
    if (GetColumnValue(number, value, 0, 0) == kNullValue) value.type = kValueNull;
  };
  // A failure while reading the key itself is raised unwrapped, since it happens outside the
  // loop's try.
  if (keyed) cache(key_column);
  // The key as the message names it: its number or its text.
  auto key_text = [&]() -> std::string {
    const CValue& key = cache_[key_column - 1];
    switch (key.type) {
      case kValueInt:
        return std::to_string(key.ival);
      case kValueStr:
        return key.sval ? key.sval : "";
      case kValueWStr:
        return WideToAnsi(key.wval ? std::u16string_view(key.wval) : std::u16string_view());
      case kValueNull:
        return "NULL";
      default:
        return "?";
    }
  };
  for (int number = 1; number <= column_count_; ++number) {
    if (keyed && number == key_column) continue;
    try {
      cache(number);
    } catch (const CVadudDatabaseException& failure) {
      if (keyed) {
        // The caught failure becomes the inner error of a message that names the column and the
        // key's text.
        throw CVadudDatabaseException(
            "The value of column %S in the row with key %S could not be read", "CacheColumns",
            &failure, columns_[number].name, key_text());
      }
      throw CVadudDatabaseException("The value of column %S could not be read", "CacheColumns",
                                    &failure, columns_[number].name);
    }
  }
  return 0;
}

int CVadudDatabase::GetColumnValueFromCache(const char* name, CValue** value, int16_t wanted_type) {
  return GuardMethod<Guard, GuardUnknown>("GetColumnValueFromCache", [&] {
    // The name is resolved with FindColumn; the 0 it gives for an unknown name is refused in
    // CachedValue.
    return CachedValue(FindColumn(name), value, wanted_type);
  });
}

int CVadudDatabase::GetColumnValueFromCache(int number, CValue** value, int16_t wanted_type) {
  return GuardMethod<Guard, GuardUnknown>("GetColumnValueFromCache", [&] {
    return CachedValue(number, value, wanted_type);
  });
}

// Points *value at the cache slot and converts the slot in place to wanted_type, so the converted
// form stays in the cache for later reads of the same row. Example: a cached "42 units" read as
// kValueInt becomes 42 and stays an int; a cached timestamp read as kValueInt raises.
int CVadudDatabase::CachedValue(int number, CValue** value, int16_t wanted_type) {
  const char* method = "GetColumnValueFromCache";
  if (current_row_ == 0 || end_of_data_ != 0)
    throw CVadudDatabaseException("No current row", method, nullptr);
  if (number == 0) throw CVadudDatabaseException("Column name does not exist", method, nullptr);
  if (number > cache_.Count())
    throw CVadudDatabaseException("Column does not exist in cache", method, nullptr);
  CValue& cached = cache_[number - 1];
  *value = &cached;
  // A NULL stays NULL whatever type is wanted, with *value already set.
  if (cached.type == kValueNull) {
    ++null_count_;
    return kNullValue;
  }
  auto timestamp_text = [&] {
    CStr text;
    CSTDFUN::TimestampToText(&cached.tval, text);
    return std::string(text.Text());
  };
  auto cannot_convert = [&] {
    throw CVadudDatabaseException("Could not convert column value into appropriate type", method,
                                  nullptr);
  };
  // A wide value asked for as kValueStr is left wide; 0 and unlisted types return the slot exactly
  // as cached.
  switch (wanted_type) {
    case kValueStr:
      if (cached.type == kValueInt) cached.SetStr(std::to_string(cached.ival).c_str());
      if (cached.type == kValueTimestamp) cached.SetStr(timestamp_text().c_str());
      break;
    case kValueWStr:
      if (cached.type == kValueInt)
        cached.SetStrW(AnsiToWide(std::to_string(cached.ival)).c_str());
      if (cached.type == kValueStr)
        cached.SetStrW(AnsiToWide(cached.sval ? cached.sval : "").c_str());
      if (cached.type == kValueTimestamp) cached.SetStrW(AnsiToWide(timestamp_text()).c_str());
      break;
    case kValueTimestamp:
      if (cached.type == kValueInt) cannot_convert();
      break;
    case kValueInt:
      if (cached.type == kValueTimestamp) cannot_convert();
      if (cached.type == kValueStr) {
        cached.ival = LeadingInteger(cached.sval);
        cached.type = kValueInt;
      }
      if (cached.type == kValueWStr) {
        cached.ival = LeadingInteger(cached.wval);
        cached.type = kValueInt;
      }
      break;
    default:
      break;
  }
  return 0;
}

int CVadudDatabase::ReleaseColumnCache() {
  cache_.Release();
  return 0;
}

// ---- Diagnostics ----------------------------------------------------------

namespace {

// Reads the first diagnostic record of a handle into text and state.
SQLRETURN FirstDiagnostic(SQLSMALLINT kind, SQLHANDLE handle, CStr& text, std::string& state) {
  // Only record 1 is read; its message is converted to Windows-1252, and the SQLSTATE is kept only
  // when the read answers SQL_SUCCESS.
  state.clear();
  if (handle == SQL_NULL_HANDLE) {
    text.SCopy0(kNoExplanation, 0);
    return SQL_INVALID_HANDLE;
  }
  char16_t sql_state[6] = {0};
  char16_t message[kDiagnosticSize] = {0};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  const SQLRETURN ret =
      SQLGetDiagRecW(kind, handle, 1, reinterpret_cast<SQLWCHAR*>(sql_state), &native,
                     reinterpret_cast<SQLWCHAR*>(message), kDiagnosticSize, &length);
  // Any answer other than SQL_SUCCESS gives kNoExplanation and an empty state.
  std::string message_text = ret == SQL_SUCCESS ? WideToAnsi(message) : kNoExplanation;
  // Drivers may end a message with a line break (PostgreSQL's does), which
  // would leave the module and method on a line of their own.
  while (!message_text.empty() && std::isspace(static_cast<unsigned char>(message_text.back()))) {
    message_text.pop_back();
  }
  // SQLite says only "not authorized" when the server's guard refused the
  // statement; the guard says what was refused.
  if (const auto refusal = TakeSqlRefusal();
      refusal && message_text.find("authoriz") != std::string::npos) {
    message_text = *refusal + " (" + message_text + ")";
  }
  text.SCopy0(message_text.c_str(), 0);
  if (ret == SQL_SUCCESS) state = WideToAnsi(sql_state);
  return ret;
}

}  // namespace

int CVadudDatabase::GetStatementError() {
  std::string state;
  FirstDiagnostic(SQL_HANDLE_STMT, statement_.get(), diagnostic_, state);
  // Returns 1 only for state 24000, the empty-result case, and 0 for every other state or none.
  return state == kInvalidCursorState ? 1 : 0;
}

int CVadudDatabase::GetConnectionError(std::string* state) {
  std::string own;
  // Returns the SQLRETURN of the diagnostic read, not a flag; the state goes to *state when it is
  // asked for, otherwise to a local.
  return FirstDiagnostic(SQL_HANDLE_DBC, connection_.get(), diagnostic_, state ? *state : own);
}

std::string CVadudDatabase::OdbcFiles() {
  char folder[kOdbcPathSize] = {0};
  char name[kOdbcPathSize] = {0};
  char system_sources[kOdbcPathSize] = {0};
  char user_sources[kOdbcPathSize] = {0};
  // The first two may answer with a copy of their own instead of the buffer.
  const std::string drivers = std::string(odbcinst_system_file_path(folder)) + "/" +
                              odbcinst_system_file_name(name);
  _odbcinst_SystemINI(system_sources, 0);
  _odbcinst_UserINI(user_sources, 0);
  const std::string sources = std::string_view(system_sources) == user_sources
                                  ? std::string(system_sources)
                                  : std::string(system_sources) + " and " + user_sources;
  return "registered drivers are read from " + drivers + ", data sources from " + sources;
}

std::string CVadudDatabase::WithOdbcFiles(std::string_view diagnostic, std::string_view state) {
  std::string text(diagnostic);
  if (state == "IM002" || state == "IM003" || text.find("Can't open lib") != std::string::npos) {
    text += " (" + OdbcFiles() + ")";
  }
  return text;
}

// ---- Sort-key tables and database indexes -------------------------------

std::string CVadudDatabase::OracleKeySql(std::string_view source, std::string_view destination,
                                         std::string_view order_columns,
                                         std::string_view number_column,
                                         const std::vector<std::string>& source_columns) {
  // Builds a single CREATE TABLE AS SELECT. Example: order "A,B", source columns a, b, c, number
  // N, source S and destination D give "create table D unrecoverable as select A,B,C,rownum N from
  // (select distinct A,B,C from S)".
  const std::vector<std::string> order = SplitList(order_columns);
  std::string select_list(order_columns);
  for (const std::string& column : source_columns) {
    const std::string upper = Upper(column);
    // A source column is skipped only when its upper-case name equals an order entry exactly as
    // that entry was written.
    if (std::find(order.begin(), order.end(), upper) == order.end()) select_list += "," + upper;
  }
  return "create table " + std::string(destination) + " unrecoverable as " + "select " +
         select_list + "," + "rownum " + std::string(number_column) + " from (select distinct " +
         select_list + " from " + std::string(source) + ")";
}

std::vector<std::string> CVadudDatabase::CopyKeySql(
    bool access, std::string_view source, std::string_view destination,
    std::string_view order_columns, std::string_view number_column,
    const std::vector<std::string>& source_columns) {
  const std::string dst(destination);
  const std::string src(source);
  const std::string list = Join(source_columns);
  std::vector<std::string> sql;
  // Three statements in turn: an empty copy of the source's columns (the condition 1=2 copies no
  // row), then the number column added as a counter or an identity, then the rows inserted in
  // order.
  sql.push_back("select * into " + dst + " from " + src + " where 1=2");
  sql.push_back("alter table " + dst + " add " + std::string(number_column) +
                (access ? " counter" : " integer identity"));
  // Example, access false: "insert into D select a,b from S order by A". Only with access are the
  // columns also listed after the table.
  sql.push_back("insert into " + dst + (access ? " (" + list + ")" : std::string()) + " select " +
                list + " from " + src + " order by " + std::string(order_columns));
  return sql;
}

// Opens the source with OpenTable to learn its column names, so a source without rows raises
// there. OpenTable connects, so the object must be disconnected on entry.
std::vector<std::string> CVadudDatabase::ReadSourceColumns(const char* source, const char* method) {
  settings_->SetProgress(10);
  OpenTable(source, nullptr, 0, nullptr);
  std::vector<std::string> columns;
  for (int number = 1; number <= column_count_; ++number) columns.push_back(columns_[number].name);
  WriteTrace(settings_->TraceFlag1, std::string("ZirorUde.CVadudDatabase.") + method,
             "Source columns: %s", Join(columns));
  // CloseConnection followed by Connect leaves the object connected with no result open, ready for
  // the key statements.
  CloseConnection();
  Connect();
  return columns;
}

int CVadudDatabase::CreateOracleKey(const char* source, const char* destination,
                                    const char* order_columns, const char* number_column) {
  return GuardMethod<Guard, GuardUnknown>("CreateOracleKey", [&] {
    const char* method = "CreateOracleKey";
    // All four names are checked before any connection is made.
    CheckName(source, "table", method);
    CheckName(destination, "table", method);
    CheckNameList(order_columns, "column", method);
    CheckName(number_column, "column", method);
    const std::vector<std::string> columns = ReadSourceColumns(source, method);
    const std::string sql =
        OracleKeySql(source, destination, order_columns, number_column, columns);
    auto fail = [&] {
      GetStatementError();
      throw CVadudDatabaseException(kErrSortAliasTable, method, nullptr,
                                    WidenAnsi(diagnostic_.Text()));
    };
    // Anything other than SQL_SUCCESS fails here, a warning included.
    if (Prepare(sql) != SQL_SUCCESS) fail();
    settings_->SetProgress(50);
    if (Cancellable(method, [&] { return SQLExecute(statement_.get()); }) != SQL_SUCCESS) fail();
    settings_->SetProgress(100);
    // Disconnect happens only on success; on failure fail() raises and the handles stay for
    // Disconnect or the destructor.
    Disconnect();
    return 0;
  });
}

int CVadudDatabase::CreateCopyKey(bool access, const char* source, const char* destination,
                                  const char* order_columns, const char* number_column,
                                  const char* method) {
  CheckName(source, "table", method);
  CheckName(destination, "table", method);
  CheckNameList(order_columns, "column", method);
  CheckName(number_column, "column", method);
  const std::vector<std::string> columns = ReadSourceColumns(source, method);
  const std::vector<std::string> sql =
      CopyKeySql(access, source, destination, order_columns, number_column, columns);
  // SQL Server fails only on "error"; Access on anything but plain success.
  auto failed = [&](SQLRETURN ret) { return access ? ret != SQL_SUCCESS : Failed(ret); };
  // errors[step] names the step that failed: the copy, the added column, then the insert; the
  // copy's error number depends on access.
  const int errors[] = {access ? kErrSortAliasTable : kErrSortAliasBulkCopy, kErrSortAliasColumn,
                        kErrSortAliasTable};
  for (size_t step = 0; step < sql.size(); ++step) {
    SQLRETURN ret = Prepare(sql[step]);
    if (!failed(ret)) {
      // Progress 50 is reported just before the insert, the step that copies the rows.
      if (step == 2) settings_->SetProgress(50);
      ret = Cancellable(method, [&] { return SQLExecute(statement_.get()); });
    }
    if (failed(ret)) {
      GetStatementError();
      throw CVadudDatabaseException(errors[step], method, nullptr, WidenAnsi(diagnostic_.Text()));
    }
    // Each step's cursor is closed before the next prepare.
    SQLFreeStmt(statement_.get(), SQL_CLOSE);
  }
  settings_->SetProgress(100);
  Disconnect();
  return 0;
}

int CVadudDatabase::CreateSqlKey(const char* source, const char* destination,
                                 const char* order_columns, const char* number_column) {
  return GuardMethod<Guard, GuardUnknown>("CreateSqlKey", [&] {
    return CreateCopyKey(false, source, destination, order_columns, number_column, "CreateSqlKey");
  });
}

int CVadudDatabase::CreateAccessKey(const char* source, const char* destination,
                                    const char* order_columns, const char* number_column) {
  return GuardMethod<Guard, GuardUnknown>("CreateAccessKey", [&] {
    return CreateCopyKey(true, source, destination, order_columns, number_column,
                         "CreateAccessKey");
  });
}

// Example: IndexSql(3, "ON t (a)") gives "create index typindex3 ON t (a)", and n 0 gives the bare
// name "typindex".
std::string CVadudDatabase::IndexSql(int n, std::string_view rest) {
  return "create index " + std::string("typindex") + (n > 0 ? std::to_string(n) : "") + " " +
         std::string(rest);
}

// Drops the first two words of statement, whatever they are, then accepts the rest only in the
// form ON <table> ( <column> [ASC|DESC], ... ) with plain names, and returns it unchanged for
// IndexSql.
std::string CVadudDatabase::IndexDefinition(const char* statement) {
  CStr source(statement != nullptr ? statement : "");
  CStr word;
  // The command word and INDEX.
  for (int word_idx = 0; word_idx < 2; ++word_idx) {
    // When a word cannot be taken, the rest is emptied, and the form check below refuses it.
    if (CSTDFUN::NextField(source, word, ' ', 0) == nullptr) {
      source.SCopy0("", 0);
      break;
    }
  }
  const std::string rest = source.Text() != nullptr ? source.Text() : "";

  // The definition must read ON <table> ( <column> [ASC|DESC] {, ...} ).
  size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < rest.size() && (rest[pos] == ' ' || rest[pos] == '\t')) ++pos;
  };
  // Takes identifier characters and dots; it may take nothing, and IsPlainIdentifier then refuses
  // the empty name.
  auto identifier = [&] {
    const size_t start = pos;
    while (pos < rest.size() &&
           (IsIdentifierPart(static_cast<unsigned char>(rest[pos])) || rest[pos] == '.'))
      ++pos;
    return rest.substr(start, pos - start);
  };
  auto expect = [&](char c) {
    skip_blanks();
    if (pos >= rest.size() || rest[pos] != c) return false;
    ++pos;
    return true;
  };
  bool plain = false;
  skip_blanks();
  // ON must be followed by a space, not a tab or "(", before the table name.
  if (Upper(identifier()) == "ON" && pos < rest.size() && rest[pos] == ' ') {
    skip_blanks();
    if (IsPlainIdentifier(identifier()) && expect('(')) {
      do {
        skip_blanks();
        // Example: "ON dbo.t (a DESC, b)" passes. "ON t (a+1)" fails at "+". "ON t (a) WHERE x"
        // fails because text is left after ")".
        plain = IsPlainIdentifier(identifier());
        skip_blanks();
        const size_t before = pos;
        const std::string direction = Upper(identifier());
        // Any word other than ASC or DESC, in any case, is put back, so it then fails the "," or
        // ")" test.
        if (direction != "ASC" && direction != "DESC") pos = before;
      } while (plain && expect(','));
      plain = plain && expect(')');
      skip_blanks();
      plain = plain && pos == rest.size();
    }
  }
  if (!plain) {
    throw CVadudDatabaseException(
        "The index definition \"%S\" must read ON <table> (<column>, ...) with plain names",
        "CreateIndex", nullptr, rest);
  }
  return rest;
}

// Checks the definition, connects, test-prepares the statement with the bare name, then tries
// typindex1, typindex2 and so on up to kIndexNameTries until one executes.
int CVadudDatabase::CreateIndex(const char* statement) {
  return GuardMethod<Guard, GuardUnknown>("CreateIndex", [&] {
    const std::string rest = IndexDefinition(statement);
    Connect();
    auto fail = [&] {
      GetStatementError();
      Disconnect();
      throw CVadudDatabaseException(kErrCreatingIndexSql, "CreateIndex", nullptr,
                                    WidenAnsi(diagnostic_.Text()));
    };
    // A syntax test: drivers that check a text when preparing it refuse here.
    if (Failed(Prepare(IndexSql(0, rest)))) fail();
    SQLRETURN ret = SQL_SUCCESS;
    for (int n = 1; n <= kIndexNameTries; ++n) {
      SQLFreeStmt(statement_.get(), SQL_CLOSE);
      // The loop's prepares go unchecked: a name that cannot be prepared shows up as a failed
      // SQLExecute, and the next number is tried.
      Prepare(IndexSql(n, rest));
      ret = Cancellable("CreateIndex", [&] { return SQLExecute(statement_.get()); });
      // Any success, a warning included, ends the search; each failure moves on to the next
      // number.
      if (SQL_SUCCEEDED(ret)) break;
    }
    // After every try has failed, ret and the error read belong to the last one, typindex100.
    if (Failed(ret)) fail();
    Disconnect();
    return 0;
  });
}
