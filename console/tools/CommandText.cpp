/*
 * Turns command-window data into plain text. ReadRowTable copies the first rows of a row page into
 * a CRowTable and counts the rest. FormatRowTable lays that table out as fixed-width lines.
 * SplitInputLines cuts an input into trimmed lines, and the echo and error helpers wrap their
 * texts in breaks. CCommandHistory keeps recent inputs with a 1-based cursor that Back and Forward
 * move. Every break built or split on here is CR LF (kLineBreak), never a lone LF.
 */
#include "console/tools/CommandText.h"

#include "console/shell/ConsoleRoutines.h"

#include <algorithm>

namespace console {
namespace {

const QString kLineBreak = QStringLiteral("\r\n");

// The text without leading and trailing blanks (U+0020 only).
QString TrimBlanks(const QString& text) {
  // Two indexes close in from both ends. For "  ab " begin stops at 2 and end at 4, giving "ab".
  // Tabs and other whitespace stay, unlike with QString::trimmed.
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text[begin] == u' ') ++begin;
  while (end > begin && text[end - 1] == u' ') --end;
  return text.mid(begin, end - begin);
}

}  // namespace

CRowTable ReadRowTable(IRowPage& page) {
  CRowTable table;
  // The field names are read once, and the same count drives every row, so each row holds one cell
  // per name.
  const int field_count = page.FieldCount();
  for (int index = 0; index < field_count; ++index) table.names << page.Field(index).Name();
  // The loop stops at the page's end or at kMaxShownRows rows, whichever comes first. The cursor
  // then sits on the first unshown row, if there is one.
  while (!page.EndOfRows() && static_cast<int>(table.rows.size()) < kMaxShownRows) {
    QStringList cells;
    for (int index = 0; index < field_count; ++index) {
      cells << FieldText(page.Field(index), kMaxCellLength);
    }
    table.rows.push_back(std::move(cells));
    page.MoveNext();
  }
  // This is tested before counting on, so a page of exactly kMaxShownRows rows leaves more_rows
  // false.
  table.more_rows = !page.EndOfRows();
  table.row_count = static_cast<qint64>(table.rows.size());
  // The unshown rows are stepped over, not read, to finish the count. A page of 120 rows keeps 50,
  // ends with row_count 120 and is left at its end.
  for (; !page.EndOfRows(); page.MoveNext()) ++table.row_count;
  return table;
}

QString FormatRowTable(const CRowTable& table) {
  std::vector<qsizetype> widths;
  // A column is as wide as its longest uncut cell or its name, whichever is longer. A missing cell
  // (row.value past the list) counts as empty. For the name "ID" with cells "7" and "1234" the
  // width is 4.
  for (int field = 0; field < table.names.size(); ++field) {
    qsizetype width = 0;
    for (const QStringList& row : table.rows) width = std::max(width, row.value(field).size());
    widths.push_back(std::max(width, table.names[field].size()));
  }
  QString text = kLineBreak;
  for (int field = 0; field < table.names.size(); ++field) {
    const QString& name = table.names[field];
    // The pad is the width minus the name's length. "ID" in a 4-wide column becomes "ID", the two
    // separating blanks and two pad blanks.
    text += name.left(kMaxCellLength) + QStringLiteral("  ") +
            QString(std::max<qsizetype>(0, widths[field] - name.size()), u' ');
  }
  text += kLineBreak;
  for (int field = 0; field < table.names.size(); ++field) {
    // The dashes span the column but never more than kMaxCellLength.
    text += QString(std::min<qsizetype>(kMaxCellLength, widths[field]), u'-') +
            QStringLiteral("  ");
  }
  text += kLineBreak;
  for (const QStringList& row : table.rows) {
    for (int field = 0; field < table.names.size(); ++field) {
      QString value = TrimBlanks(row.value(field));
      // One text line per record: a CR LF pair, and a lone CR or LF,
      // become one blank each.
      value.replace(kLineBreak, QStringLiteral(" ")).replace(u'\r', u' ').replace(u'\n', u' ');
      // A cell is padded back to its column's width after trimming. "  7 " in a 4-wide column
      // becomes "7", two blanks and three pad blanks.
      qsizetype pad = std::max<qsizetype>(0, widths[field] - value.size());
      const qsizetype name_length = table.names[field].size();
      if (value.size() + pad < name_length) pad = name_length - value.size();
      text += value + QStringLiteral("  ") + QString(pad, u' ');
    }
    text += kLineBreak;
  }
  return text;
}

QStringList SplitInputLines(const QString& input) {
  // A break is appended and the last piece dropped. So "a\r\nb" gives [a, b], "a\r\nb\r\n" gives
  // [a, b, ""], and an empty input gives one empty line.
  QStringList lines = (input + kLineBreak).split(kLineBreak);
  lines.removeLast();
  for (QString& line : lines) line = TrimBlanks(line);
  return lines;
}

QString EchoText(const QString& statement) {
  return kLineBreak + QStringLiteral("-> ") + ShownLines(statement) + kLineBreak;
}

QString ErrorLineText(const QString& description) {
  return kLineBreak + QStringLiteral("Error: ") + ShownLines(description);
}

// The layout is: a break, the heading, a blank line, the command, a blank line, the message and a
// final break.
QString ErrorBlockText(const QString& command, const QString& message) {
  return kLineBreak + QStringLiteral("ERROR EXECUTING COMMAND:") + kLineBreak + kLineBreak +
         ShownLines(command) + kLineBreak + kLineBreak + ShownLines(message) + kLineBreak;
}

void CCommandHistory::Add(const QString& input) {
  entries_ << input;
  // The position goes to the new entry, one past the previous ones. When a 51st entry pushes out
  // the oldest, the position stays 51 against 50 entries, and Back and Forward clamp it.
  position_ = static_cast<int>(entries_.size());
  if (entries_.size() > kHistorySize) entries_.removeFirst();
}

std::optional<QString> CCommandHistory::Back() {
  // Clamped at 1, so repeated Backs stay on the oldest entry. With [a, b, c] and position 3 just
  // after Add, Back gives b, then a, then a again. The position moves even on an empty history.
  position_ = std::max(1, position_ - 1);
  if (entries_.isEmpty()) return std::nullopt;
  return entries_.value(std::min<int>(position_, entries_.size()) - 1);
}

std::optional<QString> CCommandHistory::Forward() {
  // Clamped at the entry count, so Forward stops on the newest. From position 1 in [a, b, c] it
  // gives b, then c, then c. On an empty history the position becomes 0.
  position_ = std::min<int>(position_ + 1, entries_.size());
  if (entries_.isEmpty()) return std::nullopt;
  return entries_.value(std::max(position_, 1) - 1);
}

}  // namespace console
