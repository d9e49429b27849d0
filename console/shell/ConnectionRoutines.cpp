#include "console/shell/ConnectionRoutines.h"

#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"

namespace console {

CConnectionRoutines::CConnectionRoutines(CConsoleContext& context, IDialogFactory& dialogs,
                                         IConsoleUi& ui, std::function<void()> update_status_bar)
    : context_(context),
      dialogs_(dialogs),
      ui_(ui),
      update_status_bar_(std::move(update_status_bar)) {}

bool CConnectionRoutines::UseItemConnection(const QString& name, int kind) {
  IConnection& connection = context_.Connection();
  const auto group = connection.Groups()->Item(connection.GroupName());
  std::shared_ptr<IBuiltItem> item;
  if (kind == kItemIndex) {
    item = group->Indexes()->Item(name);
  } else if (kind == kItemOrder) {
    item = group->Orders()->Item(name);
  } else {
    return true;
  }
  if (!item->HasConnectionString()) {
    // The item keeps no database of its own: the console's connection is
    // the one it is built from.
    if (connection.APISystem()->TestDBConnection()) return true;
    return SelectDataSource();
  }
  const QString own_string = connection.ConnectionString();
  const QString own_display_name = connection.ConnectionDisplayName();
  if (item->UseSavedConnection() && connection.APISystem()->TestDBConnection()) {
    update_status_bar_();
    return true;
  }
  // The item's own database cannot be opened. Another one would fill the
  // item with other rows: the user learns it and decides.
  connection.SetConnectionString(own_string);
  connection.SetConnectionDisplayName(own_display_name);
  const QString what = kind == kItemIndex ? QStringLiteral("index") : QStringLiteral("order");
  const MessageAnswer answer = ui_.ShowMessage(
      QStringLiteral("The database saved with the ") + what + u' ' + name + QStringLiteral(" (") +
          MaskConnection(item->ConnectionDisplayName()) +
          QStringLiteral(") cannot be opened.\r\n\r\nThe ") + what +
          QStringLiteral(" is built only from its own database. Do you want to choose the data "
                         "source of that database?"),
      MessageButtons::YesNo, MessageIcon::Exclamation, kMessageTitle);
  if (answer != MessageAnswer::Yes) return false;
  return SelectDataSource();
}

// A failure after the data source dialog was shown leaves the result true;
// without a dialog to show, no working connection can result.
bool CConnectionRoutines::EnsureConnected() {
  bool result = true;
  Trap(ui_, [&] {
    if (context_.Connection().APISystem()->TestDBConnection()) return;
    result = dialogs_.Has(DialogKind::SelectDataSource);
    result = SelectDataSourceSteps();
  });
  return result;
}

bool CConnectionRoutines::SelectDataSource() {
  bool result = dialogs_.Has(DialogKind::SelectDataSource);
  Trap(ui_, [&] { result = SelectDataSourceSteps(); });
  return result;
}

bool CConnectionRoutines::SelectDataSourceSteps() {
  std::unique_ptr<IConsoleDialog> dialog = dialogs_.Create(DialogKind::SelectDataSource);
  if (!dialog) {
    throw CConsoleError(QStringLiteral("No data source dialog is available"));
  }
  dialog->Load();
  dialog->ShowModal();
  dialog.reset();
  if (context_.dialog_result == kDialogCancelled) return false;
  if (!context_.Connection().APISystem()->TestDBConnection()) {
    ui_.ShowMessage(QStringLiteral("Error connecting to data source"), MessageButtons::Ok,
                    MessageIcon::Critical, kMessageTitle);
    return false;
  }
  update_status_bar_();
  return true;
}

}  // namespace console
