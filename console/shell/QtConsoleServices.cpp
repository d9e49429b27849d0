/*
 * Puts the console's user-interface interface onto real Qt widgets: message boxes, file dialogs,
 * the help window and detached processes. Every dialog is modal against parent_, which SetParent
 * can replace after construction; the program's start-up builds this object with no parent and
 * sets the main window once it exists, so dialogs opened before then have no owner window.
 * ShowMessage turns the console's icon and button enums into Qt's, runs the box, and turns Qt's
 * answer back into the console's enum.
 */
#include "console/shell/QtConsoleServices.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/HelpWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>

namespace console {

MessageAnswer CQtConsoleUi::ShowMessage(const QString& text, MessageButtons buttons,
                                        MessageIcon icon, const QString& title) {
  QMessageBox box(parent_);
  box.setWindowTitle(title);
  // Every box of the console passes the sink of shown lines here.
  box.setText(ShownLines(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
  switch (icon) {
    case MessageIcon::None:
      box.setIcon(QMessageBox::NoIcon);
      break;
    case MessageIcon::Critical:
      box.setIcon(QMessageBox::Critical);
      break;
    case MessageIcon::Exclamation:
      box.setIcon(QMessageBox::Warning);
      break;
    case MessageIcon::Information:
      box.setIcon(QMessageBox::Information);
      break;
    case MessageIcon::Question:
      box.setIcon(QMessageBox::Question);
      break;
  }
  switch (buttons) {
    case MessageButtons::Ok:
      box.setStandardButtons(QMessageBox::Ok);
      break;
    case MessageButtons::YesNo:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
      break;
    case MessageButtons::YesNoCancel:
      box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
      break;
    case MessageButtons::RetryCancel:
      box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
      break;
    case MessageButtons::OkCancel:
      box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
      break;
  }
  // exec blocks until the box is closed and returns the standard button that closed it.
  switch (box.exec()) {
    case QMessageBox::Ok:
      return MessageAnswer::Ok;
    case QMessageBox::Yes:
      return MessageAnswer::Yes;
    case QMessageBox::No:
      return MessageAnswer::No;
    case QMessageBox::Cancel:
      return MessageAnswer::Cancel;
    case QMessageBox::Retry:
      return MessageAnswer::Retry;
    default:
      // Any result not matched above falls back here. An Ok-only box gives Ok and every other set
      // gives Cancel. For example, a YesNo box closed without a button reports Cancel, a value
      // that set never offered.
      return buttons == MessageButtons::Ok ? MessageAnswer::Ok : MessageAnswer::Cancel;
  }
}

QString CQtConsoleUi::GetOpenFileName(const QString& caption, const QString& filter,
                                      const QString& file_name) {
  // QFileDialog returns an empty string when the user cancels, and callers treat that as "no
  // file". file_name is where the dialog starts.
  return QFileDialog::getOpenFileName(parent_, caption, file_name, filter);
}

QString CQtConsoleUi::GetSaveFileName(const QString& caption, const QString& filter,
                                      const QString& file_name) {
  return QFileDialog::getSaveFileName(parent_, caption, file_name, filter);
}

void CQtConsoleUi::ShowHelp(int context_id) { ShowHelpTopic(parent_, context_id); }

bool CQtConsoleUi::StartProcess(const QString& program, const QStringList& arguments) {
  // The child is not waited on and is not tied to this process. The result says only whether it
  // could be started.
  return QProcess::startDetached(program, arguments);
}

}  // namespace console
