#pragma once
// The console's small selection dialogs, each modal and filled afresh on
// Load():
//  - CServerDialog ("Select Server") makes a registered server current, or
//    registers a new one (host and display name) and makes it current at
//    once; Enter in the list takes the listed server and ignores the host
//    boxes.
//  - CGroupDialog ("Select Group") makes a group of the current server the
//    connection's group (dialog_result kDialogGroupChosen), or creates a
//    new group and leaves the current one (also kDialogGroupChosen);
//    Cancel gives kDialogCancelled.
//  - CDirectoryDialog ("Chose Directory") edits the context's path: a tree
//    of this machine's folders from "/" and its mounted volumes; OK hands
//    the folder back ending in one "/". For a remote server the folder is
//    shown read-only with a note (lblRemote) that the server's data folder
//    is set on the server's machine, which refuses it from a client; OK
//    then changes nothing (dialog_result kDialogCancelled).
// A failing OK shows the error trap's box (or its own refusal) and keeps
// the dialog open. They borrow the context and the user interface, which
// must outlive them. Window thread only.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"

#include <QDialog>

class QComboBox;
class QFileSystemModel;
class QLabel;
class QLineEdit;
class QTreeView;

namespace console {

class CServerDialog : public QDialog, public IConsoleDialog {
  Q_OBJECT

 public:
  CServerDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent = nullptr);
  void Load() override;
  void ShowModal() override;
  void Accept();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void UseListedServer();

  CConsoleContext& context_;
  IConsoleUi& ui_;
  QComboBox* servers_;
  QLineEdit* host_;
  QLineEdit* display_name_;
};

class CGroupDialog : public QDialog, public IConsoleDialog {
  Q_OBJECT

 public:
  CGroupDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent = nullptr);
  void Load() override;
  void ShowModal() override;
  void Accept();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CConsoleContext& context_;
  IConsoleUi& ui_;
  QComboBox* groups_;
  QLineEdit* new_group_;
};

class CDirectoryDialog : public QDialog, public IConsoleDialog {
  Q_OBJECT

 public:
  CDirectoryDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent = nullptr);
  void Load() override;
  void ShowModal() override;
  void Accept();
  // The drive list moved to the volume at root.
  void DriveChanged(const QString& root);

 private:
  QString TreePath() const;
  bool SetTreePath(const QString& path);
  void FolderChanged();

  CConsoleContext& context_;
  IConsoleUi& ui_;
  QFileSystemModel* model_;
  QTreeView* tree_;
  QLineEdit* folder_;
  QComboBox* drives_;
  QLabel* remote_note_;
  bool remote_ = false;
  QString last_drive_;  // the volume and folder last shown without error
  QString last_path_;
};

}  // namespace console
