#pragma once
// The options dialog: the engine's trace level (tab "Trace", with the trace
// folder) and the four client ports (tab "Client Ports") of the machine of
// the connection's current server, through its system object. It opens on
// "Client Ports"; OK saves only the page that is shown. A port must be
// empty or a whole number from 1 to 65535 once blanks around it are
// removed, else a box says so and the dialog stays open, as it does after a
// failed write. When the current server is remote, every setting is shown
// read-only (the ports and the trace level) with a note (lblRemote, below
// both pages) that they are set on the server's machine, which refuses
// them from a client, and OK writes nothing. Window thread only; handlers
// run under the error trap.
#include "console/shell/ConsoleContext.h"

#include <QDialog>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace console {

class COptionsDialog : public QDialog {
  Q_OBJECT
 public:
  COptionsDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent);
  void Load();
  void Confirm();

  QTabWidget* tabTabSet;
  QComboBox* cboLevel;
  QLabel* lblPath;
  QLineEdit* txtPortSystem;
  QLineEdit* txtPortSearch;
  QLineEdit* txtPortCommands;
  QLineEdit* txtPortFlex;
  QLabel* lblRemote;
  QPushButton* cmdCancel;
  QPushButton* cmdOk;

 private:
  CConsoleContext& context_;
  IConsoleUi& ui_;
  bool remote_ = false;
};

// A port text is acceptable: empty or 1 to 65535, after trimming blanks.
bool IsPortText(const QString& text);

}  // namespace console
