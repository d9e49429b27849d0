// A connection of a program of one's own through the driver manager, for
// the install tests' support programs: the program's own ODBC handles,
// made and freed here, never the library's. Failures come back as text ("" when
// all went well), which the programs print.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>

class OwnOdbcConnection {
 public:
  OwnOdbcConnection() = default;
  OwnOdbcConnection(const OwnOdbcConnection&) = delete;
  OwnOdbcConnection& operator=(const OwnOdbcConnection&) = delete;
  ~OwnOdbcConnection() {
    if (connected_) SQLDisconnect(connection_);
    if (connection_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, connection_);
    if (environment_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, environment_);
  }

  // Connects with connection_string (SQLDriverConnect, no prompt).
  std::string Connect(std::string connection_string) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_)) ||
        !SQL_SUCCEEDED(SQLSetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION,
                                     reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)) ||
        !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment_, &connection_))) {
      return "the program's ODBC handles are not allocated";
    }
    if (!SQL_SUCCEEDED(SQLDriverConnect(connection_, nullptr,
                                        reinterpret_cast<SQLCHAR*>(connection_string.data()),
                                        SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
      return "the program does not connect: " + Diagnostic(SQL_HANDLE_DBC, connection_);
    }
    connected_ = true;
    return "";
  }

  // Runs sql on the connection (a statement that finds no row to change
  // runs too); the first column of its first row as text in *value, when
  // value is not null.
  std::string Run(std::string sql, std::string* value = nullptr) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection_, &statement))) {
      return "the program's statement is not allocated";
    }
    std::string failure;
    const SQLRETURN ret =
        SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS);
    if (!SQL_SUCCEEDED(ret) && ret != SQL_NO_DATA) {
      failure = "the program's own connection refused " + sql + ": " +
                Diagnostic(SQL_HANDLE_STMT, statement);
    } else if (value != nullptr) {
      char text[256] = {};
      SQLLEN length = 0;
      if (!SQL_SUCCEEDED(SQLFetch(statement)) ||
          !SQL_SUCCEEDED(SQLGetData(statement, 1, SQL_C_CHAR, text, sizeof text, &length))) {
        failure = "the program read nothing of " + sql;
      } else {
        *value = length == SQL_NULL_DATA ? "" : text;
      }
    }
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    return failure;
  }

 private:
  // The first diagnostic record of handle, or "no diagnostic".
  static std::string Diagnostic(SQLSMALLINT kind, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR message[512] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(kind, handle, 1, state, &native, message, sizeof message,
                                     &length))) {
      return "no diagnostic";
    }
    return reinterpret_cast<const char*>(message);
  }

  SQLHENV environment_ = SQL_NULL_HENV;
  SQLHDBC connection_ = SQL_NULL_HDBC;
  bool connected_ = false;
};
