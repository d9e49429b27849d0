/*
 * Fills a read-only two-column table with the properties of one findex or one order, then sizes
 * the dialog to fit the rows. The constructor lays out the grid, the Close button and the status
 * bar, then calls ShowIndexInfo or ShowOrderInfo. Both add their rows through AddRow and share
 * AddSourceRow for the source row. When both items are given, the findex is shown. Once the rows
 * are in, the labels, the widest value and the row count decide the window's size.
 */
#include "console/shell/ItemPropertiesWindow.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace console {
namespace {

// Twips to pixels at the usual 96 dots per inch.
int Px(int twips) { return twips * 96 / 1440; }

// The room a cell's text needs beside its own width: the cell's margins
// and the grid lines.
constexpr int kCellPadding = 16;

QString BoolText(bool value) { return value ? QStringLiteral("True") : QStringLiteral("False"); }

}  // namespace

CItemPropertiesWindow::CItemPropertiesWindow(const std::shared_ptr<IIndex>& findex,
                                             const std::shared_ptr<IOrder>& order,
                                             QWidget* parent)
    : QDialog(parent), grid_(new QTableWidget(0, 2, this)) {
  setObjectName(QStringLiteral("frmDisplayItemInfo"));
  setWindowTitle(QStringLiteral("Index Info"));

  grid_->setObjectName(QStringLiteral("grdInfo"));
  grid_->setHorizontalHeaderLabels({QStringLiteral("Property"), QStringLiteral("Value")});
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->verticalHeader()->hide();
  // This row height is also the per-row height used below to work out rows_height.
  grid_->verticalHeader()->setDefaultSectionSize(grid_->fontMetrics().height() + 6);
  grid_->setWordWrap(false);
  grid_->setColumnWidth(0, Px(1800));
  grid_->horizontalHeader()->setStretchLastSection(true);

  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("cmdClose"));
  // 855 twips make 57 + 16 = 73 pixels wide; 255 twips make 17 + 8 = 25 pixels high.
  close->setFixedSize(Px(855) + 16, Px(255) + 8);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);

  auto* status = new QStatusBar(this);
  status->setObjectName(QStringLiteral("StatusBar1"));
  status->setSizeGripEnabled(true);

  // The grid fills the window as it grows; Close stays centred at the bottom.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(Px(120), Px(120), Px(120), 0);
  layout->addWidget(grid_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(close);
  buttons->addStretch();
  layout->addLayout(buttons);
  layout->addWidget(status);

  // The caption becomes "Order Info" only when the order is actually shown, that is, when no
  // findex was given.
  if (order && !findex) setWindowTitle(QStringLiteral("Order Info"));
  // Each engine call can throw; the first failure ends the listing at that point.
  try {
    if (findex) {
      ShowIndexInfo(*findex);
    } else if (order) {
      ShowOrderInfo(*order);
    }
  } catch (...) {
    // The rows read so far stay; the last one says why the rest is missing.
    AddRow(QStringLiteral("Error"), ErrorDescription(std::current_exception()));
  }
  // Replaces the 120-pixel starting width with the width the labels need, the "Error" label
  // included.
  grid_->resizeColumnToContents(0);
  // Tall enough for every row of a findex, up to a usual screen's height;
  // wide enough for the longest value, up to a usual screen's width (a
  // longer value shows whole in its tooltip).
  const int rows_height = grid_->verticalHeader()->defaultSectionSize() * grid_->rowCount() +
                          grid_->horizontalHeader()->sizeHint().height() + 4;
  // Every row has a cell in column 1, because AddRow always sets both cells.
  int values_width = 0;
  for (int row = 0; row < grid_->rowCount(); ++row) {
    values_width =
        std::max(values_width, grid_->fontMetrics().horizontalAdvance(grid_->item(row, 1)->text()));
  }
  const int frame = Px(120) * 2 + grid_->frameWidth() * 2 +
                    grid_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + kCellPadding;
  // The width runs from Px(3975)*3/2 = 397 to 900 pixels, and the height from Px(4875) = 325 to
  // 700. For example, 16 rows of 20 pixels plus a 24-pixel header and 4 give 348; adding Px(1200)
  // = 80 gives a height of 428.
  resize(std::clamp(grid_->columnWidth(0) + values_width + frame, Px(3975) * 3 / 2, 900),
         std::min(std::max(Px(4875), rows_height + Px(1200)), 700));
}

// Rows are appended in call order, so the rows appear in the order the Show methods add them.
void CItemPropertiesWindow::AddRow(const QString& label, const QString& value) {
  const int row = grid_->rowCount();
  grid_->insertRow(row);
  grid_->setItem(row, 0, new QTableWidgetItem(label));
  auto* cell = new QTableWidgetItem(value);
  // The tooltip holds the whole value for a value that is cut off by the column or the window's
  // width limit.
  cell->setToolTip(value);
  grid_->setItem(row, 1, cell);
}

// What the item was built from: its SELECT as stored, or its table.
void CItemPropertiesWindow::AddSourceRow(IBuiltItem& item) {
  // The second row of both item kinds: the stored SELECT for an item built from SQL, otherwise its
  // table name.
  if (item.UsesSQLAsTable()) {
    AddRow(QStringLiteral("SQL"), item.SelectSQL());
  } else {
    AddRow(QStringLiteral("Table Name"), ProperCase(item.TableName()));
  }
}

void CItemPropertiesWindow::ShowIndexInfo(IIndex& findex) {
  AddRow(QStringLiteral("Index Name"), ProperCase(findex.IndexName()));
  AddSourceRow(findex);
  AddRow(QStringLiteral("Indexed Columns"), ProperCase(FormatColumnList(findex.IndexColumns())));
  AddRow(QStringLiteral("Key Column"), ProperCase(findex.KeyColumn()));
  AddRow(QStringLiteral("Supports Score"), BoolText(findex.SupportsScore()));
  AddRow(QStringLiteral("Supports Phrases"), BoolText(findex.SupportsPhrases()));
  AddRow(QStringLiteral("Uses Stemming"), BoolText(findex.UsesStemming()));
  // Separators are shown exactly as stored, without ProperCase, unlike the name rows.
  AddRow(QStringLiteral("Separators"), findex.Separators());
  AddRow(QStringLiteral("Format"), ProperCase(findex.IndexTypeName()));
  AddRow(QStringLiteral("Key Count"), QString::number(findex.KeyCount()));
  AddRow(QStringLiteral("Word Count"), QString::number(findex.WordCount()));
  AddRow(QStringLiteral("Distinct Words"), QString::number(findex.DistinctWordCount()));
  AddRow(QStringLiteral("Fracmentation Level"), QString::number(findex.FracmentationLevel()));
  AddRow(QStringLiteral("DB Connection"), findex.ConnectionDisplayName());
  AddRow(QStringLiteral("Build Time"), BuildTimeText(findex.BuildTime()));
  AddRow(QStringLiteral("Version"), findex.Version());
}

void CItemPropertiesWindow::ShowOrderInfo(IOrder& order) {
  AddRow(QStringLiteral("Order Name"), ProperCase(order.OrderName()));
  AddSourceRow(order);
  AddRow(QStringLiteral("Ordered Columns"), ProperCase(order.OrderColumns()));
  AddRow(QStringLiteral("Key Column"), ProperCase(order.KeyColumn()));
  AddRow(QStringLiteral("Format"), ProperCase(order.OrderTypeName()));
  AddRow(QStringLiteral("DB Connection"), order.ConnectionDisplayName());
  AddRow(QStringLiteral("Build Time"), BuildTimeText(order.BuildTime()));
  AddRow(QStringLiteral("Version"), order.Version());
}

}  // namespace console
