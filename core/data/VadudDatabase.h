// The "VadudDatabase" unit: the engine's one way into the user's database
// over ODBC, and the database-side sort-key tables and indexes.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection/ConnectionRules.h"
#include "core/connection/SearchText.h"
#include "core/Value.h"
#include "errors/Exception.h"
#include "platform/Interrupt.h"

class CGlobalDefs;

NVX_EXCEPTION_CLASSES_WITH_UNKNOWN(VadudDatabase);

// Raised by GetColumnValue (and so by CacheColumns) when the driver reports
// the invalid cursor state "24000": the rows ended before the first value of
// an empty result, or after the last row. Row readers treat it as the end of
// their rows; it is a CException, not a CVadudDatabaseException.
class CVadudDatabaseWarning : public CException {
 public:
  CVadudDatabaseWarning(std::string_view text, std::string_view method)
      : CException(WidenAnsi(text), u"VadudDatabase", WidenAscii(method), nullptr, false) {
    SetErrorArgs({});
  }
};

// One ODBC handle of any kind, freed when its owner lets it go. Free()
// reports the driver manager's result; the destructor ignores it.
class COdbcHandle {
 public:
  COdbcHandle() = default;
  ~COdbcHandle() { Free(); }
  COdbcHandle(const COdbcHandle&) = delete;
  COdbcHandle& operator=(const COdbcHandle&) = delete;

  // Allocates a handle of kind under parent; false when the manager refuses.
  bool Allocate(SQLSMALLINT kind, SQLHANDLE parent);
  SQLRETURN Free();
  SQLHANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

 private:
  SQLSMALLINT kind_ = 0;
  SQLHANDLE handle_ = SQL_NULL_HANDLE;
};

// Why the library may not run SQL on connection, which was just connected
// under guarded with a string that reaches the SQLite driver: the driver
// manager handed back a SQLite connection that the library did not open
// under its guard (connection pooling; CGuardedSqlConnect::Guarded), and
// connection is disconnected again. nullopt when the connection is
// guarded.
std::optional<std::string> UnguardedSqliteConnection(SQLHDBC connection,
                                                     CGuardedSqlConnect& guarded);

// CVadudDatabase holds one ODBC environment, one connection and one
// statement. It connects with the parameters of a settings record (data
// source name, user and password, or a connection string whose folder
// placeholders it expands), runs one SQL text at a time, describes the
// result columns and hands out the values of the current row, straight from
// the driver or through a cache of one CValue per column (CColumnValues).
// Text columns are read as UTF-16 and 8-bit values are converted to
// Windows-1252 here, whatever the driver's own 8-bit encoding. A data
// source with the option "WideText" set (Yes, 1, True or On; in the data
// source's odbc.ini section, also when a connection string names the data
// source with "DSN=", or in the connection string, which then wins and
// which drivers pass over) has every character column described as its UTF-16 kind
// (SQL_CHAR as SQL_WCHAR, SQL_VARCHAR as SQL_WVARCHAR, SQL_LONGVARCHAR as
// SQL_WLONGVARCHAR), so that findexes and orders built from it keep text
// beyond Windows-1252: the SQLite driver never reports UTF-16 columns, and
// the PostgreSQL driver only to programs that connect through its UTF-16
// calls. The same
// object also builds sort-key tables and database indexes for CREATE KEY and
// CREATE INDEX.
//
// The settings record is borrowed and must outlive the object; the object
// owns its handles and its cache and releases them on Disconnect or
// destruction. One thread at a time. Failures raise CVadudDatabaseException
// (catalogue numbers 24, 32, 33, 34, 36, 47, or the driver's own diagnostic
// text); the end of rows met while reading a value raises
// CVadudDatabaseWarning; guarded methods turn any other failure into a
// general error or CVadudDatabaseUnknownException. FetchNext reports the end
// of rows as its result; a fetch that fails raises.
class CVadudDatabase {
 public:
  // Result columns are numbered from 1; entry 0 of the descriptions is not
  // used, as the cache holds at most 99 values.
  static constexpr int kMaxColumns = 99;
  // Column size used for types that report none (0) and for long text (-1),
  // and the largest text buffer reserved up front.
  static constexpr uint32_t kLongColumnSize = 2000;
  // GetColumnValue and GetColumnValueFromCache: a NULL column.
  static constexpr int kNullValue = 2;
  // The type of a cache value that holds SQL NULL.
  static constexpr int16_t kValueNull = 5;

  // Requires: settings != nullptr.
  explicit CVadudDatabase(CGlobalDefs* settings);
  ~CVadudDatabase();
  CVadudDatabase(const CVadudDatabase&) = delete;
  CVadudDatabase& operator=(const CVadudDatabase&) = delete;

  // Connection.
  int Connect();
  int OpenConnection();
  int Disconnect();
  int CloseConnection();
  // 0 when a connection can be made, 1 when not; throws when the process
  // may not make it (core/connection/ConnectionRules.h).
  int TestConnection();
  // TestConnection of a connection just set in the settings: when it fails
  // (result 1 or a throw) the settings' ConnectionFailed is set, so that no
  // later connect uses the failed connection or falls back on an earlier one.
  int TestNewConnection();
  // Connects an allocated ODBC connection handle with the settings'
  // connection, as every connection of the engine is made: in data-source
  // mode SQLConnect with the data source, user and password (so that a data
  // source that names its user is connected as that user when the settings
  // name none; a data source of the PostgreSQL driver through the string of
  // SourceConnection instead, which tells the driver the client encoding,
  // and one of the SQLite driver through it too, with method still
  // "SQLConnect"), else SQLDriverConnect with the checked connection string
  // (one read back from the data folder under CAccountTicketsOut); strings
  // reach the driver manager in the bytes their driver reads
  // (CheckedConnection::sent) as LibraryConnectionString writes them. The
  // SQLite connection that the driver opens meanwhile is guarded
  // (CGuardedSqlConnect), and one that the driver manager's pool hands
  // back without the guard is refused (UnguardedSqliteConnection).
  // Returns the driver manager's
  // result and sets method to the call made and checked to the pairs of a
  // connection string. Raises error 40 after a
  // failed connection test (ConnectionFailed), and the refusal of a
  // connection that the process may not make or that names no data source.
  SQLRETURN ConnectHandle(SQLHDBC connection, CheckedConnection& checked,
                          const char*& method) const;
  // Why the settings' connection may not be made by this process (or, in
  // DSN mode, why the string of a data source of the PostgreSQL or the
  // SQLite driver is refused: a login value that data source gives);
  // nullopt when it may.
  std::optional<std::string> RefusedConnection() const;
  // The data source, user and password of DSN mode, the lower-case word
  // "empty" read as none.
  struct SourceLogin {
    std::string source;
    std::string user;
    std::string password;
  };
  SourceLogin DataSourceLogin() const;
  // The settings' connection string, its placeholders expanded, as
  // CheckConnectionString writes it for the driver manager (a refusal with
  // its passwords masked).
  CheckedConnection CheckedConnectionString() const;

  // Statements. column_list and key_column may be null (or empty).
  int OpenTable(const char* table, const char* column_list, int32_t key_value,
                const char* key_column);
  int ExecuteSql(const char* sql, int16_t& column_count);
  // The same for a UTF-16 statement that returns no rows (an insert): the
  // text reaches the driver unconverted.
  int ExecuteSqlW(std::u16string_view sql);
  // Transactions of the connection: BeginTransaction turns automatic
  // commits off; EndTransaction commits (commit 1) or rolls back (0) and
  // turns them on again. A failure raises with the driver's text.
  int BeginTransaction();
  int EndTransaction(int commit);
  // 0 with a new current row; 1 at the end of the rows.
  int FetchNext();

  // ---- Statements, catalogue and data sources of the system services
  // (VadudDatabaseCatalogue.cpp) ----

  // ExecuteSql of a UTF-16 text: prepares, executes, describes the result
  // columns and fetches the first row; the end flag is 1 when no row came.
  int ExecuteSqlW(const char16_t* sql, int16_t& column_count);
  // Closes the statement's cursor; the statement stays allocated.
  int CloseSqlCursor();
  // Catalogue cursors: connect, ask for the tables and views, or for the
  // columns of one table ("schema.table" names a schema), and fetch the
  // first row. FetchNext moves on.
  int GetAllTables();
  int GetAllColumns(const char* table);
  // Column n of the current catalogue row, whole whatever its length;
  // kNullValue (text emptied) for NULL. "No current row" before a
  // catalogue read or after its end.
  int GetTableInfo(int n, std::string& text);
  int GetColumnInfo(int n, std::string& text);
  // The data sources of a kind (0 all, 1 system, 2 user; another kind as
  // 0) as "name;driver description;" pairs, names and descriptions of any
  // length. Needs no connection.
  int GetAllDSNAndDrivers(std::string& list, int32_t type);
  // Desktop database files, here SQLite files on the installed SQLite
  // driver: operation 1 creates a new empty file (an existing one is
  // refused), mode 0660 whatever the umask, and a data source named after
  // it (its name without the extension, every character but ASCII letters,
  // digits, "_" and "-" made "_"; "Default" and "ODBC" in any case, and an
  // existing data source of that name, are refused). The section is read
  // back after writing: when it differs, file and section are removed and
  // the call fails. 2 compacts an existing file. Another operation, and a
  // path holding a double quote or a control character, are refused before
  // anything is done.
  int AccessOperation(const char* path, int32_t operation);

  // The description of result column n of the last statement (1 to the
  // count; raises "Column does not exist" otherwise).
  int16_t ColumnCount() const { return column_count_; }
  const std::string& ColumnName(int n) const;
  int16_t ColumnType(int n) const;
  uint32_t ColumnSize(int n) const;
  // 1 when there is no current row.
  int32_t EndFlag() const { return end_of_data_; }

  // Columns.
  // The number of the result column called name (any case); else of the
  // one column whose name is name after a table's ("PACKAGES.NAME" for
  // NAME, as the SQLite driver names columns with LongNames=1); 0 for
  // none, and where several columns are name after a table's.
  int FindColumn(const char* name) const;
  int16_t MapColumnType(int number) const;
  int16_t MapColumnTypeByName(const char* name) const;
  // A number that the driver hands over as text has a point ("2.5")
  // whatever locale the program set.
  int GetColumnValue(int number, CValue& value, int reserve, int16_t wanted_type);
  // With as_read set, GetColumnValue (and so the cache) hands out the value
  // of an 8-bit text column whose text Windows-1252 cannot hold whole as
  // the UTF-16 text that was read (type 4), instead of with "?" for what
  // the code page lacks: the findex builder cuts such text before it
  // converts its words. Off by default.
  void SetTextAsRead(bool as_read) { text_as_read_ = as_read; }

  // Cache.
  int AddCacheColumn();
  // Reads every column of the current row into the cache. key_column (a
  // column's number from FindColumn; 0 for none) is read first: a value of
  // another column that the driver cannot hand over (a text it cannot
  // convert) fails naming that column and the row's key, with the driver's
  // message as its cause. Without a key, the column alone is named.
  int CacheColumns(int key_column = 0);
  int GetColumnValueFromCache(const char* name, CValue** value, int16_t wanted_type);
  // The same for the column's number from FindColumn (0: a name that does
  // not exist), so that a caller that reads many rows looks a name up once.
  int GetColumnValueFromCache(int number, CValue** value, int16_t wanted_type);
  int ReleaseColumnCache();
  int32_t GetNullCount() const { return null_count_; }

  // Diagnostics: the first record of the statement / connection becomes the
  // diagnostic text ("No explanation from database" when there is none);
  // state, when given, receives the record's SQLSTATE.
  int GetStatementError();
  int GetConnectionError(std::string* state = nullptr);
  // The files in which the driver manager of this process finds registered
  // drivers and data sources, as one clause ("registered drivers are read
  // from …, data sources from … and …", the system's and the user's data
  // sources, once when they are one file): ODBCSYSINI, ODBCINSTINI and
  // ODBCINI choose them.
  static std::string OdbcFiles();
  // A connection's diagnostic, followed by those files when the driver
  // manager found no such data source or could not load the driver (states
  // IM002 and IM003, "Can't open lib"): a misspelled name is fixed there.
  static std::string WithOdbcFiles(std::string_view diagnostic, std::string_view state);

  // Sort-key tables and database indexes. Names must be plain identifiers
  // (letters, digits, "_", "$", "#", dotted parts); order_columns is a
  // comma-separated list of them.
  int CreateOracleKey(const char* source, const char* destination, const char* order_columns,
                      const char* number_column);
  int CreateSqlKey(const char* source, const char* destination, const char* order_columns,
                   const char* number_column);
  int CreateAccessKey(const char* source, const char* destination, const char* order_columns,
                      const char* number_column);
  // statement: "CREATE INDEX ON <table> (<column> [ASC|DESC], ...)".
  int CreateIndex(const char* statement);

  // The source of a FROM clause: a table name as it is; a derived table
  // (the whole text one parenthesised SELECT) with the alias "temp_table",
  // which some databases require and none refuses.
  static std::string FromSource(std::string_view table);
  // The SQL texts sent by the members above, from the source's column names
  // in table order.
  static std::string OpenTableSql(const char* table, const char* column_list, int32_t key_value,
                                  const char* key_column);
  static std::string OracleKeySql(std::string_view source, std::string_view destination,
                                  std::string_view order_columns, std::string_view number_column,
                                  const std::vector<std::string>& source_columns);
  // The three statements of the SQL Server (access == false) or Access builder.
  static std::vector<std::string> CopyKeySql(bool access, std::string_view source,
                                             std::string_view destination,
                                             std::string_view order_columns,
                                             std::string_view number_column,
                                             const std::vector<std::string>& source_columns);
  // "create index typindex<n> <rest>"; n == 0 gives the bare "typindex".
  static std::string IndexSql(int n, std::string_view rest);
  // The index definition of a CREATE INDEX statement without its first two
  // words; raises when it is not ON <table> (<column list>).
  static std::string IndexDefinition(const char* statement);

 private:
  struct CColumnDescription {
    std::string name;  // as the driver reports it, in Windows-1252
    SQLSMALLINT sql_type = 0;
    uint32_t size = 0;
  };

  // The key-table builders' common first steps; returns the source's columns.
  std::vector<std::string> ReadSourceColumns(const char* source, const char* method);
  // Runs the SQL Server or Access builder.
  int CreateCopyKey(bool access, const char* source, const char* destination,
                    const char* order_columns, const char* number_column, const char* method);
  // Prepares the 8-bit SQL text on the statement, as UTF-16 or, for a
  // UTF-8 driver, as UTF-8; the driver's result.
  // Refuses sql, before anything of it reaches the driver, unless it is one
  // statement as the connection's database reads it
  // (core/connection/OneStatement.h): the driver may run the first of
  // several statements alone and drop the rest without a word.
  void RefuseMoreThanOneStatement(std::u16string_view sql, const char* method) const;
  SQLRETURN Prepare(std::string_view sql);
  // Prepare, execute and count the result columns; the first failing result.
  SQLRETURN RunStatement(std::string_view sql);
  // After a statement ran (ran: the first failing result of preparing and
  // executing it): describes its columns, or raises the diagnostic. False
  // for a statement without result columns (no current row then).
  bool StartResult(SQLRETURN ran, int16_t& column_count, const char* method);
  [[noreturn]] void RaiseFetchError(const char* method);
  // Closes the cursor and forgets the last result's columns.
  void BeginStatement();
  // Executes the prepared statement and counts its result columns.
  SQLRETURN ExecutePrepared();
  // Runs call, one ODBC call on the statement that may run long or wait (a
  // preparation, a statement, a fetch, a catalogue), unless the calling
  // thread's stop is raised (a server's client gone, platform/Interrupt.h):
  // a stop raised before makes no call, one raised meanwhile cancels it
  // (the driver's cancel; SQLite's wait for a lock, which that cancel does
  // not end, ends on its own, core/connection/SqlWaitStop.h); either unwinds
  // with the stop (kThreadStoppedText, method), whatever the driver said.
  template <class Call>
  SQLRETURN Cancellable(const char* method, Call call);
  // Describes the result columns (refusing more than kMaxColumns).
  SQLRETURN DescribeColumns(const char* method);
  // Fetches the first row after a statement; see OpenTable and ExecuteSql.
  SQLRETURN FetchFirst();
  // PrepareW for UTF-16 text (as UTF-8 for a UTF-8 driver).
  SQLRETURN PrepareW(std::u16string_view sql);
  // After a catalogue call: the column count, the descriptions and the
  // first row, as for a statement.
  int OpenCatalogue(SQLRETURN called, const char* method);
  int CatalogueValue(int n, std::string& text, const char* method);
  // Reads text as UTF-16 into text_ (a first piece of piece_chars, then the
  // rest at once or in doubling pieces); false for NULL. Text() is what it
  // read.
  bool ReadText(int number, size_t piece_chars);
  std::u16string_view Text() const { return {text_.data(), text_length_}; }
  // For a UTF-8 driver: reads text as the driver's UTF-8 bytes into bytes_,
  // as ReadText does (pieces counted in bytes); Bytes() is what it read.
  // Converting UTF-8 here costs less than the driver's UTF-16 does.
  bool ReadUtf8(int number, size_t piece_bytes);
  std::string_view Bytes() const { return {bytes_.data(), bytes_length_}; }
  // ReadText and ReadUtf8: reads text of c_type in code units of Unit onto
  // buffer, its length to length.
  template <class Unit>
  bool ReadPieces(int number, size_t piece_units, SQLSMALLINT c_type, std::vector<Unit>& buffer,
                  size_t& length);
  // The catalogue error (or the driver's text) of a failed SQLGetData.
  [[noreturn]] void RaiseGetDataError();
  void CheckColumnNumber(int number, const char* method) const;
  // GetColumnValueFromCache of column number, unguarded.
  int CachedValue(int number, CValue** value, int16_t wanted_type);
  void ReleaseHandles();

  CColumnValues cache_;
  COdbcHandle environment_;
  COdbcHandle connection_;
  COdbcHandle statement_;
  bool connected_ = false;
  // The driver takes SQL text as UTF-8 through the 8-bit calls.
  bool utf8_driver_ = false;
  // The dialect of the connection's database (ConnectionDialect).
  SearchDialect dialect_ = SearchDialect::kEvery;
  // The data source's option "WideText": character columns are UTF-16.
  bool wide_text_ = false;
  // SetTextAsRead.
  bool text_as_read_ = false;
  int32_t current_row_ = 0;
  int32_t null_count_ = 0;
  int32_t end_of_data_ = 0;
  // 1 while the statement holds a catalogue result.
  int32_t catalogue_ = 0;
  CStr diagnostic_;
  std::array<CColumnDescription, kMaxColumns + 1> columns_;
  int16_t column_count_ = 0;
  CGlobalDefs* settings_;
  // The reused buffer of text reads, so that rows are read without
  // allocations: it only grows (and only then is it cleared), and the text
  // read is its first text_length_ code units.
  std::vector<char16_t> text_;
  size_t text_length_ = 0;
  // The same for ReadUtf8.
  std::vector<char> bytes_;
  size_t bytes_length_ = 0;
};

template <class Call>
SQLRETURN CVadudDatabase::Cancellable(const char* method, Call call) {
  SQLRETURN ret = SQL_ERROR;
  {
    // Registered before the stop is looked at: a raise either comes first
    // and is seen here, or finds the cancel and ends the call.
    const CStopCancel cancel([](void* statement) { SQLCancel(statement); }, statement_.get());
    if (!ThreadStopRaised()) ret = call();
  }
  if (ThreadStopRaised()) throw CVadudDatabaseException(kThreadStoppedText, method, nullptr);
  return ret;
}
