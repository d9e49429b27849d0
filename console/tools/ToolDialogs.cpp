/*
 * Creates the console's tool dialogs and keeps its longer-lived tool windows. Create maps each
 * DialogKind to an object behind IConsoleDialog; dialogs without that protocol are wrapped in
 * CModalDialog with a load callback. Has tells the caller which kinds are offered, with Schedule
 * offered only when a scheduler is set. The command window and the quick-search window are made on
 * first use, kept and shown again on later calls, and set to delete themselves on close. Item
 * property windows run modal on the stack, and tips are shown only when a configuration is set.
 */
#include "console/tools/ToolDialogs.h"

#include "console/shell/ItemPropertiesWindow.h"
#include "console/shell/TipWindow.h"
#include "console/tools/CommandWindow.h"
#include "console/tools/CreateItemDialog.h"
#include "console/tools/CreateKeyDialog.h"
#include "console/tools/DataSourceDialog.h"
#include "console/tools/DialogParts.h"
#include "console/tools/OptionsDialog.h"
#include "console/tools/RuleEditor.h"
#include "console/tools/ScheduleDialog.h"
#include "console/tools/SelectionDialogs.h"

#include <functional>

namespace console {

CToolDialogs::CToolDialogs(CConsoleContext& context, IConsoleUi& ui)
    : context_(context), ui_(ui) {}

// Deletes whichever of the two windows is still held. Deleting a null pointer does nothing, so a
// window that was never opened needs no check.
CToolDialogs::~CToolDialogs() {
  delete command_window_.data();
  delete quick_search_.data();
}

bool CToolDialogs::Has(DialogKind kind) const {
  switch (kind) {
    case DialogKind::SelectDataSource:
    case DialogKind::CreateFindex:
    case DialogKind::CreateOrder:
    case DialogKind::SelectServer:
    case DialogKind::SelectGroup:
    case DialogKind::SelectDirectory:
    case DialogKind::CommandWindow:
    case DialogKind::CreateKey:
    case DialogKind::EditSoundRules:
    case DialogKind::EditStopWords:
    case DialogKind::EditCharacterTranslation:
    case DialogKind::Options:
      return true;
    case DialogKind::Schedule:
      // Schedule is offered only once a scheduler access has been set.
      return scheduler_ != nullptr;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

namespace {

// A modal QDialog under the dialog protocol: Load runs its load step
// (Prepare), ShowModal runs it until it is hidden.
template <class Dialog>
class CModalDialog : public IConsoleDialog {
 public:
  // Takes ownership of the dialog, together with the step that Load runs on it.
  CModalDialog(std::unique_ptr<Dialog> dialog, std::function<void(Dialog&)> prepare)
      : dialog_(std::move(dialog)), prepare_(std::move(prepare)) {}
  void Load() override { prepare_(*dialog_); }
  // exec() blocks until the dialog is hidden or closed.
  void ShowModal() override { dialog_->exec(); }

 private:
  std::unique_ptr<Dialog> dialog_;
  std::function<void(Dialog&)> prepare_;
};

// Callers name Dialog explicitly, because a lambda cannot be deduced as a std::function parameter.
template <class Dialog>
std::unique_ptr<IConsoleDialog> Modal(std::unique_ptr<Dialog> dialog,
                                      std::function<void(Dialog&)> prepare) {
  return std::make_unique<CModalDialog<Dialog>>(std::move(dialog), std::move(prepare));
}

}  // namespace

// Each call makes a new dialog owned by the returned object, with parent_ as its owner. Kinds
// without a case give null.
std::unique_ptr<IConsoleDialog> CToolDialogs::Create(DialogKind kind) {
  switch (kind) {
    case DialogKind::SelectDataSource:
      return std::make_unique<CDataSourceDialog>(context_, ui_, parent_);
    case DialogKind::SelectServer:
      return std::make_unique<CServerDialog>(context_, ui_, parent_);
    case DialogKind::SelectGroup:
      return std::make_unique<CGroupDialog>(context_, ui_, parent_);
    case DialogKind::SelectDirectory:
      return std::make_unique<CDirectoryDialog>(context_, ui_, parent_);
    case DialogKind::CreateFindex:
      return std::make_unique<CCreateItemDialog>(CreateItemKind::Findex, context_, *this, ui_,
                                                 parent_);
    case DialogKind::CreateOrder:
      return std::make_unique<CCreateItemDialog>(CreateItemKind::Order, context_, *this, ui_,
                                                 parent_);
    case DialogKind::CreateKey:
      return std::make_unique<CCreateKeyDialog>(context_, *this, ui_, parent_);
    case DialogKind::EditSoundRules:
    case DialogKind::EditStopWords:
    case DialogKind::EditCharacterTranslation: {
      // Sound rules edit "sound.txt", stop words "stops.txt", and character translation
      // "lang.txt".
      const QString file = kind == DialogKind::EditSoundRules  ? QStringLiteral("sound.txt")
                           : kind == DialogKind::EditStopWords ? QStringLiteral("stops.txt")
                                                               : QStringLiteral("lang.txt");
      return Modal<CEditRulesDialog>(
          std::make_unique<CEditRulesDialog>(context_, ui_, *this, file, parent_),
          [](CEditRulesDialog& editor) { editor.Load(); });
    }
    case DialogKind::Options:
      return Modal<COptionsDialog>(std::make_unique<COptionsDialog>(context_, ui_, parent_),
                                   [](COptionsDialog& options) { options.Load(); });
    case DialogKind::Schedule:
      // Without a scheduler access there is no schedule dialog, matching Has.
      if (!scheduler_) return nullptr;
      // A scheduler that cannot be reached closes the dialog before it shows.
      return Modal<CScheduleDialog>(
          std::make_unique<CScheduleDialog>(*scheduler_, context_.task_info, parent_),
          [this](CScheduleDialog& schedule) {
            // A false result from Load is reported to the caller as a cancel through
            // dialog_result.
            if (!schedule.Load()) context_.dialog_result = kDialogCancelled;
          });
    default:
      return nullptr;
  }
}

bool CToolDialogs::ShowCommandWindow() {
  if (!command_window_) {
    // A window of its own without an owner: it stays open when the main
    // window closes (the program ends with its last window) and is gone
    // for good with its close box. Its dialogs still have the main window
    // as their owner.
    command_window_ = new CCommandWindow(context_, *this, ui_, nullptr);
    command_window_->setAttribute(Qt::WA_DeleteOnClose);
    command_window_->Initialize();
    CentreOver(*command_window_, parent_);
  }
  // On repeated calls the existing window is shown again, brought to the front and given focus.
  command_window_->show();
  command_window_->raise();
  command_window_->activateWindow();
  return true;
}

}  // namespace console

namespace console {

// Unlike the command window, the quick-search window has the main window as its owner. Each call
// hands it the index to browse.
bool CToolDialogs::BrowseIndex(const std::shared_ptr<IIndex>& findex) {
  if (!quick_search_) {
    quick_search_ = new CQuickSearchWindow(context_, *this, ui_, parent_);
    quick_search_->setAttribute(Qt::WA_DeleteOnClose);
    CentreOver(*quick_search_, parent_);
  }
  quick_search_->BrowseIndex(findex);
  return true;
}

bool CToolDialogs::ShowItemProperties(const std::shared_ptr<IIndex>& findex) {
  // The properties window lives on the stack: exec() blocks until it closes, and it is destroyed
  // on return. Both overloads always return true.
  CItemPropertiesWindow(findex, nullptr, parent_).exec();
  return true;
}

bool CToolDialogs::ShowItemProperties(const std::shared_ptr<IOrder>& order) {
  CItemPropertiesWindow(nullptr, order, parent_).exec();
  return true;
}

// Without a configuration no tip is shown.
void CToolDialogs::DisplayTip(const QString& text, bool modal) {
  if (config_) console::DisplayTip(*config_, parent_, text, modal);
}

}  // namespace console
