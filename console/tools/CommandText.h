#pragma once
// The command window's texts without its widgets: a page of result rows
// read into memory (CRowTable) and written as a plain text table, the
// cutting of an input into statement lines, the echo and error texts (with
// password values masked) and the history of the last inputs.
//
// FormatRowTable is pure. ReadRowTable reads forward through a row page and
// throws what the object model throws. CCommandHistory owns its entries;
// window thread only.
#include "console/shell/ObjectModel.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace console {

// At most this many rows are shown, each cell cut to this many characters.
inline constexpr int kMaxShownRows = 50;
inline constexpr int kMaxCellLength = 50;
inline constexpr int kHistorySize = 50;

// The field names and the cell texts of the first rows of a page.
struct CRowTable {
  QStringList names;
  std::vector<QStringList> rows;  // at most kMaxShownRows, each a cell per name
  bool more_rows = false;         // a row beyond the shown ones exists
  qint64 row_count = 0;           // the page's rows, shown or not
};

// Reads the field names and up to kMaxShownRows rows (cells as FieldText
// gives them, cut to kMaxCellLength), whether a further row follows, and
// counts the rows to the page's end.
CRowTable ReadRowTable(IRowPage& page);

// The table as appended to the output: a line break, the header line, the
// rule line and one line per row, each ended by CR LF. Every column is as
// wide as the longest of its name and its cells, left-aligned and followed
// by two blanks; a cell's outer blanks go and its CR LF pairs, lone CRs and
// lone LFs become blanks, so that each record is one line.
QString FormatRowTable(const CRowTable& table);

// The statement lines of an input: split at CR LF pairs, each stripped of
// outer blanks; empty lines stay.
QStringList SplitInputLines(const QString& input);

// The echo of one statement and the texts of its outcomes, passwords masked.
QString EchoText(const QString& statement);
QString ErrorLineText(const QString& description);
QString ErrorBlockText(const QString& command, const QString& message);

// The last kHistorySize inputs, oldest first, and the position that Back
// and Forward move (1-based; 0 before the first input).
class CCommandHistory {
 public:
  void Add(const QString& input);
  // The entry at the new position; nothing when the history is empty.
  std::optional<QString> Back();
  std::optional<QString> Forward();
  const QStringList& Entries() const { return entries_; }
  int Position() const { return position_; }

 private:
  QStringList entries_;
  int position_ = 0;
};

}  // namespace console
