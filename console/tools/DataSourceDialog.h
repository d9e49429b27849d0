#pragma once
// CDataSourceDialog is the modal "Select Data Source" dialog: it chooses the
// database of the console's shared connection, an ODBC data source name of
// the system or of the user (with user name and password), an existing or
// new database file, or the default data store, and writes the choice into
// the connection on OK. It never tests the connection: callers do.
//
// Cancel sets dialog_result to kDialogCancelled; OK and the close box
// leave it at kDialogAccepted. Enter in the list, the user, password and
// existing-file boxes acts as OK. For a remote server the file paths are
// typed (the file dialogs would browse this machine). It borrows the
// context and the user interface, which must outlive it. Window thread
// only; handlers end in the error trap.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"
#include "console/tools/DataSourceForm.h"

#include <QDialog>

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace console {

class CDataSourceDialog : public QDialog, public IConsoleDialog {
  Q_OBJECT

 public:
  CDataSourceDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent = nullptr);

  void Load() override;
  void ShowModal() override;

  CDataSourceForm Form() const;
  bool DsnMode() const { return dsn_mode_; }
  void Accept();
  void CreateDatabase();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void FillDSNList();
  void ShowDSNMode();
  void ShowAccessMode();
  void ShowDriver();
  void Browse(QLineEdit* box);

  CConsoleContext& context_;
  IConsoleUi& ui_;
  bool dsn_mode_ = true;
  QComboBox* dsn_list_;
  QLabel* driver_;
  QLineEdit* uid_;
  QLineEdit* pwd_;
  QRadioButton* system_;
  QRadioButton* local_;
  QPushButton* access_;
  QGroupBox* access_frame_;
  QLineEdit* existing_;
  QLineEdit* new_file_;
  QPushButton* browse_existing_;
  QPushButton* browse_new_;
};

}  // namespace console
