#pragma once
// The console's services on real widgets: QMessageBox, QFileDialog, the
// help pages in the program's help folder and QProcess. The message boxes
// and file dialogs are modal and parented to the given window, which must
// outlive this object. Window thread only; nothing throws.
#include "console/shell/ConsoleServices.h"

class QWidget;

namespace console {

class CQtConsoleUi : public IConsoleUi {
 public:
  explicit CQtConsoleUi(QWidget* parent) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }

  MessageAnswer ShowMessage(const QString& text, MessageButtons buttons, MessageIcon icon,
                            const QString& title) override;
  QString GetOpenFileName(const QString& caption, const QString& filter,
                          const QString& file_name) override;
  QString GetSaveFileName(const QString& caption, const QString& filter,
                          const QString& file_name) override;
  // Opens the help window of the parent window at the topic (HelpWindow.h).
  void ShowHelp(int context_id) override;
  bool StartProcess(const QString& program, const QStringList& arguments) override;

 private:
  QWidget* parent_;
};

}  // namespace console
