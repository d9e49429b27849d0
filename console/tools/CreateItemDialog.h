#pragma once
// CCreateItemDialog is the modal "Create New Text Index" (findex) or
// "Create Order" dialog: it lists the tables of the connected database,
// their columns and numeric key columns and the current server's groups,
// and on OK leaves one CREATE FINDEX or CREATE ORDER statement in the
// console context for the main window to run. It runs nothing itself.
//
// Load() first makes sure the connection works (offering the data source
// dialog through the factory) and sets dialog_result to kDialogCancelled
// when none results. The group list shows the current group and is
// disabled: the statement carries no group, so the item is created in the
// connection's current group. Wrong input shows its box and keeps the
// dialog open. It borrows the context, the factory and the user interface,
// which must outlive it. Window thread only; handlers end in the error trap.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"
#include "console/tools/CreateItemForm.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QListWidget;

namespace console {

// The load step that the create dialogs share: clears the statement and the
// dialog result, and makes sure the connection works, offering the data
// source dialog; false (with dialog_result kDialogCancelled) when no
// working connection results. Failures go to the error trap.
bool StartCreateDialog(CConsoleContext& context, IDialogFactory& dialogs, IConsoleUi& ui);

class CCreateItemDialog : public QDialog, public IConsoleDialog {
  Q_OBJECT

 public:
  CCreateItemDialog(CreateItemKind kind, CConsoleContext& context, IDialogFactory& dialogs,
                    IConsoleUi& ui, QWidget* parent = nullptr);

  void Load() override;
  void ShowModal() override;

  // The dialog's fields as they stand.
  CCreateItemForm Form() const;
  // OK: builds the statement, or shows why not.
  void Accept();

 private:
  void FillTables();
  void FillColumns(const QString& table_name);
  void FillGroups();
  void TableChosen();
  void SeparatorsChanged();

  CreateItemKind kind_;
  CConsoleContext& context_;
  IDialogFactory& dialogs_;
  IConsoleUi& ui_;
  QComboBox* table_name_;
  QComboBox* key_;
  QComboBox* groups_;
  QLineEdit* item_name_;
  QListWidget* columns_;
  QCheckBox* save_connection_;
  // Findex only (null for an order).
  QLineEdit* separators_ = nullptr;
  QCheckBox* add_default_separators_ = nullptr;
  QCheckBox* support_weight_ = nullptr;
  QCheckBox* support_phrases_ = nullptr;
  QCheckBox* use_stemming_ = nullptr;
};

}  // namespace console
