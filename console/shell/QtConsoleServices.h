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
  QString GetOpenFileName(const QString& caption, const QString& filter) override;
  QString GetSaveFileName(const QString& caption, const QString& filter) override;
  // Opens help/<context id>.html beside the program in the desktop's browser.
  void ShowHelp(int context_id) override;
  bool StartProcess(const QString& program, const QStringList& arguments) override;

 private:
  QWidget* parent_;
};

}  // namespace console
