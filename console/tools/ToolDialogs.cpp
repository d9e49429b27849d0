#include "console/tools/ToolDialogs.h"

#include "console/shell/ItemPropertiesWindow.h"
#include "console/shell/TipWindow.h"
#include "console/tools/CommandWindow.h"
#include "console/tools/CreateItemDialog.h"
#include "console/tools/CreateKeyDialog.h"
#include "console/tools/DataSourceDialog.h"
#include "console/tools/SelectionDialogs.h"

namespace console {

CToolDialogs::CToolDialogs(CConsoleContext& context, IConsoleUi& ui)
    : context_(context), ui_(ui) {}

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
      return true;
  }
  return false;
}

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
    default:
      return nullptr;
  }
}

bool CToolDialogs::ShowCommandWindow() {
  if (!command_window_) {
    // A window of its own over the owner, gone for good with its close box
    // and with the owner.
    command_window_ = new CCommandWindow(context_, *this, ui_, parent_);
    command_window_->setAttribute(Qt::WA_DeleteOnClose);
    command_window_->Initialize();
  }
  command_window_->show();
  command_window_->raise();
  command_window_->activateWindow();
  return true;
}

}  // namespace console

namespace console {

bool CToolDialogs::BrowseIndex(const std::shared_ptr<IIndex>& findex) {
  if (!quick_search_) {
    quick_search_ = new CQuickSearchWindow(context_, *this, ui_, parent_);
    quick_search_->setAttribute(Qt::WA_DeleteOnClose);
  }
  quick_search_->BrowseIndex(findex);
  return true;
}

bool CToolDialogs::ShowItemProperties(const std::shared_ptr<IIndex>& findex) {
  CItemPropertiesWindow(findex, nullptr, parent_).exec();
  return true;
}

bool CToolDialogs::ShowItemProperties(const std::shared_ptr<IOrder>& order) {
  CItemPropertiesWindow(nullptr, order, parent_).exec();
  return true;
}

void CToolDialogs::DisplayTip(const QString& text, bool modal) {
  if (config_) console::DisplayTip(*config_, parent_, text, modal);
}

}  // namespace console
