#pragma once
// The create findex and create order dialogs without their widgets: what
// the user chose (CCreateItemForm), the check of that choice and the one
// statement it becomes, and the lists the dialogs fill from the
// connection's database and groups.
//
// The statement is the command server's word-split form: pieces joined by
// blanks, columns between the table and KEY, options in a fixed order, no
// quoting. A name that would cut the statement or add one (a blank, ";",
// a double quote, CR or LF) is therefore refused with a text naming it;
// custom separators that the statement cannot carry as they are (";", a
// double quote, "%") are written as "%" and their three-digit code, which
// the command server decodes. Pure functions, except the Load functions,
// which read the connection and throw what the object model throws.
#include "console/shell/ObjectModel.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace console {

enum class CreateItemKind { Findex, Order };

struct CCreateItemForm {
  CreateItemKind kind = CreateItemKind::Findex;
  QString name;           // txtIndexName / txtOrderName, as typed
  QString table;          // cboTableName, as listed
  QStringList columns;    // the selected entries of lstColumns, top down
  QStringList key_entries;  // every entry of cboKey
  QString key;            // the selected entry of cboKey
  // Findex options.
  bool score = false;
  bool phrases = true;
  bool stemming = false;
  QString separators;     // txtSeparators as typed
  bool add_default_separators = true;
  bool save_connection = true;
};

// The statement, or the text of the box that refuses the choice.
struct CCreateItemResult {
  QString statement;  // empty when refused
  QString error;
};
CCreateItemResult BuildCreateItemStatement(const CCreateItemForm& form);

// The custom separators as the statement carries them: blanks removed,
// ";", the double quote and "%" written as %059, %034 and %037.
QString EncodeSeparators(const QString& typed);
// Whether the default-separators box is enabled for the typed separators.
bool DefaultSeparatorsChoosable(const QString& typed);
// The default name for a table: the name after the first "." and the
// suffix ("_idx" or "_odr").
QString DefaultItemName(const QString& table, CreateItemKind kind);
// The refusal of a name that would cut the statement, naming what and
// which; empty when the name is fine.
QString StatementNameError(const QString& what, const QString& name);

// The names of the connection's tables in the collection's order.
QStringList LoadTableNames(IConnection& connection);
// Every column of the table and its numeric ones, in catalogue order.
struct CTableColumns {
  QStringList columns;
  QStringList numeric;
};
CTableColumns LoadTableColumns(IConnection& connection, const QString& table);
// The groups of the current server and the entry to select (-1 for none).
struct CGroupChoice {
  QStringList groups;
  int selected = -1;
};
CGroupChoice LoadGroupChoice(IConnection& connection);

}  // namespace console
