// The "Ado" unit: the small data layer through which the object model reads
// the rows of a result page from the customer's database: a connection that
// opens a connection string over the core's ODBC access, and a recordset
// whose rows are read whole into memory when the SELECT runs, so that
// closing or reopening the connection never spoils a page already read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/GlobalDefs.h"
#include "core/data/VadudDatabase.h"
#include "platform/ComStatus.h"

namespace ado {

// A field's value: SQL NULL (std::monostate), an integer, a real or a text.
// Dates and times read as text "2001-3-5 9:7:0", as the system services
// give them.
using Value = std::variant<std::monostate, int64_t, double, std::u16string>;

enum ObjectStateEnum : int32_t { adStateClosed = 0, adStateOpen = 1 };

class Recordset;

// Connection holds one ODBC connection. The connection string is handed to
// the driver manager as it stands, except "Default" in any letter case,
// which opens the default data store of a group's DataStore folder as the
// engine objects resolve it (SetDefaultStore).
//
// Owns its ODBC handles; the destructor closes. One thread. Open and
// Execute throw nvxException with the driver's text (passwords masked).
class Connection : public ComObject {
 public:
  Connection();
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::u16string& ConnectionString() const { return connection_string_; }
  // Requires: the connection is closed (else throws kErrInvalidArgument).
  void SetConnectionString(const std::u16string& text);
  // Where "Default" resolves: the data folder (empty: the "path" setting)
  // and the group whose DataStore folder holds the default file.
  void SetDefaultStore(const std::u16string& data_path, const std::u16string& group) {
    data_path_ = data_path;
    group_ = group;
  }
  ObjectStateEnum State() const { return open_ ? adStateOpen : adStateClosed; }

  // Opens the connection string; the user and password travel inside it.
  void Open();
  // Closing a closed connection does nothing.
  void Close();
  // Runs one SELECT (or any statement; one without result columns gives a
  // recordset without rows) and reads all its rows.
  std::shared_ptr<Recordset> Execute(const std::u16string& sql);

 private:
  std::u16string connection_string_;
  std::u16string data_path_;
  std::u16string group_ = u"PUBLIC";
  CGlobalDefs settings_;
  std::unique_ptr<CVadudDatabase> database_;
  bool open_ = false;
};

// Recordset: the rows of one result in memory, with a current row. A new
// recordset stands on its first row; with no rows, BOF and EOF are both
// true. Fields are found by name in any letter case or by 0-based position;
// each field has the ODBC SQL type of its column (0 when unknown).
// Reading a field with no current row throws kErrNoCurrentRow, an unknown
// field kErrFieldNotFound. Not shared between threads.
class Recordset {
 public:
  Recordset(std::vector<std::u16string> names, std::vector<std::vector<Value>> rows,
            std::vector<int16_t> types = {});

  int32_t FieldCount() const { return static_cast<int32_t>(names_.size()); }
  const std::u16string& FieldName(int32_t position) const;
  // The column's SQL type (SQL_LONGVARCHAR, SQL_INTEGER, ...); 0 when the
  // recordset was made without types. An unknown position throws
  // kErrFieldNotFound.
  int16_t FieldType(int32_t position) const;
  const Value& Fields(int32_t position) const;
  const Value& Fields(const std::u16string& name) const;
  // Whether a field of that name (any letter case) exists.
  bool HasField(const std::u16string& name) const;

  int32_t RecordCount() const { return static_cast<int32_t>(rows_.size()); }
  // Before the first row, and after the last (get_: EOF is a C macro).
  bool get_BOF() const { return current_ < 0 || rows_.empty(); }
  bool get_EOF() const { return current_ >= RecordCount() || rows_.empty(); }
  // Moves stop one step beyond either end.
  void MoveNext();
  void MovePrevious();
  void MoveFirst() { current_ = 0; }

 private:
  const std::vector<Value>& Row() const;
  int32_t Position(const std::u16string& name) const;

  std::vector<std::u16string> names_;
  std::vector<std::vector<Value>> rows_;
  std::vector<int16_t> types_;
  int32_t current_ = 0;
};

}  // namespace ado
