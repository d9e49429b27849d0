#pragma once
// The console's shared text routines: the order of listed items, column
// lists and proper case for the status bar and the list, the statement
// templates of the update, rebuild and quick-search commands, the display
// text of a result field, the build-time and run-time texts of the list,
// the creator mark of a task, and the masking of passwords in texts the
// console shows.
// Pure functions on values; the templates throw CConsoleError for a name
// that would cut or add statements, FieldText never throws.
#include "console/shell/ObjectModel.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace console {

// A failure the console finds itself, with its text for the error trap.
class CConsoleError : public std::runtime_error {
 public:
  explicit CConsoleError(const QString& description)
      : std::runtime_error(description.toStdString()), description_(description) {}
  const QString& Description() const { return description_; }

 private:
  QString description_;
};

// Whether name `left` comes before `right` in a list, as a person reads
// them: letters compared ignoring their case and, first, their accents (an
// accented letter sorts beside its base letter, "Äpfel2" before "Zebra10"
// and after "Apfel2"), a run of digits by its value ("ARTICLES_2" before
// "ARTICLES_10"). The same in every locale.
bool NameLess(const QString& left, const QString& right);

// The items of a collection (Count, and Item from position 1) with their
// names (name_of of each item), ordered by NameLess; equal names keep the
// collection's order. Failures of the collection pass on.
template <class Collection, class NameOf>
auto ItemsByName(Collection& collection, NameOf name_of) {
  using Item = decltype(collection.Item(1));
  std::vector<std::pair<QString, Item>> items;
  for (int position = 1; position <= collection.Count(); ++position) {
    Item item = collection.Item(position);
    QString name = name_of(*item);
    items.emplace_back(std::move(name), std::move(item));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& left, const auto& right) {
    return NameLess(left.first, right.first);
  });
  return items;
}

// "TITLE#1,BODY#2," gives "TITLE, BODY": the column names of a stored list.
QString FormatColumnList(const QString& columns);
// "local host" gives "Local Host"; runs of blanks and empty comma pieces go.
QString ProperCase(const QString& text);
// The entry to select for `text` (compared in upper case): its index, else
// 0 when there are entries, else -1.
int SelectListEntry(const QStringList& entries, const QString& text);

// Statement templates. A name holding ";", CR, LF, a double quote or a
// blank is refused with CConsoleError.
QString UpdateIndexStatement(const QString& name);
QString RebuildIndexStatement(const QString& name);
QString UpdateOrderStatement(const QString& name);
QString RebuildOrderStatement(const QString& name);
// "SELECT * FROM source WHERE [index=phrase]", each placeholder filled once
// (a "%2" inside source stays as it is). The caller quotes the phrase.
QString QuickSearchStatement(const QString& source, const QString& index, const QString& phrase);

// Field type codes of long values.
inline constexpr int kFieldLongText = 201;
inline constexpr int kFieldLongWideText = 203;
inline constexpr int kFieldLongBinary = 205;

// The text shown for one field: at most max_length characters (0: no
// limit); "[Null]" for a null value or any failure to read it.
QString FieldText(IField& field, qint64 max_length);

// A stored build time ("Y-M-D H:M:S") in the system locale's short date and
// time format; empty when it cannot be read as a date.
QString BuildTimeText(const QString& stored);
// A task's run time in the system locale's short format; "Never" for a
// last run before 2000-01-01 00:00:00 (or none).
QString RunTimeText(const QDateTime& time);
QString LastRunTimeText(const QDateTime& time);

// The parts of a task's creator mark "source;type;item"; a missing part
// reads "Unknown" (a mark without ";" has no source either), and a source
// other than "Norvex" (exact case) makes type and item "Unknown".
struct CTaskCreator {
  QString source;
  QString task_type;
  QString item_name;
};
CTaskCreator SplitTaskCreator(const QString& creator);
inline const QString kConsoleTaskSource = QStringLiteral("Norvex");

// Passwords masked by the reader that knows the text's form, every other
// character kept: a script of either kind (MaskScriptText,
// tools/VbScript.h), build statements and any other line shown (ShownLine,
// core/connection/ShownLine.h), a connection string or a display name
// (MaskConnectionString, core/connection/ConnectionRules.h).
QString MaskScript(const QString& script);
QString ShownLines(const QString& text);
QString MaskConnection(const QString& connection);
// The script a person edited from MaskScript(original), with every mask
// left in it given back the value it hid in original (in order; a mask
// copied or removed is given back only when all hidden values are one). A
// mask that cannot be told stays as it is; a value typed anew is kept.
QString RestorePasswords(const QString& edited, const QString& original);

}  // namespace console
