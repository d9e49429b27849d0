/*
 * Pure helpers behind the create dialog: they check names, encode separators, derive a default
 * item name, build the CREATE FINDEX or CREATE ORDER text and read tables, columns and groups from
 * a connection. The builder checks in a fixed order (columns, key entries, then the item name,
 * table, each column and the key) and reports only the first failure. It answers either an empty
 * statement with an error or a statement with an empty error.
 */
#include "console/tools/CreateItemForm.h"

#include "console/shell/ConsoleRoutines.h"

namespace console {
namespace {

const QString kNoColumnFindex = QStringLiteral("You must select at least one column to index");
const QString kNoColumnOrder = QStringLiteral("You must select at least one column to order by");
const QString kNoKey = QStringLiteral(
    "This table does not have a unique numeric key. You must create a numeric key before you "
    "can index this table");

}  // namespace

// Blanks separate the statement's words, so each of these characters would split the name or end
// the statement. An empty name passes.
QString StatementNameError(const QString& what, const QString& name) {
  for (const QChar character : name) {
    if (character == u' ' || character == u';' || character == u'"' || character == u'\r' ||
        character == u'\n') {
      return QStringLiteral("The %1 \"%2\" cannot be used: it holds a blank, \";\", a double "
                            "quote or a line break")
          .arg(what, name);
    }
  }
  return {};
}

// Blanks are dropped, and ";", the double quote and "%" become "%" plus a three-digit decimal
// code: "a ;b%" gives "a%059b%037".
QString EncodeSeparators(const QString& typed) {
  QString encoded;
  for (const QChar character : typed) {
    if (character == u' ') continue;
    if (character == u';' || character == u'"' || character == u'%') {
      encoded += QStringLiteral("%%1").arg(character.unicode(), 3, 10, QLatin1Char('0'));
    } else {
      encoded += character;
    }
  }
  return encoded;
}

// "  " answers false, ",." answers true.
bool DefaultSeparatorsChoosable(const QString& typed) { return !typed.trimmed().isEmpty(); }

QString DefaultItemName(const QString& table, CreateItemKind kind) {
  // Only the part before the first dot is cut: "a.b.c" gives "b.c_odr" for an order.
  const int dot = table.indexOf(u'.');
  const QString name = dot < 0 ? table : table.mid(dot + 1);
  return name + (kind == CreateItemKind::Findex ? QStringLiteral("_idx") : QStringLiteral("_odr"));
}

CCreateItemResult BuildCreateItemStatement(const CCreateItemForm& form) {
  const bool findex = form.kind == CreateItemKind::Findex;
  // For example, columns Name and City, key S, a table t and a name n with score checked give
  // "CREATE FINDEX n ON t Name City KEY S SCORE " followed by " SAVE CONNECTION " when that option
  // is set.
  if (form.columns.isEmpty()) return {{}, findex ? kNoColumnFindex : kNoColumnOrder};
  if (form.key_entries.isEmpty()) return {{}, kNoKey};
  QString error = StatementNameError(findex ? QStringLiteral("findex name")
                                            : QStringLiteral("order name"),
                                     form.name);
  if (error.isEmpty()) error = StatementNameError(QStringLiteral("table"), form.table);
  for (const QString& column : form.columns) {
    if (error.isEmpty()) error = StatementNameError(QStringLiteral("column"), column);
  }
  if (error.isEmpty()) error = StatementNameError(QStringLiteral("key column"), form.key);
  if (!error.isEmpty()) return {{}, error};

  QString statement = (findex ? QStringLiteral("CREATE FINDEX ") : QStringLiteral("CREATE ORDER ")) +
                      form.name + QStringLiteral(" ON ") + form.table;
  for (const QString& column : form.columns) statement += u' ' + column;
  statement += QStringLiteral(" KEY ") + form.key;
  if (findex) {
    if (form.score) statement += QStringLiteral(" SCORE ");
    if (form.phrases) statement += QStringLiteral(" PHRASES ");
    if (form.stemming) statement += QStringLiteral(" STEMMING ");
    const QString separators = EncodeSeparators(form.separators);
    // Blanks-only separators encode to nothing, so neither SEPARATORS nor NO DEFAULTS is written.
    if (!separators.isEmpty()) {
      statement += QStringLiteral(" SEPARATORS ") + separators;
      if (!form.add_default_separators) statement += QStringLiteral(" NO DEFAULTS");
    }
  }
  if (form.save_connection) statement += QStringLiteral(" SAVE CONNECTION ");
  return {statement, {}};
}

QStringList LoadTableNames(IConnection& connection) {
  const auto tables = connection.Tables();
  QStringList names;
  // The collection counts from 1 up to Count inclusive.
  for (int position = 1; position <= tables->Count(); ++position) {
    names << tables->Item(position)->TableName();
  }
  return names;
}

CTableColumns LoadTableColumns(IConnection& connection, const QString& table) {
  // Looks the table up by its name, as listed by LoadTableNames.
  const auto columns = connection.Tables()->Item(table)->Columns();
  CTableColumns result;
  for (int position = 1; position <= columns->Count(); ++position) {
    const auto column = columns->Item(position);
    result.columns << column->ColumnName();
    if (column->IsNumeric()) result.numeric << column->ColumnName();
  }
  return result;
}

CGroupChoice LoadGroupChoice(IConnection& connection) {
  const auto groups = connection.Groups();
  CGroupChoice choice;
  for (const auto& entry : ItemsByName(*groups, [](IGroup& g) { return g.GroupName(); })) {
    choice.groups << entry.first;
  }
  const QString current = connection.GroupName();
  // A connection with an empty group name selects PUBLIC.
  choice.selected =
      SelectListEntry(choice.groups, current.isEmpty() ? QStringLiteral("PUBLIC") : current);
  return choice;
}

}  // namespace console
