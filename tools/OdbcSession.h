// The "OdbcSession" unit: a plain ODBC connection for the programs of
// tools/ that run SQL of their own beside the engine: the demo loads its
// corpus table with it and prints the rows of rewritten search statements,
// and the script runner prints the rows of search statements.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/connection/SearchText.h"
#include "errors/Exception.h"

NVX_EXCEPTION_CLASS(OdbcSession);

class CGlobalDefs;

// The columns and the first rows of one result, every value as UTF-8 text
// (NULL as an empty text). `more` is true when the result holds further
// rows; `row_count` counts the rows fetched, all of them when the query
// was asked to count them.
struct COdbcRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  bool more = false;
  size_t row_count = 0;
};

// COdbcSession holds one ODBC environment and one connection, made from a
// complete connection string ("DSN=...;" and so on), or from the connection
// of a settings record exactly as the engine connects with it
// (CVadudDatabase::ConnectHandle), and released by the destructor. A
// SQLite connection is the library's, guarded, as the engine's are; one
// that the driver manager's pool hands back without the guard is refused
// (UnguardedSqliteConnection). SQL text is handed to the driver as UTF-16 and values are
// read as UTF-16, so text keeps its characters whatever the driver's 8-bit
// encoding. Statements run one at a time, and a text that holds more than
// one is refused before anything of it runs; each handle is freed before the
// method returns. One thread at a time. Failures raise
// COdbcSessionException with the driver's diagnostic (never the connection
// string, which may hold a password).
class COdbcSession {
 public:
  explicit COdbcSession(const std::string& connection_string);
  // The settings' connection; a settings record whose last connection test
  // failed raises error 40 ("You are not connected to a data source"), and
  // a refused one CVadudDatabaseException as the engine raises it.
  explicit COdbcSession(CGlobalDefs& settings);
  ~COdbcSession();
  COdbcSession(const COdbcSession&) = delete;
  COdbcSession& operator=(const COdbcSession&) = delete;

  // Runs SQL that returns no rows wanted.
  void Run(std::string_view sql);
  // Runs a query and reads at most max_rows of its rows; with count_all the
  // further rows are fetched (not read) to count them.
  COdbcRows Query(std::string_view sql, size_t max_rows, bool count_all = false);
  // Runs one parameterised statement ("insert ... values (?, ?)") once per
  // row of texts, all in one transaction; each row has one text per "?".
  // Nothing is kept when a row fails.
  void RunForEach(std::string_view sql, const std::vector<std::vector<std::string>>& rows);

 private:
  // Makes the environment and the connection handle (no connection yet).
  void Allocate();
  // Disconnects and frees what is held; the session is then empty.
  void Release();
  // Takes the result of a connect: raises with the driver's diagnostic
  // (passwords masked) and releases everything when it failed.
  void Connected(SQLRETURN ret);
  // The first diagnostic record of a handle as "STATE text".
  static std::string Diagnostic(SQLSMALLINT kind, SQLHANDLE handle);
  [[noreturn]] static void Raise(std::string_view method, std::string_view what,
                                 SQLSMALLINT kind, SQLHANDLE handle);
  // Refuses sql before the driver gets it unless it is one statement as
  // the connection's database reads it (core/connection/OneStatement.h):
  // the SQLite driver runs the first of several alone and drops the rest
  // without a word.
  void RefuseMoreThanOneStatement(std::u16string_view sql, std::string_view method) const;

  SQLHENV environment_ = SQL_NULL_HENV;
  SQLHDBC connection_ = SQL_NULL_HDBC;
  bool connected_ = false;
  // The dialect of the connection's database (ConnectionDialect).
  SearchDialect dialect_ = SearchDialect::kEvery;
};
