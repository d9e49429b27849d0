#pragma once
// CConnectionRoutines make sure that the shared connection works before a
// command uses it: switching to the connection saved with a findex or an
// order, testing the connection, and letting the user choose a data source.
// It borrows the context, the dialog factory and the user interface, which
// must outlive it; update_status_bar is the main window's UpdateStatusBar.
// Window thread only. UseItemConnection passes failures to its caller;
// EnsureConnected and SelectDataSource end in the error trap.
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"

#include <functional>

namespace console {

enum ItemKind { kItemIndex = 1, kItemOrder = 2 };

class CConnectionRoutines {
 public:
  CConnectionRoutines(CConsoleContext& context, IDialogFactory& dialogs, IConsoleUi& ui,
                      std::function<void()> update_status_bar);

  // An item with a saved connection: switches to it (whole, password
  // included) when it works, and the status bar shows it. When it does not, the console's own connection
  // and display name are restored and the user is told so and asked
  // whether to choose the item's data source: No ends with false; the
  // statement never runs silently on another database. An item without a
  // saved connection uses the console's connection when it works, else
  // lets the user choose. False when no working connection results. Any
  // kind but 1 and 2 gives true at once.
  bool UseItemConnection(const QString& name, int kind);
  bool EnsureConnected();
  // Shows the data source dialog; true when a working connection results.
  bool SelectDataSource();

 private:
  bool SelectDataSourceSteps();

  CConsoleContext& context_;
  IDialogFactory& dialogs_;
  IConsoleUi& ui_;
  std::function<void()> update_status_bar_;
};

}  // namespace console
