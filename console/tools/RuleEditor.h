#pragma once
// The rule-file editor: the sound rules ("sound.txt"), character
// translations ("lang.txt") or stop words ("stops.txt") of the connection's
// current group, read and written through the system object that follows
// the current server. A group without sound rules or stop words is offered
// the product's default file of the local machine. Saving writes the text
// to a check file beside the group's file, has the engine check it (sound
// rules and translations) and only then replaces the group's file, so a
// failed check leaves the rules in force as they were. An empty text
// deletes the file. Unsaved changes are asked about before they are lost;
// "Change Group" switches groups through the group dialog.
// Window thread only; every handler runs under the console's error trap.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace console {

class CEditRulesDialog : public QDialog {
  Q_OBJECT
 public:
  // Requires: rule_file is "sound.txt", "lang.txt" or "stops.txt"; the
  // others outlive the dialog.
  CEditRulesDialog(CConsoleContext& context, IConsoleUi& ui, IDialogFactory& dialogs,
                   const QString& rule_file, QWidget* parent);
  // The load step: caption, group and text.
  void Load();
  bool Dirty() const { return dirty_; }

  QLabel* lblGroup;
  QPlainTextEdit* txtRules;
  QPushButton* cmdSelectGroup;
  QPushButton* cmdHelp;
  QPushButton* cmdCancel;
  QPushButton* cmdSave;

  void LoadRuleText();
  bool SaveRuleText();
  void ChangeGroup();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  bool MayClose();
  QString GroupFile();

  CConsoleContext& context_;
  IConsoleUi& ui_;
  IDialogFactory& dialogs_;
  QString rule_file_;
  bool dirty_ = false;
  bool loading_ = false;
};

}  // namespace console
