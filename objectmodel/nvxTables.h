// The "nvxTables" unit: the tables and views of the connection's database
// and the columns of each, from the current server's catalogue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objectmodel/nvxCollection.h"
#include "platform/ComStatus.h"

class nvxConnection;

// nvxColumn: a column's name and its type name as the data source gives it.
// Registered as "Halmora.nvxColumn".
class nvxColumn : public ComObject {
 public:
  const std::u16string& ColumnName() const { return name_; }
  void SetColumnName(const std::u16string& value) { name_ = value; }
  const std::u16string& TypeName() const { return type_; }
  void SetTypeName(const std::u16string& value) { type_ = value; }
  // True when a blank-separated word of the upper-cased type name is one of
  // the whole-number or decimal type words (INT, INTEGER, SMALLINT, NUMERIC,
  // DECIMAL, NUMBER, FLOAT, LONG, COUNTER, AUTONUMBER, SMALL, SHORT,
  // SHORTINT, IDENTITY, and PostgreSQL's INT2, INT4 and SERIAL).
  bool IsNumeric() const;

 private:
  std::u16string name_;
  std::u16string type_;
};

// nvxColumns: the columns of TableName in catalogue order; Refresh ends the
// catalogue operation (Close) when it has read the list. Item raises 5 for
// a missing entry, 457 in Refresh for two names alike in any letter case.
// Registered as "Halmora.nvxColumns".
class nvxColumns : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& TableName() const { return table_; }
  void SetTableName(const std::u16string& value) { table_ = value; }
  std::shared_ptr<nvxColumn> Item(const nvxIndexKey& IndexKey) const {
    return items_.Item(IndexKey);
  }
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxColumn>> NewEnum() const { return items_.NewEnum(); }
  void Refresh();

 private:
  std::weak_ptr<nvxConnection> connection_;
  std::u16string table_;
  KeyedCollection<nvxColumn> items_;
};

// nvxTable: a table's name ("schema.name" when the catalogue gives a
// schema) and its columns, made and refreshed at the first read of
// Columns. Registered as "Halmora.nvxTable".
class nvxTable : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  const std::u16string& TableName() const { return name_; }
  void SetTableName(const std::u16string& value) { name_ = value; }
  std::shared_ptr<nvxColumns> Columns();

 private:
  std::weak_ptr<nvxConnection> connection_;
  std::u16string name_;
  std::shared_ptr<nvxColumns> columns_;
};

// nvxTables: the tables and views of the connection's database in catalogue
// order. Item raises 5 for a missing entry, 457 in Refresh for two names
// alike in any letter case. The connection is held weakly in all four
// classes (7000 once it has ended). Registered as "Halmora.nvxTables".
class nvxTables : public ComObject {
 public:
  void SetConnection(const std::shared_ptr<nvxConnection>& connection) { connection_ = connection; }
  std::shared_ptr<nvxTable> Item(const nvxIndexKey& IndexKey) const {
    return items_.Item(IndexKey);
  }
  int32_t Count() const { return items_.Count(); }
  std::vector<std::shared_ptr<nvxTable>> NewEnum() const { return items_.NewEnum(); }
  void Refresh();

 private:
  std::weak_ptr<nvxConnection> connection_;
  KeyedCollection<nvxTable> items_;
};
