#pragma once
// CToolDialogs is the console's dialog factory (DialogFactory.h): it makes
// the data source, create findex, key and order, server, group and folder
// dialogs, the rule-file editor, the options dialog, the schedule dialog
// (once it has the scheduler access), and the modeless command and
// quick-search windows, which it makes at their first showing and keeps
// until the user closes them. Dialogs get `parent` as their owner. It
// borrows the context, the user interface and the scheduler access, which
// must outlive it. Window thread only.
#include "console/shell/ConsoleConfig.h"
#include "console/shell/ConsoleContext.h"
#include "console/shell/DialogFactory.h"
#include "console/tools/CommandWindow.h"
#include "console/tools/QuickSearchWindow.h"
#include "console/tools/TaskScheduling.h"

#include <QPointer>

namespace console {

class CToolDialogs : public IDialogFactory {
 public:
  CToolDialogs(CConsoleContext& context, IConsoleUi& ui);
  ~CToolDialogs() override;
  void SetParent(QWidget* parent) { parent_ = parent; }
  // The scheduler access of the schedule dialog; without it the factory
  // has no schedule dialog.
  void SetScheduler(CTaskSchedulerAccess* scheduler) { scheduler_ = scheduler; }

  bool Has(DialogKind kind) const override;
  std::unique_ptr<IConsoleDialog> Create(DialogKind kind) override;
  bool ShowCommandWindow() override;
  // The command window while it is open; null otherwise.
  CCommandWindow* CommandWindow() const { return command_window_.data(); }
  bool BrowseIndex(const std::shared_ptr<IIndex>& findex) override;
  CQuickSearchWindow* QuickSearchWindow() const { return quick_search_.data(); }

  // The settings that the tip window reads and writes; without them no tip
  // is shown.
  void SetConfig(CConsoleConfig* config) { config_ = config; }

  bool ShowItemProperties(const std::shared_ptr<IIndex>& findex) override;
  bool ShowItemProperties(const std::shared_ptr<IOrder>& order) override;
  void DisplayTip(const QString& text, bool modal) override;

 private:
  CConsoleContext& context_;
  IConsoleUi& ui_;
  QWidget* parent_ = nullptr;
  CConsoleConfig* config_ = nullptr;
  CTaskSchedulerAccess* scheduler_ = nullptr;
  QPointer<CCommandWindow> command_window_;
  QPointer<CQuickSearchWindow> quick_search_;
};

}  // namespace console
