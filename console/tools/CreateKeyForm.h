#pragma once
// The create key dialog without its widgets: the numbering of the columns
// picked to order by (CKeyColumnNumbers), the check of the choice and the
// CREATE KEY statement (with the CREATE INDEX that may follow it), and the
// database kind preselected for the connection. Pure.
//
// The typed names are checked and written with the same text; a table,
// column or typed name holding a blank, ";", a double quote, CR or LF is
// refused, since it would cut the statement or add one.
#include "console/shell/ObjectModel.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace console {

// The order numbers of a table's columns: 0 for a column not picked, else
// 1, 2, ... in picking order, without gaps.
class CKeyColumnNumbers {
 public:
  explicit CKeyColumnNumbers(int column_count = 0) : numbers_(column_count, 0) {}
  // Gives the column the next number, or takes its number away and closes
  // the gap. Requires: 0 <= column < size.
  void Toggle(int column);
  const std::vector<int>& Numbers() const { return numbers_; }
  int Picked() const { return picked_; }

 private:
  std::vector<int> numbers_;
  int picked_ = 0;
};

inline const QStringList kKeyDatabaseKinds = {"Access", "Oracle", "SQL Server"};
// The entry of kKeyDatabaseKinds preselected for the connection's kind.
int KeyDatabaseEntry(nvxDBTypes base_type);

struct CCreateKeyForm {
  QStringList tables;      // every entry of the table list
  QString table;           // the chosen table as listed
  QString new_table;       // as typed
  QString key;             // as typed
  QStringList columns;     // the table's columns in catalogue order
  std::vector<int> numbers;  // per column, as CKeyColumnNumbers gives them
  QString database = "Access";
  bool create_index = true;
};

struct CCreateKeyResult {
  QString statement;  // empty when refused
  QString error;
};
CCreateKeyResult BuildCreateKeyStatement(const CCreateKeyForm& form);

// The default name of the new table: the listed name and "_new".
inline QString DefaultNewTableName(const QString& table) { return table + QStringLiteral("_new"); }

}  // namespace console
