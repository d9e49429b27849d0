/*
 * Builds the three selection dialogs as Qt widgets and applies the user's choice to the connection
 * and context they borrow. Each dialog is built once in its constructor, filled by Load(), and
 * shown by ShowModal(), which centres it on its owner and runs exec(). A dialog closes through
 * hide() only when its choice succeeds, which ends exec(). Every step that touches the connection
 * runs inside Trap, and its bool result decides whether the dialog closes, so a failure leaves the
 * user's input in place. The server and group lists catch Enter through an event filter, and the
 * directory dialog keeps the last volume and folder it showed without error so that a failed drive
 * change can go back to them.
 */
#include "console/tools/SelectionDialogs.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/tools/DialogParts.h"
#include "console/tools/CreateItemForm.h"
#include "console/tools/SelectionForms.h"

#include <QComboBox>
#include <QDir>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStorageInfo>
#include <QTreeView>
#include <QVBoxLayout>

namespace console {
namespace {

// Cancel and Ok in a row at the right; neither is a default button.
QHBoxLayout* ButtonRow(QDialog* dialog, QPushButton** cancel, QPushButton** ok) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  *cancel = Named(new QPushButton("Cancel", dialog), "cmdCancel");
  *ok = Named(new QPushButton("Ok", dialog), "cmdOk");
  for (QPushButton* button : {*cancel, *ok}) {
    // A QPushButton in a QDialog with autoDefault set becomes the default while it has focus, and
    // Enter would then click it. Turning it off leaves Enter to the event filters and the line
    // edits.
    button->setAutoDefault(false);
    row->addWidget(button);
  }
  return row;
}

// A fixed-size dialog frame with only a title and a close button, used by the server and group
// dialogs. The directory dialog uses a plain resizable Qt::Window instead.
const Qt::WindowFlags kToolDialog = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint |
                                    Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

}  // namespace

CServerDialog::CServerDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent)
    : QDialog(parent, kToolDialog), context_(context), ui_(ui) {
  setObjectName("frmSelectServer");
  setWindowTitle("Select Server");
  auto* main = Named(new QGroupBox("Select Server", this), "fraMainFrame");
  servers_ = Named(new QComboBox(main), "cboServer");
  (new QVBoxLayout(main))->addWidget(servers_);
  auto* add = Named(new QGroupBox("...OR Add New Server", this), "fraAddServer");
  auto* grid = new QGridLayout(add);
  host_ = Named(new QLineEdit(add), "txtHostName");
  display_name_ = Named(new QLineEdit(add), "txtDisplayName");
  grid->addWidget(Named(new QLabel("Host/IP Address:", add), "lblHostNameDesc"), 0, 0);
  grid->addWidget(host_, 0, 1);
  grid->addWidget(Named(new QLabel("Display Name:", add), "lblDisplayNameDesc"), 1, 0);
  grid->addWidget(display_name_, 1, 1);
  QPushButton *cancel, *ok;
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(main);
  layout->addWidget(add);
  layout->addLayout(ButtonRow(this, &cancel, &ok));
  // With SetFixedSize the layout pins the dialog to its size hint, so the user cannot resize it
  // and it grows to fit its two group boxes.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Tab goes Cancel, Ok, server list, host, display name. Cancel also takes the first focus at the
  // end of the constructor.
  setTabOrder(cancel, ok);
  setTabOrder(ok, servers_);
  setTabOrder(servers_, host_);
  setTabOrder(host_, display_name_);
  // Enter in the server list goes to eventFilter, which takes the listed server directly.
  servers_->installEventFilter(this);
  // Each edit of the host overwrites the display name, including any name typed earlier, so the
  // user must adjust the name after typing the host.
  connect(host_, &QLineEdit::textChanged, display_name_, &QLineEdit::setText);
  connect(ok, &QPushButton::clicked, this, [this] { Accept(); });
  // Cancel only hides the dialog, so exec() returns without the connection changing.
  connect(cancel, &QPushButton::clicked, this, [this] { hide(); });
  cancel->setFocus();
}

// Puts every registered server's alias in the list and selects the alias of the current server. A
// failure in any call is reported by Trap.
void CServerDialog::Load() {
  Trap(ui_, [this] {
    IConnection& connection = context_.Connection();
    const auto servers = connection.Servers();
    QStringList aliases;
    // The server collection is indexed from 1 to Count() inclusive, not from 0.
    for (int position = 1; position <= servers->Count(); ++position) {
      aliases << servers->Item(position)->Alias();
    }
    FillChoice(*servers_, aliases, connection.Server()->Alias());
  });
}

void CServerDialog::ShowModal() {
  CentreOnOwner(*this);
  exec();
}

// An empty host after trimming means the user chose from the list, so the display name box is
// ignored. With a host, the alias is checked first, so a refused alias shows its box without
// touching the connection.
void CServerDialog::Accept() {
  const QString host = host_->text().trimmed();
  if (host.isEmpty()) {
    UseListedServer();
    return;
  }
  const QString alias = display_name_->text().trimmed();
  const QString refusal = ServerAliasError(alias);
  if (!refusal.isEmpty()) {
    ui_.ShowMessage(refusal, MessageButtons::Ok, MessageIcon::Critical, kMessageTitle);
    return;
  }
  const bool done = Trap(ui_, [&] {
    IConnection& connection = context_.Connection();
    const auto server = context_.ObjectModel().NewServer();
    server->SetHost(host);
    server->SetAlias(alias);
    connection.Servers()->AddServer(server);
    // The new server is made current by looking it up again by alias in the collection, not by
    // using the object just created.
    connection.SetServer(connection.Servers()->Item(alias));
  });
  // If Trap caught an error, done is false and the dialog stays open with what the user typed.
  if (done) hide();
}

void CServerDialog::UseListedServer() {
  const bool done = Trap(ui_, [this] {
    IConnection& connection = context_.Connection();
    connection.SetServer(connection.Servers()->Item(servers_->currentText()));
  });
  if (done) hide();
}

// Enter in the list uses the listed server even when the host box holds text. Returning true keeps
// the key from reaching the combo box or the dialog.
bool CServerDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == servers_ && IsEnterKey(event)) {
    UseListedServer();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

CGroupDialog::CGroupDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent)
    : QDialog(parent, kToolDialog), context_(context), ui_(ui) {
  setObjectName("frmSelectGroup");
  setWindowTitle("Select Group");
  auto* main = Named(new QGroupBox("Select Existing Group", this), "fraMainFrame");
  groups_ = Named(new QComboBox(main), "cboGroup");
  (new QVBoxLayout(main))->addWidget(groups_);
  auto* add = Named(new QGroupBox("...OR Add New Group", this), "fraAddGrooup");
  auto* row = new QHBoxLayout(add);
  new_group_ = Named(new QLineEdit(add), "txtNewGroup");
  row->addWidget(Named(new QLabel("Name:", add), "lblNameDesc"));
  row->addWidget(new_group_);
  QPushButton *cancel, *ok;
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(main);
  layout->addWidget(add);
  layout->addLayout(ButtonRow(this, &cancel, &ok));
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // A floor on the width, so the dialog is at least 190 pixels wide even when its contents are
  // narrower.
  setMinimumWidth(190);
  // Tab here starts at the list and goes Ok, Cancel, new name. This differs from the server
  // dialog.
  setTabOrder(groups_, ok);
  setTabOrder(ok, cancel);
  setTabOrder(cancel, new_group_);
  groups_->installEventFilter(this);
  connect(ok, &QPushButton::clicked, this, [this] { Accept(); });
  // Only Cancel writes kDialogCancelled into the shared context, so the caller can tell a cancel
  // from a choice after exec() returns.
  connect(cancel, &QPushButton::clicked, this, [this] {
    context_.dialog_result = kDialogCancelled;
    hide();
  });
  groups_->setFocus();
}

// Fills the list with the groups from LoadGroupChoice and selects the connection's current group
// name.
void CGroupDialog::Load() {
  Trap(ui_, [this] {
    IConnection& connection = context_.Connection();
    FillChoice(*groups_, LoadGroupChoice(connection).groups, connection.GroupName());
  });
}

void CGroupDialog::ShowModal() {
  CentreOnOwner(*this);
  exec();
}

// GroupNameError accepts an empty name, so an empty box falls through to the list branch. A name
// such as "a/b" is refused before any call is made.
void CGroupDialog::Accept() {
  const QString name = new_group_->text().trimmed();
  const QString refusal = GroupNameError(name);
  if (!refusal.isEmpty()) {
    ui_.ShowMessage(refusal, MessageButtons::Ok, MessageIcon::Critical, kMessageTitle);
    return;
  }
  const bool done = Trap(ui_, [&] {
    IConnection& connection = context_.Connection();
    // With a new name, only CreateGroup runs: the connection's group stays as it was, yet the
    // result is still kDialogGroupChosen.
    if (!name.isEmpty()) {
      connection.Groups()->CreateGroup(name);
    } else {
      connection.SetGroupName(groups_->currentText().trimmed());
    }
  });
  // A trapped error keeps the dialog open and leaves dialog_result untouched.
  if (!done) return;
  context_.dialog_result = kDialogGroupChosen;
  hide();
}

bool CGroupDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == groups_ && IsEnterKey(event)) {
    // Enter sets the group from the list text exactly as shown; Accept trims it first.
    const bool done =
        Trap(ui_, [this] { context_.Connection().SetGroupName(groups_->currentText()); });
    if (done) {
      context_.dialog_result = kDialogGroupChosen;
      hide();
    }
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// This dialog uses a plain Qt::Window, so unlike the other two it can be resized; it starts at 260
// by 300.
CDirectoryDialog::CDirectoryDialog(CConsoleContext& context, IConsoleUi& ui, QWidget* parent)
    : QDialog(parent, Qt::Window), context_(context), ui_(ui) {
  setObjectName("frmSelectDir");
  setWindowTitle("Chose Directory");
  model_ = new QFileSystemModel(this);
  // With this filter the model lists directories and drives only, without "." and "..", so the
  // tree never shows files.
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  // The model watches the file system from "/" down, so every local folder can be reached in the
  // tree.
  model_->setRootPath(QStringLiteral("/"));
  tree_ = Named(new QTreeView(this), "dirTree");
  tree_->setModel(model_);
  // QFileSystemModel also has size, type and date columns. Hiding every column after the first,
  // and the header, leaves a bare tree of folder names.
  for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
  tree_->header()->hide();
  folder_ = Named(new QLineEdit(this), "txtDir");
  drives_ = Named(new QComboBox(this), "drvDrive");
  remote_note_ = Named(new QLabel(QStringLiteral("Connected to a remote server: its data folder "
                                                 "is set on the server's machine."),
                                  this),
                       "lblRemote");
  remote_note_->setWordWrap(true);
  remote_note_->setVisible(false);
  QPushButton *cancel, *ok;
  auto* bottom = ButtonRow(this, &cancel, &ok);
  // The drive list goes in front of the stretch with stretch factor 1, so it takes the free width
  // to the left of the buttons.
  bottom->insertWidget(0, drives_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tree_, 1);
  layout->addWidget(folder_);
  layout->addWidget(remote_note_);
  layout->addLayout(bottom);
  resize(260, 300);
  setTabOrder(drives_, tree_);
  setTabOrder(tree_, ok);
  setTabOrder(ok, cancel);
  setTabOrder(cancel, folder_);
  // Every move of the tree's current item rewrites the folder text and the last good volume and
  // folder.
  connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { FolderChanged(); });
  // activated fires only on a user's choice, not on setCurrentIndex, so Load and the rollback in
  // DriveChanged do not start a drive change.
  connect(drives_, &QComboBox::activated, this,
          [this] { DriveChanged(drives_->currentData().toString()); });
  connect(ok, &QPushButton::clicked, this, [this] { Accept(); });
  connect(cancel, &QPushButton::clicked, this, [this] { hide(); });
}

// An invalid current index gives an empty path.
QString CDirectoryDialog::TreePath() const {
  return model_->filePath(tree_->currentIndex());
}

// Returns false, leaving the tree's selection as it was, when the model has no index for the path
// or the folder cannot be read. Setting the current index fires currentChanged, so FolderChanged
// runs on success.
bool CDirectoryDialog::SetTreePath(const QString& path) {
  const QModelIndex index = model_->index(path);
  if (!index.isValid() || !QDir(path).isReadable()) return false;
  tree_->setCurrentIndex(index);
  tree_->scrollTo(index);
  return true;
}

// Records the shown volume and folder as the pair that DriveChanged goes back to if a later drive
// change is cancelled.
void CDirectoryDialog::FolderChanged() {
  last_path_ = TreePath();
  last_drive_ = drives_->currentData().toString();
  folder_->setText(last_path_);
}

void CDirectoryDialog::Load() {
  Trap(ui_, [this] {
    // The volume list is rebuilt on each Load. Each item's text and data are both the volume's
    // root path, and findData looks the data up later.
    drives_->clear();
    for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
      drives_->addItem(volume.rootPath(), volume.rootPath());
    }
    // The remote flag is recomputed on every Load and also governs Accept.
    remote_ = !context_.Connection().Server()->IsLocalMachine();
    remote_note_->setVisible(remote_);
    folder_->setReadOnly(remote_);
    if (remote_) {
      // The server's folders are not this machine's, and its data folder
      // is a setting of its own machine: shown, not chosen.
      tree_->setEnabled(false);
      drives_->setEnabled(false);
      folder_->setText(context_.path);
      return;
    }
    // With no path in the context, the tree starts at the process's current directory.
    QString start = context_.path;
    if (start.isEmpty()) start = QDir::currentPath();
    // findData returns -1 for a root that is not listed, and setting -1 leaves no volume selected.
    drives_->setCurrentIndex(drives_->findData(QStorageInfo(start).rootPath()));
    // The box first shows the context's path as stored. If the tree can reach the folder, the
    // tree's path replaces it.
    folder_->setText(context_.path);
    // cleanPath drops a trailing separator, for example "/data/x/" becomes "/data/x", so the model
    // finds the folder's index.
    if (SetTreePath(QDir::cleanPath(start))) {
      folder_->setText(TreePath());
    } else {
      // When the start folder is unreachable, whatever the tree currently shows, possibly an empty
      // path, becomes the last good pair.
      last_path_ = TreePath();
      last_drive_ = drives_->currentData().toString();
    }
  });
}

void CDirectoryDialog::ShowModal() {
  CentreOnOwner(*this);
  exec();
}

void CDirectoryDialog::DriveChanged(const QString& root) {
  Trap(ui_, [&] {
    // Choosing the volume already shown does nothing, so no box appears.
    if (root == last_drive_) return;
    // Keeps trying the new root until the tree reaches it or the user declines to retry.
    while (!SetTreePath(root)) {
      const MessageAnswer answer =
          ui_.ShowMessage(QStringLiteral("This drive is unavailable"),
                          MessageButtons::RetryCancel, MessageIcon::None,
                          QStringLiteral("Choose Directory"));
      // Any answer but Retry puts the drive list, the tree and the folder text back to the last
      // good volume and folder.
      if (answer != MessageAnswer::Retry) {
        drives_->setCurrentIndex(drives_->findData(last_drive_));
        SetTreePath(last_path_);
        folder_->setText(TreePath());
        return;
      }
    }
    // The chosen root becomes the last good volume before FolderChanged records the tree's folder.
    last_drive_ = root;
    FolderChanged();
  });
}

void CDirectoryDialog::Accept() {
  // For a remote server OK changes nothing and reports a cancel.
  if (remote_) {
    context_.dialog_result = kDialogCancelled;
    hide();
    return;
  }
  // The typed text is used, not the tree's selection, so a typed folder need not exist. For
  // example, "/data/x" becomes "/data/x/".
  const QString chosen = ChosenFolder(folder_->text());
  if (chosen.isEmpty()) {
    ui_.ShowMessage(kEmptyFolderError, MessageButtons::Ok, MessageIcon::Critical, kMessageTitle);
    return;
  }
  // A local OK stores the folder in the context and leaves dialog_result as it was.
  context_.path = chosen;
  hide();
}

}  // namespace console
