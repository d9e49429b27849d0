// The members of CVadudDatabase that serve the system-services server:
// UTF-16 statements, the catalogue of tables and columns, the list of data
// sources and desktop database files (SQLite files here).
#include <fcntl.h>
#include <odbcinst.h>
#include <sqlucode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/Guard.h"
#include "core/data/VadudDatabase.h"
#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"

namespace {

using Guard = CVadudDatabaseException;
using GuardUnknown = CVadudDatabaseUnknownException;

// ODBC calls that end in SQL_SUCCESS_WITH_INFO or SQL_NO_DATA count as not failed here; only an
// error or a bad handle does.
bool Failed(SQLRETURN ret) { return ret == SQL_ERROR || ret == SQL_INVALID_HANDLE; }

// Desktop database operations.
constexpr int32_t kCreateDatabase = 1;
constexpr int32_t kCompactDatabase = 2;
// Installed drivers are looked for by these words, in this order.
constexpr const char* kSqliteDriverWords[] = {"SQLITE3", "SQLITE"};
// The profile file that the data source sections are read from and written to, through the ODBC
// installer calls.
constexpr char kOdbcIni[] = "odbc.ini";
// Characters of a catalogue value read in one piece; longer values take
// further pieces.
constexpr size_t kCataloguePiece = 200;

// The name of the installed SQLite driver; raises when there is none.
std::string SqliteDriverName() {
  // SQLGetInstalledDrivers fills the buffer with names each ended by a NUL, and the list ends with
  // a second NUL; the buffer doubles until the reported length leaves room for both, or stops at
  // 60000 characters.
  std::vector<char> names(4096);
  for (;;) {
    WORD used = 0;
    if (!SQLGetInstalledDrivers(names.data(), static_cast<WORD>(names.size()), &used)) {
      throw CVadudDatabaseException("The installed ODBC drivers cannot be read",
                                    "AccessOperation", nullptr);
    }
    // When the used length comes within two characters of the buffer size, the list may have been
    // cut, so another round with a larger buffer follows.
    if (used + 2u < names.size() || names.size() >= 60000) break;
    names.resize(std::min<size_t>(names.size() * 2, 60000));
  }
  std::vector<std::string> drivers;
  // Each step moves past the name just stored and its NUL, so the walk stops at the empty name
  // that ends the list.
  for (const char* name = names.data(); *name != '\0'; name += drivers.back().size() + 1) {
    drivers.emplace_back(name);
  }
  // Every driver is tried against "SQLITE3" before any is tried against "SQLITE". A name holding
  // "}" is skipped, because it is later placed inside braces in a connection string.
  for (const char* word : kSqliteDriverWords) {
    for (const std::string& driver : drivers) {
      if (AnsiUpper(driver).find(word) != std::string::npos &&
          driver.find('}') == std::string::npos) {
        return driver;
      }
    }
  }
  throw CVadudDatabaseException("No SQLite ODBC driver is installed", "AccessOperation", nullptr);
}

// The data source name of a database file: its name without folder and
// extension, made a plain word that the ODBC configuration reads back as
// written (every character but ASCII letters, digits, "_" and "-" becomes
// "_"). The names of odbc.ini's own sections are refused.
std::string DataSourceNameOf(std::string_view path, const char* method) {
  // Example: "/data/My Sales.v2.db" gives "My Sales.v2.db", then "My Sales.v2", then
  // "My_Sales_v2".
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A dot at the start is kept, so ".hidden" is not cut to an empty name; it becomes "_hidden".
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  std::string word(name);
  for (char& c : word) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain) c = '_';
  }
  // Only a path ending in "/", or one whose name is a dot and nothing else, such as "a.", can
  // leave the word empty here.
  if (word.empty()) {
    throw CVadudDatabaseException("The file name %S gives no data source name", method, nullptr,
                                  std::string(path));
  }
  const std::string upper = AnsiUpper(word);
  // The check ignores case, so "odbc" and "Default" are refused as well.
  if (upper == "DEFAULT" || upper == "ODBC") {
    throw CVadudDatabaseException(
        "The data source name \"%S\" made from the file name is reserved by the ODBC "
        "configuration",
        method, nullptr, word);
  }
  return word;
}

// The value of key in the data source's odbc.ini section; "" without one.
std::string DataSourceValue(const std::string& name, const char* key) {
  // The buffer doubles until the returned length plus its NUL fits with room to spare, or until it
  // reaches 64 KiB. A negative length reads as no value.
  std::vector<char> value(4096);
  for (;;) {
    const int length = SQLGetPrivateProfileString(name.c_str(), key, "", value.data(),
                                                  static_cast<int>(value.size()), kOdbcIni);
    if (length < 0) return "";
    if (static_cast<size_t>(length) + 1 < value.size() || value.size() >= 65536) break;
    value.resize(value.size() * 2);
  }
  return value.data();
}

// A section counts as a data source only when its Driver key holds at least one character.
bool DataSourceExists(const std::string& name) {
  char driver[256] = {};
  return SQLGetPrivateProfileString(name.c_str(), "Driver", "", driver, sizeof driver,
                                    kOdbcIni) > 0 &&
         driver[0] != '\0';
}

// Runs one statement without results on the SQLite file at path.
void RunOnFile(const std::string& driver, const std::string& path, const char* sql,
               bool create) {
  // Each call makes its own settings and connection, so the statement does not share the state of
  // any open database object.
  CGlobalDefs settings;
  // NoCreat=1 is added unless creating is asked for, so compacting or dropping never makes a new
  // file where none exists.
  const std::string connection = "Driver={" + driver + "};Database=" + QuoteConnectionValue(path) +
                                 (create ? ";" : ";NoCreat=1;");
  settings.SetDBConnectionString(connection.c_str(), "");
  CVadudDatabase database(&settings);
  database.Connect();
  int16_t columns = 0;
  database.ExecuteSql(sql, columns);
  database.Disconnect();
}

}  // namespace

// ---- Statements -----------------------------------------------------------

SQLRETURN CVadudDatabase::PrepareW(std::u16string_view sql) {
  // Only one statement may be passed, as the check names this method.
  RefuseMoreThanOneStatement(sql, "PrepareW");
  // As Prepare, preparing may wait on a lock.
  if (utf8_driver_) {
    // A UTF-8 driver is given the text converted and SQLPrepare; any other driver gets
    // SQLPrepareW.
    std::string utf8 = WideToUtf8(sql);
    return Cancellable("PrepareW", [&] {
      return SQLPrepare(statement_.get(), reinterpret_cast<SQLCHAR*>(utf8.data()), SQL_NTS);
    });
  }
  // The view is copied into a string so that the driver gets a NUL-ended buffer for SQL_NTS; the
  // view itself need not end in a NUL.
  std::u16string wide(sql);
  return Cancellable("PrepareW", [&] {
    return SQLPrepareW(statement_.get(), reinterpret_cast<SQLWCHAR*>(wide.data()), SQL_NTS);
  });
}

int CVadudDatabase::ExecuteSqlW(const char16_t* sql, int16_t& column_count) {
  column_count = 0;
  if (!statement_) throw CVadudDatabaseException("Not connected", "ExecuteSqlW", nullptr);
  BeginStatement();
  // A null statement is prepared as an empty one.
  SQLRETURN ret = PrepareW(sql != nullptr ? sql : u"");
  if (!Failed(ret)) ret = ExecutePrepared();
  // When StartResult returns false, the method returns with column_count as StartResult left it
  // and fetches no row.
  if (!StartResult(ret, column_count, "ExecuteSqlW")) return 0;
  // The first row is fetched at once, so that end_of_data_ tells callers whether a row is there.
  ret = Cancellable("ExecuteSqlW", [&] { return SQLFetch(statement_.get()); });
  if (Failed(ret)) RaiseFetchError("ExecuteSqlW");
  // A row that came with a warning is still a row.
  end_of_data_ = SQL_SUCCEEDED(ret) ? 0 : 1;
  return 0;
}

int CVadudDatabase::CloseSqlCursor() {
  // Closing is skipped without a statement handle, but the row and catalogue state below are still
  // reset.
  if (statement_ && Failed(SQLFreeStmt(statement_.get(), SQL_CLOSE))) {
    throw CVadudDatabaseException("Error freeing resource (SQLFreeStmt)", "CloseSqlCursor",
                                  nullptr);
  }
  current_row_ = 0;
  end_of_data_ = 1;
  // Clearing the catalogue flag makes later GetTableInfo or GetColumnInfo calls raise "No current
  // row" until a new catalogue is opened.
  catalogue_ = 0;
  return 0;
}

const std::string& CVadudDatabase::ColumnName(int n) const {
  // The older method names are passed so that a bad column number is reported under the name
  // callers used.
  CheckColumnNumber(n, "GetColName");
  return columns_[n].name;
}

int16_t CVadudDatabase::ColumnType(int n) const {
  CheckColumnNumber(n, "GetColType");
  return columns_[n].sql_type;
}

uint32_t CVadudDatabase::ColumnSize(int n) const {
  CheckColumnNumber(n, "GetColSize");
  return columns_[n].size;
}

// ---- Catalogue ------------------------------------------------------------

int CVadudDatabase::OpenCatalogue(SQLRETURN called, const char* method) {
  // The row state is reset first, so a failure below leaves no row that looks current.
  current_row_ = 0;
  end_of_data_ = 1;
  SQLRETURN ret = called;
  if (!Failed(ret)) {
    SQLSMALLINT count = 0;
    // The sequence is the driver's result columns, their descriptions, then the first row; a
    // failure at any step skips the rest and is raised with the statement's diagnostic text.
    ret = SQLNumResultCols(statement_.get(), &count);
    column_count_ = count;
  }
  if (!Failed(ret)) ret = DescribeColumns(method);
  if (!Failed(ret)) ret = Cancellable(method, [&] { return SQLFetch(statement_.get()); });
  if (Failed(ret)) {
    GetStatementError();
    throw CVadudDatabaseException(diagnostic_.Text(), method, nullptr);
  }
  catalogue_ = 1;
  current_row_ = 1;
  // current_row_ is 1 even when the catalogue is empty; end_of_data_ is then 1, so reading a value
  // still raises "No current row".
  end_of_data_ = SQL_SUCCEEDED(ret) ? 0 : 1;
  return 0;
}

int CVadudDatabase::GetAllTables() {
  return GuardMethod<Guard, GuardUnknown>("GetAllTables", [&] {
    // The connection is opened on first use, so catalogue calls work before any statement has been
    // run.
    if (!statement_) Connect();
    BeginStatement();
    // An array rather than a literal, because SQLTables takes a non-const SQLCHAR pointer.
    SQLCHAR types[] = "TABLE,VIEW";
    return OpenCatalogue(Cancellable("GetAllTables",
                                     [&] {
                                       // Null catalogue, schema and table patterns with length 0
                                       // leave those parts unrestricted, so tables and views of
                                       // every schema are listed.
                                       return SQLTables(statement_.get(), nullptr, 0, nullptr, 0,
                                                        nullptr, 0, types, SQL_NTS);
                                     }),
                         "GetAllTables");
  });
}

int CVadudDatabase::GetAllColumns(const char* table) {
  return GuardMethod<Guard, GuardUnknown>("GetAllColumns", [&] {
    if (!statement_) Connect();
    BeginStatement();
    const std::string_view name = table != nullptr ? table : "";
    // The name is split at its first dot: "main.orders" asks for schema "main" and table "orders",
    // "a.b.c" for schema "a" and table "b.c", and "orders" for table "orders" in any schema.
    const size_t dot = name.find('.');
    const std::optional<std::string> schema =
        dot == std::string_view::npos ? std::nullopt
                                      : std::optional<std::string>(name.substr(0, dot));
    const std::string table_name(dot == std::string_view::npos ? name : name.substr(dot + 1));
    const SQLRETURN ret = Cancellable("GetAllColumns", [&] {
      // The converted strings are made inside the lambda, so they stay alive for the whole
      // SQLColumns call.
      if (utf8_driver_) {
        std::string utf8_schema = schema ? AnsiToUtf8(*schema) : std::string();
        std::string utf8_table = AnsiToUtf8(table_name);
        // Without a schema a null pointer with length 0 is passed, which leaves the schema
        // unrestricted, unlike an empty string.
        return SQLColumns(statement_.get(), nullptr, 0,
                          schema ? reinterpret_cast<SQLCHAR*>(utf8_schema.data()) : nullptr,
                          schema ? SQL_NTS : 0, reinterpret_cast<SQLCHAR*>(utf8_table.data()),
                          SQL_NTS, nullptr, 0);
      }
      std::u16string wide_schema = schema ? AnsiToWide(*schema) : std::u16string();
      std::u16string wide_table = AnsiToWide(table_name);
      return SQLColumnsW(statement_.get(), nullptr, 0,
                         schema ? reinterpret_cast<SQLWCHAR*>(wide_schema.data()) : nullptr,
                         schema ? SQL_NTS : 0, reinterpret_cast<SQLWCHAR*>(wide_table.data()),
                         SQL_NTS, nullptr, 0);
    });
    return OpenCatalogue(ret, "GetAllColumns");
  });
}

int CVadudDatabase::CatalogueValue(int n, std::string& text, const char* method) {
  // A value is read only while a catalogue from GetAllTables or GetAllColumns is open and
  // positioned on a row that exists.
  if (catalogue_ == 0 || current_row_ == 0 || end_of_data_ != 0) {
    throw CVadudDatabaseException("No current row", method, nullptr);
  }
  CheckColumnNumber(n, method);
  // The value is read in pieces of 200 characters; a SQL NULL gives an empty text and kNullValue
  // instead of 0.
  if (!ReadText(n, kCataloguePiece)) {
    text.clear();
    return kNullValue;
  }
  text = WideToAnsi(Text());
  return 0;
}

int CVadudDatabase::GetTableInfo(int n, std::string& text) {
  // Both readers share CatalogueValue and differ only in the method name that errors carry.
  return GuardMethod<Guard, GuardUnknown>("GetTableInfo",
                                          [&] { return CatalogueValue(n, text, "GetTableInfo"); });
}

int CVadudDatabase::GetColumnInfo(int n, std::string& text) {
  return GuardMethod<Guard, GuardUnknown>(
      "GetColumnInfo", [&] { return CatalogueValue(n, text, "GetColumnInfo"); });
}

// ---- Data sources ---------------------------------------------------------

int CVadudDatabase::GetAllDSNAndDrivers(std::string& list, int32_t type) {
  list.clear();
  COdbcHandle environment;
  if (!environment.Allocate(SQL_HANDLE_ENV, SQL_NULL_HANDLE)) {
    throw CVadudDatabaseException("Error allocating resource (SQLAllocEnv)",
                                  "GetAllDSNAndDrivers", nullptr);
  }
  // The ODBC 3 version is set before any other call on the environment, as ODBC requires.
  SQLSetEnvAttr(environment.get(), SQL_ATTR_ODBC_VERSION,
                reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  // Type 1 lists system data sources only, 2 user ones only, and any other value both.
  const SQLUSMALLINT first = type == 1   ? SQL_FETCH_FIRST_SYSTEM
                             : type == 2 ? SQL_FETCH_FIRST_USER
                                         : SQL_FETCH_FIRST;
  // Buffers grow to the longest name and description met, and the walk
  // starts again, so that no entry is cut and the list does not end early.
  SQLSMALLINT name_size = 1024, description_size = 1024;
  for (;;) {
    std::vector<SQLCHAR> name(name_size), description(description_size);
    std::string walked;
    bool cut = false;
    SQLUSMALLINT direction = first;
    for (;;) {
      SQLSMALLINT name_length = 0, description_length = 0;
      const SQLRETURN ret =
          SQLDataSources(environment.get(), direction, name.data(), name_size, &name_length,
                         description.data(), description_size, &description_length);
      // Every call after the first continues the walk from where the last one stopped.
      direction = SQL_FETCH_NEXT;
      // The walk ends on SQL_NO_DATA and also on any error; the entries gathered up to then form
      // the list.
      if (!SQL_SUCCEEDED(ret)) break;
      // A length equal to or beyond the buffer means the text was cut. Example: a 1500-character
      // name with 1024-character buffers sets name_size to 1501, and the walk restarts from the
      // first entry with the larger buffers.
      if (name_length >= name_size || description_length >= description_size) {
        name_size = std::max<SQLSMALLINT>(name_size, name_length + 1);
        description_size = std::max<SQLSMALLINT>(description_size, description_length + 1);
        cut = true;
        break;
      }
      // Each entry adds "name;description;" to the list, so an empty list means no data sources
      // were found.
      walked += reinterpret_cast<const char*>(name.data());
      walked += ';';
      walked += reinterpret_cast<const char*>(description.data());
      walked += ';';
    }
    if (!cut) {
      list = std::move(walked);
      return 0;
    }
  }
}

// ---- Desktop database files -----------------------------------------------

int CVadudDatabase::AccessOperation(const char* path, int32_t operation) {
  const char* method = "AccessOperation";
  if (operation != kCreateDatabase && operation != kCompactDatabase) {
    throw CVadudDatabaseException("Unknown database file operation %i (1 creates, 2 compacts)",
                                  method, nullptr, operation);
  }
  const std::string file = path != nullptr ? path : "";
  // A blank at either end would not reach the driver, which reads values
  // without them, nor read back from odbc.ini.
  const bool unusable = file.empty() || file.front() == ' ' || file.back() == ' ' ||
                        std::any_of(file.begin(), file.end(), [](char c) {
                          const auto code = static_cast<unsigned char>(c);
                          return c == '"' || code < 0x20 || code == 0x7F;
                        });
  if (unusable) {
    throw CVadudDatabaseException(
        "The database file name \"%S\" is empty, holds a double quote or a control character, "
        "or starts or ends with a blank",
        method, nullptr, file);
  }
  // The driver is looked up before the path is resolved, so with no SQLite driver installed
  // nothing on disk is touched.
  const std::string driver = SqliteDriverName();
  // The file's folder is opened once, through the thread's reach; the
  // driver reaches the file through that descriptor, so that a folder
  // renamed or swapped for a link meanwhile does not send it elsewhere.
  PathEntry entry;
  try {
    // Errors from resolving the path are passed on with their own text, under this method's name.
    entry = PathReach::OfThread().Entry(file);
  } catch (const std::system_error& failure) {
    throw CVadudDatabaseException("%S", method, nullptr, std::string(failure.what()));
  }
  // The driver opens the file through the held folder descriptor, under /proc/self/fd, rather than
  // through the path as given.
  const std::string held = "/proc/self/fd/" + std::to_string(entry.folder.Get()) + "/" + entry.name;
  struct stat info;
  if (operation == kCompactDatabase) {
    // Compacting asks for an existing regular file; AT_SYMLINK_NOFOLLOW makes a symbolic link in
    // its place count as no file.
    if (::fstatat(entry.folder.Get(), entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      throw CVadudDatabaseException("The database file %S does not exist", method, nullptr, file);
    }
    RunOnFile(driver, held, "VACUUM", false);
    return 0;
  }
  // The data source name is made and checked before the file is created, so a bad or taken name
  // leaves the disk as it was.
  const std::string data_source = DataSourceNameOf(file, method);
  if (DataSourceExists(data_source)) {
    throw CVadudDatabaseException("A data source named %S exists already", method, nullptr,
                                  data_source);
  }
  // Created here first, so that an existing file is never touched; the
  // installation's group may use it, nobody else, whatever the umask.
  const FileDescriptor created = OpenBeneath(entry.folder.Get(), entry.name,
                                             O_WRONLY | O_CREAT | O_EXCL, kInstallationFileMode);
  // O_EXCL makes this fail when the file exists, so an existing database is never truncated or
  // reused.
  if (!created.Valid()) {
    const int error_number = errno;
    throw CVadudDatabaseException("The database file %S cannot be created: %S", method, nullptr,
                                  file, std::system_category().message(error_number));
  }
  // fchmod sets the mode again, because O_CREAT's mode is narrowed by the umask. errno is saved at
  // once, before any later call can change it.
  const bool mode_set = ::fchmod(created.Get(), kInstallationFileMode) == 0;
  const int mode_error = errno;
  bool section_touched = false;
  try {
    if (!mode_set) {
      throw CVadudDatabaseException("The database file %S cannot be created: %S", method,
                                    nullptr, file, std::system_category().message(mode_error));
    }
    // Writing a header makes the empty file a database file; a table made
    // and dropped writes it (SQL here is data access, so no pragma sets it).
    RunOnFile(driver, held, "CREATE TABLE norvex_created (x)", true);
    RunOnFile(driver, held, "DROP TABLE norvex_created", false);
    // Set before the section is written, so that a failure while writing, or a read-back that
    // differs, removes any section partly written.
    section_touched = true;
    if (!SQLWriteDSNToIni(data_source.c_str(), driver.c_str()) ||
        !SQLWritePrivateProfileString(data_source.c_str(), "Database", file.c_str(), kOdbcIni)) {
      throw CVadudDatabaseException("The data source %S cannot be written", method, nullptr,
                                    data_source);
    }
    // Values are read back and compared, so a section the configuration stores differently is
    // refused rather than left in place.
    if (DataSourceValue(data_source, "Driver") != driver ||
        DataSourceValue(data_source, "Database") != file) {
      throw CVadudDatabaseException(
          "The data source %S reads back differently from what was written to odbc.ini", method,
          nullptr, data_source);
    }
  } catch (...) {
    // On any failure the file made here is removed, along with the section once writing was begun,
    // and the error is raised again.
    if (section_touched) SQLRemoveDSNFromIni(data_source.c_str());
    ::unlinkat(entry.folder.Get(), entry.name.c_str(), 0);
    throw;
  }
  return 0;
}
