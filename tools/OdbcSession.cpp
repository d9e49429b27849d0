/*
 * Wraps one ODBC environment and connection. The constructors allocate both handles and connect,
 * either from a checked connection string or from the settings, and record the connection's
 * dialect. Run, Query and RunForEach each refuse SQL that is more than one statement. They then
 * use a CStatement freed on scope exit. Any failure throws COdbcSessionException carrying the
 * driver's first diagnostic record. Release frees the handles in reverse order and is called on
 * every failed construction path and by the destructor.
 */
#include "tools/OdbcSession.h"

#include <algorithm>
#include <stdexcept>

#include "core/connection/ConnectionRules.h"
#include "core/connection/OneStatement.h"
#include "core/GlobalDefs.h"
#include "core/STDFUN.h"
#include "core/data/VadudDatabase.h"
#include "core/connection/SqlGuard.h"
#include "platform/CodePage.h"

namespace {

// One statement handle, freed when it goes.
class CStatement {
 public:
  // On a failed allocation the handle stays null; every caller checks get() and raises with the
  // connection's diagnostic.
  explicit CStatement(SQLHDBC connection) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle_))) {
      handle_ = SQL_NULL_HSTMT;
    }
  }
  ~CStatement() {
    if (handle_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, handle_);
  }
  CStatement(const CStatement&) = delete;
  CStatement& operator=(const CStatement&) = delete;

  SQLHSTMT get() const { return handle_; }

 private:
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// Hands the string's own buffer to ODBC. The ODBC signatures take non-const pointers, so the text
// must be a mutable local that outlives the call.
SQLWCHAR* Wide(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(text.data()); }

// Reads one column of the current row in pieces; NULL reads as empty.
std::u16string ReadColumn(SQLHSTMT statement, SQLUSMALLINT number) {
  constexpr SQLLEN kPieceChars = 1024;
  // The buffer's size in bytes, not characters, is what SQLGetData is given.
  char16_t piece[kPieceChars];
  std::u16string text;
  for (;;) {
    SQLLEN indicator = 0;
    const SQLRETURN ret =
        SQLGetData(statement, number, SQL_C_WCHAR, piece, sizeof(piece), &indicator);
    // Ends the column on no data, an error or NULL, so a NULL column and a failed read both read
    // as empty.
    if (ret == SQL_NO_DATA || !SQL_SUCCEEDED(ret) || indicator == SQL_NULL_DATA) break;
    // A piece that did not hold the whole rest is full but for its terminator.
    const SQLLEN whole = kPieceChars - 1;
    // indicator is in bytes. For a 3000-character value, the first piece reports 6000 bytes, so
    // 1023 characters are appended. The last piece returns SQL_SUCCESS with 954 characters (1908
    // bytes) left, and the loop ends.
    const SQLLEN chars = indicator == SQL_NO_TOTAL
                             ? whole
                             : std::min<SQLLEN>(indicator / SQLLEN(sizeof(char16_t)), whole);
    text.append(piece, static_cast<size_t>(chars));
    if (ret == SQL_SUCCESS) break;
  }
  return text;
}

}  // namespace

void COdbcSession::Allocate() {
  constexpr char kMethod[] = "COdbcSession";
  try {
    // The connection guard runs before any handle exists; its failure is rethrown as this class's
    // exception.
    GuardSqlConnections();
  } catch (const std::runtime_error& failure) {
    throw COdbcSessionException("%S", kMethod, nullptr, std::string(failure.what()));
  }
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_))) {
    environment_ = SQL_NULL_HENV;
    throw COdbcSessionException("Cannot allocate an ODBC environment", kMethod, nullptr);
  }
  // ODBC 3 requires the version attribute before a connection handle can be allocated from the
  // environment.
  SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                0);
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_))) {
    connection_ = SQL_NULL_HDBC;
    // Frees the environment already allocated, since a throwing constructor gets no destructor
    // call.
    Release();
    throw COdbcSessionException("Cannot allocate an ODBC connection", kMethod, nullptr);
  }
}

void COdbcSession::Release() {
  // Disconnect first, then free the connection, then the environment, as ODBC requires. Nulling
  // the handles makes a second Release harmless.
  if (connected_) SQLDisconnect(connection_);
  connected_ = false;
  if (connection_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, connection_);
  if (environment_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  connection_ = SQL_NULL_HDBC;
  environment_ = SQL_NULL_HENV;
}

void COdbcSession::Connected(SQLRETURN ret) {
  if (!SQL_SUCCEEDED(ret)) {
    // Read before Release, which frees the handle the diagnostic comes from.
    const std::string diagnostic = Diagnostic(SQL_HANDLE_DBC, connection_);
    Release();
    throw COdbcSessionException("Cannot connect to the database: %S", "COdbcSession", nullptr,
                                diagnostic);
  }
  connected_ = true;
}

COdbcSession::COdbcSession(const std::string& connection_string) {
  Allocate();
  // The driver manager reads only the string written from the checked pairs.
  CheckedConnection checked = CheckConnectionString(connection_string, ConnectionOrigin::kLocal);
  // The database-file check runs only when the string itself was not refused.
  if (!checked.refusal) checked.refusal = MissingDatabaseFile(checked);
  if (checked.refusal) {
    Release();
    throw COdbcSessionException("Connection refused: %S", "COdbcSession", nullptr,
                                *checked.refusal);
  }
  std::u16string text = Utf8ToWide(LibraryConnectionString(checked, checked.written));
  const CAccountTicketsOut tickets(checked.account_kept_out);
  CGuardedSqlConnect guarded;
  Connected(SQLDriverConnectW(connection_, nullptr, Wide(text), SQL_NTS, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT));
  // The dialect decides what RefuseMoreThanOneStatement accepts.
  dialect_ = ConnectionDialect(checked);
  if (!checked.sqlite_driver) return;
  if (const auto refused = UnguardedSqliteConnection(connection_, guarded)) {
    connected_ = false;
    Release();
    throw COdbcSessionException("Cannot connect to the database: %S", "COdbcSession", nullptr,
                                *refused);
  }
}

COdbcSession::COdbcSession(CGlobalDefs& settings) {
  Allocate();
  SQLRETURN ret = SQL_SUCCESS;
  try {
    CheckedConnection checked;
    const char* method = nullptr;
    // Only ConnectHandle and the dialect are under the catch. Connected runs after it and releases
    // on its own failure.
    ret = CVadudDatabase(&settings).ConnectHandle(connection_, checked, method);
    dialect_ = ConnectionDialect(checked);
  } catch (...) {
    Release();
    throw;
  }
  Connected(ret);
}

COdbcSession::~COdbcSession() { Release(); }

std::string COdbcSession::Diagnostic(SQLSMALLINT kind, SQLHANDLE handle) {
  // Five state characters and a terminator. Only the first diagnostic record is read; a message
  // longer than the buffer is cut.
  SQLWCHAR state[6] = {};
  SQLWCHAR message[1024] = {};
  SQLINTEGER native = 0;
  SQLSMALLINT length = 0;
  if (!SQL_SUCCEEDED(SQLGetDiagRecW(kind, handle, 1, state, &native, message,
                                    SQLSMALLINT(std::size(message)), &length))) {
    return "no explanation from the driver";
  }
  return WideToAnsi(reinterpret_cast<const char16_t*>(state)) + " " +
         WideToAnsi(reinterpret_cast<const char16_t*>(message));
}

void COdbcSession::Raise(std::string_view method, std::string_view what, SQLSMALLINT kind,
                         SQLHANDLE handle) {
  // Always throws; the diagnostic must be read while handle is still allocated.
  throw COdbcSessionException("%S failed: %S", method, nullptr, std::string(what),
                              Diagnostic(kind, handle));
}

void COdbcSession::RefuseMoreThanOneStatement(std::u16string_view sql,
                                              std::string_view method) const {
  if (const std::optional<std::string> refused = RefusedSqlStatement(sql, dialect_)) {
    throw COdbcSessionException("%S", method, nullptr, *refused);
  }
}

void COdbcSession::Run(std::string_view sql) {
  std::u16string text = Utf8ToWide(sql);
  // The refusal comes before any statement handle is allocated.
  RefuseMoreThanOneStatement(text, "Run");
  CStatement statement(connection_);
  if (statement.get() == SQL_NULL_HSTMT) Raise("Run", "A statement", SQL_HANDLE_DBC, connection_);
  const SQLRETURN ret =
      SQLExecDirectW(statement.get(), Wide(text), static_cast<SQLINTEGER>(text.size()));
  // SQL_NO_DATA counts as success here, as ODBC 3 returns it for a searched UPDATE or DELETE that
  // touches no rows.
  if (!SQL_SUCCEEDED(ret) && ret != SQL_NO_DATA) {
    Raise("Run", "The statement", SQL_HANDLE_STMT, statement.get());
  }
}

COdbcRows COdbcSession::Query(std::string_view sql, size_t max_rows, bool count_all) {
  std::u16string text = Utf8ToWide(sql);
  RefuseMoreThanOneStatement(text, "Query");
  CStatement statement(connection_);
  if (statement.get() == SQL_NULL_HSTMT) {
    Raise("Query", "A statement", SQL_HANDLE_DBC, connection_);
  }
  const SQLRETURN ret =
      SQLExecDirectW(statement.get(), Wide(text), static_cast<SQLINTEGER>(text.size()));
  if (!SQL_SUCCEEDED(ret)) Raise("Query", "The query", SQL_HANDLE_STMT, statement.get());

  COdbcRows result;
  SQLSMALLINT column_count = 0;
  SQLNumResultCols(statement.get(), &column_count);
  for (SQLUSMALLINT column = 1; column <= column_count; ++column) {
    SQLWCHAR name[256] = {};
    SQLSMALLINT name_length = 0;
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    SQLSMALLINT nullable = 0;
    // Names are read into 256 characters; longer names are cut by the driver.
    SQLDescribeColW(statement.get(), column, name, SQLSMALLINT(std::size(name)), &name_length,
                    &type, &size, &digits, &nullable);
    result.columns.push_back(WideToUtf8(reinterpret_cast<const char16_t*>(name)));
  }
  for (;;) {
    const SQLRETURN fetched = SQLFetch(statement.get());
    if (fetched == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(fetched)) Raise("Query", "A fetch", SQL_HANDLE_STMT, statement.get());
    // Rows beyond max_rows are fetched but not read. With max_rows 2 and 5 rows: count_all gives 2
    // rows, row_count 5 and more set; otherwise the loop stops at the third row with row_count 2.
    if (result.rows.size() == max_rows) {
      result.more = true;
      if (!count_all) break;
      ++result.row_count;
      continue;
    }
    ++result.row_count;
    std::vector<std::string>& row = result.rows.emplace_back();
    for (SQLUSMALLINT column = 1; column <= column_count; ++column) {
      row.push_back(WideToUtf8(ReadColumn(statement.get(), column)));
    }
  }
  return result;
}

void COdbcSession::RunForEach(std::string_view sql,
                              const std::vector<std::vector<std::string>>& rows) {
  constexpr char kMethod[] = "RunForEach";
  // Autocommit off makes every row one transaction; CTransaction restores autocommit on every
  // exit.
  if (!SQL_SUCCEEDED(SQLSetConnectAttr(connection_, SQL_ATTR_AUTOCOMMIT,
                                       reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0))) {
    Raise(kMethod, "Starting a transaction", SQL_HANDLE_DBC, connection_);
  }
  // Gives the connection back in autocommit mode, rolling back unless committed.
  struct CTransaction {
    SQLHDBC connection;
    bool committed = false;
    ~CTransaction() {
      if (!committed) SQLEndTran(SQL_HANDLE_DBC, connection, SQL_ROLLBACK);
      SQLSetConnectAttr(connection, SQL_ATTR_AUTOCOMMIT,
                        reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
  } transaction{connection_};

  // Declared after the transaction, so the statement is freed before the rollback or restore runs.
  CStatement statement(connection_);
  if (statement.get() == SQL_NULL_HSTMT) {
    Raise(kMethod, "A statement", SQL_HANDLE_DBC, connection_);
  }
  std::u16string text = Utf8ToWide(sql);
  RefuseMoreThanOneStatement(text, kMethod);
  if (!SQL_SUCCEEDED(
          SQLPrepareW(statement.get(), Wide(text), static_cast<SQLINTEGER>(text.size())))) {
    Raise(kMethod, "Preparing the statement", SQL_HANDLE_STMT, statement.get());
  }
  std::vector<std::u16string> values;
  std::vector<SQLLEN> lengths;
  for (const std::vector<std::string>& row : rows) {
    values.clear();
    for (const std::string& value : row) values.push_back(Utf8ToWide(value));
    // Parameters are rebound for each row because rebuilding values may move the buffers the
    // previous binding pointed to.
    lengths.assign(values.size(), 0);
    for (size_t param_idx = 0; param_idx < values.size(); ++param_idx) {
      lengths[param_idx] = SQLLEN(values[param_idx].size() * sizeof(char16_t));
      // An empty value still declares a column size of 1, with a byte length of 0.
      const SQLULEN column_size = std::max<SQLULEN>(values[param_idx].size(), 1);
      if (!SQL_SUCCEEDED(SQLBindParameter(
              statement.get(), SQLUSMALLINT(param_idx + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
              SQL_WVARCHAR, column_size, 0, Wide(values[param_idx]), lengths[param_idx],
              &lengths[param_idx]))) {
        Raise(kMethod, "Binding a value", SQL_HANDLE_STMT, statement.get());
      }
    }
    if (!SQL_SUCCEEDED(SQLExecute(statement.get()))) {
      Raise(kMethod, "Inserting a row", SQL_HANDLE_STMT, statement.get());
    }
  }
  if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, connection_, SQL_COMMIT))) {
    Raise(kMethod, "Committing", SQL_HANDLE_DBC, connection_);
  }
  // Set only after the commit succeeds, so a failed commit is rolled back by the destructor.
  transaction.committed = true;
}
