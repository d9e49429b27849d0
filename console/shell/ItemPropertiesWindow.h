#pragma once
// CItemPropertiesWindow (object name "frmDisplayItemInfo") shows the stored
// properties of one findex or one order as a read-only two-column table
// ("Property", "Value"): what it was built from, its options, its counts,
// the connection it was built with, its build time and its format version.
// Label and value are set as two cells, so a comma or a semicolon in an SQL
// text stays in its cell. The window only reads; its one command is Close.
//
// The window borrows the item for its lifetime. Every value but the name is
// asked of the engine as it is read; when one cannot be read, the rows read
// so far stay and a last row "Error" tells why (nothing is thrown). Window
// thread only.
#include "console/shell/ObjectModel.h"

#include <QDialog>
#include <memory>

class QTableWidget;

namespace console {

class CItemPropertiesWindow : public QDialog {
  Q_OBJECT

 public:
  // Shows `findex` (item type 1) or `order` (item type 2); with neither, the
  // table stays empty under the caption "Index Info".
  CItemPropertiesWindow(const std::shared_ptr<IIndex>& findex,
                        const std::shared_ptr<IOrder>& order, QWidget* parent = nullptr);

  QTableWidget* Grid() const { return grid_; }

 private:
  void ShowIndexInfo(IIndex& findex);
  void ShowOrderInfo(IOrder& order);
  void AddSourceRow(IBuiltItem& item);
  void AddRow(const QString& label, const QString& value);

  QTableWidget* grid_;
};

}  // namespace console
