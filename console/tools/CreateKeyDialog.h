#pragma once
// CCreateKeyDialog is the modal "Create Unique Key" dialog: it lists the
// tables of the connected database and the columns of the chosen one, lets
// the user number the columns to order by (a click or Space toggles a
// column's number; arrow keys only move), and on OK leaves a CREATE KEY
// statement, optionally followed by a CREATE INDEX on the new key, in the
// console context for the main window to run.
//
// The column list has two columns, the order number and the column's
// name, so that the numbers stay beside their columns. Load() behaves as
// the other create dialogs' (StartCreateDialog). It borrows the context,
// the factory and the user interface, which must outlive it. Window
// thread only; handlers end in the error trap.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"
#include "console/tools/CreateKeyForm.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTreeWidget;

namespace console {

class CCreateKeyDialog : public QDialog, public IConsoleDialog {
  Q_OBJECT

 public:
  CCreateKeyDialog(CConsoleContext& context, IDialogFactory& dialogs, IConsoleUi& ui,
                   QWidget* parent = nullptr);

  void Load() override;
  void ShowModal() override;
  CCreateKeyForm Form() const;
  void Accept();
  void ToggleColumn(int row);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void TableChosen();
  void ShowNumbers();

  CConsoleContext& context_;
  IDialogFactory& dialogs_;
  IConsoleUi& ui_;
  CKeyColumnNumbers numbers_;
  QComboBox* table_name_;
  QLineEdit* new_table_;
  QLineEdit* key_name_;
  QComboBox* database_;
  QCheckBox* create_index_;
  QTreeWidget* columns_;
};

}  // namespace console
