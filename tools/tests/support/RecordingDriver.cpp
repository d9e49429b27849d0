// An ODBC driver that connects to no database and records what it is given:
// each SQLDriverConnect appends the exact connection string it received,
// and each SQLConnect the data source name, to the file that the
// environment variable NVX_TEST_RECORD names, as "<length>:<bytes>\n"
// (SQLConnect's as "<length>:DSN <name>\n"). It has the entry points that
// the driver manager needs to load it, connect, ask the driver's name,
// make and free a statement and disconnect; everything else it lacks.
// Its library is built as the SQLite driver's is (named libsqlite3odbc*
// and needing the SQLite library, whose version it reports as its own), so
// that the connection rules read its connections as the SQLite driver's;
// like it, it opens a SQLite connection (an empty one in memory) on the
// connecting thread, so that the library takes its connections as opened
// under its guard, and closes it when it disconnects.
#include <sql.h>
#include <sqlext.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A handle of any kind; a connection's holds its SQLite connection while
// it is connected.
struct Handle {
  SQLSMALLINT kind;
  sqlite3* database = nullptr;
};

void Open(SQLHDBC connection) {
  sqlite3_open(":memory:", &static_cast<Handle*>(connection)->database);
}

void Close(SQLHANDLE handle) {
  sqlite3_close(static_cast<Handle*>(handle)->database);
  static_cast<Handle*>(handle)->database = nullptr;
}

void Record(const std::string& text) {
  const char* path = std::getenv("NVX_TEST_RECORD");
  if (path == nullptr) return;
  if (FILE* file = std::fopen(path, "ab")) {
    std::fprintf(file, "%zu:", text.size());
    std::fwrite(text.data(), 1, text.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
  }
}

std::string Text(const SQLCHAR* text, SQLINTEGER length) {
  if (text == nullptr) return "";
  const char* chars = reinterpret_cast<const char*>(text);
  return length == SQL_NTS ? std::string(chars) : std::string(chars, static_cast<size_t>(length));
}

// Copies text into a driver-output buffer of size bytes.
void Put(const char* text, SQLPOINTER buffer, SQLSMALLINT size, SQLSMALLINT* length) {
  const size_t whole = std::strlen(text);
  if (length != nullptr) *length = static_cast<SQLSMALLINT>(whole);
  if (buffer == nullptr || size <= 0) return;
  const size_t copied = whole < static_cast<size_t>(size) ? whole : static_cast<size_t>(size) - 1;
  std::memcpy(buffer, text, copied);
  static_cast<char*>(buffer)[copied] = '\0';
}

}  // namespace

extern "C" {

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT kind, SQLHANDLE, SQLHANDLE* made) {
  *made = new Handle{kind};
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT, SQLHANDLE handle) {
  Close(handle);
  delete static_cast<Handle*>(handle);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT, SQLUSMALLINT) { return SQL_SUCCESS; }

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC, SQLINTEGER, SQLPOINTER, SQLINTEGER) {
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC connection, SQLHWND, SQLCHAR* in, SQLSMALLINT in_length,
                                   SQLCHAR* out, SQLSMALLINT out_size, SQLSMALLINT* out_length,
                                   SQLUSMALLINT) {
  const std::string received = Text(in, in_length);
  Record(received);
  Open(connection);
  Put(received.c_str(), out, out_size, out_length);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLConnect(SQLHDBC connection, SQLCHAR* dsn, SQLSMALLINT dsn_length, SQLCHAR*,
                             SQLSMALLINT, SQLCHAR*, SQLSMALLINT) {
  Record("DSN " + Text(dsn, dsn_length));
  Open(connection);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC connection) {
  Close(connection);
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT size,
                             SQLSMALLINT* length) {
  switch (type) {
    case SQL_DRIVER_NAME: Put("libnvx_test_recording_sqlite_driver.so", value, size, length); break;
    case SQL_DRIVER_ODBC_VER: Put("03.00", value, size, length); break;
    case SQL_DRIVER_VER: Put(sqlite3_libversion(), value, size, length); break;
    default:
      if (value != nullptr && size >= static_cast<SQLSMALLINT>(sizeof(SQLUINTEGER))) {
        std::memset(value, 0, sizeof(SQLUINTEGER));
      }
      if (length != nullptr) *length = sizeof(SQLUINTEGER);
  }
  return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT, SQLHANDLE, SQLSMALLINT, SQLCHAR*, SQLINTEGER*,
                                SQLCHAR*, SQLSMALLINT, SQLSMALLINT*) {
  return SQL_NO_DATA;
}

}  // extern "C"
