/*
 * Builds the findex or order create dialog, fills its lists from the console's connection and
 * turns OK into a statement left in the context. Load runs StartCreateDialog and, when a working
 * connection results, fills the tables and groups; filling the tables selects the first table,
 * which sets the default name and fills the column and key lists. Cancel sets dialog_result to
 * kDialogCancelled and hides the dialog. OK hands either a built statement or the builder's error
 * to AcceptStatement. Each handler runs inside Trap, so a failure shows through the user interface
 * instead of leaving the slot.
 */
#include "console/tools/CreateItemDialog.h"

#include "console/shell/ConnectionRoutines.h"
#include "console/shell/ConsoleRoutines.h"
#include "console/shell/ErrorTrap.h"
#include "console/tools/DialogParts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace console {
namespace {

// Help topics passed to ui_.ShowHelp, one per dialog kind.
constexpr int kHelpFindex = 1000;
constexpr int kHelpOrder = 1010;

// A check box whose caption is a label beside it, as the dialog shows them.
QCheckBox* LabelledBox(QGridLayout* grid, int row, const char* box_name,
                       const char* label_name, const QString& text, QWidget* parent) {
  auto* line = new QHBoxLayout;
  auto* box = Named(new QCheckBox(parent), box_name);
  auto* label = Named(new QLabel(text, parent), label_name);
  // As the buddy, the label passes its mnemonic's focus to the box; the stretch keeps the pair at
  // the left of column 0.
  label->setBuddy(box);
  line->addWidget(box);
  line->addWidget(label);
  line->addStretch();
  grid->addLayout(line, row, 0);
  return box;
}

}  // namespace

CCreateItemDialog::CCreateItemDialog(CreateItemKind kind, CConsoleContext& context,
                                     IDialogFactory& dialogs, IConsoleUi& ui, QWidget* parent)
    : QDialog(parent), kind_(kind), context_(context), dialogs_(dialogs), ui_(ui) {
  // The kind picks object names, titles and captions, and decides whether the separator and findex
  // option widgets exist at all. For an order their pointers stay null, so every later use is
  // guarded by the kind or by a null check.
  const bool findex = kind == CreateItemKind::Findex;
  setObjectName(findex ? "frmCreateFindex" : "frmCreateOrder");
  setWindowTitle(findex ? "Create New Text Index" : "Create Order");

  auto* main = Named(new QGroupBox(this), "fraMain");
  auto* main_grid = new QGridLayout(main);
  main_grid->addWidget(BoldLabel("lblSelectTableDesc", "Select table", main), 0, 0, 1, 2);
  table_name_ = Named(new QComboBox(main), "cboTableName");
  main_grid->addWidget(table_name_, 1, 0, 1, 2);
  main_grid->addWidget(BoldLabel("lblSelectUniqueKeyDesc", "Select Unique Key", main), 2, 0);
  main_grid->addWidget(BoldLabel(findex ? "Label6" : "lblSelectGroup", "Select Group", main), 2,
                       1);
  key_ = Named(new QComboBox(main), "cboKey");
  groups_ = Named(new QComboBox(main), "cboGroups");
  // Form never reads this list: it only shows the connection's group.
  groups_->setEnabled(false);
  main_grid->addWidget(key_, 3, 0);
  main_grid->addWidget(groups_, 3, 1);
  main_grid->addWidget(BoldLabel(findex ? "lblTextIndexNameDesc" : "lblOrderNameDesc",
                                 findex ? "Text Index Name" : "Order Name", main),
                       4, 0, 1, 2);
  item_name_ = Named(new QLineEdit(main), findex ? "txtIndexName" : "txtOrderName");
  main_grid->addWidget(item_name_, 5, 0, 1, 2);

  auto* left = new QVBoxLayout;
  left->addWidget(main);
  if (findex) {
    auto* separators = Named(new QGroupBox("Separators", this), "fraSeparators");
    auto* grid = new QGridLayout(separators);
    add_default_separators_ =
        Named(new QCheckBox("Add Default Separators", separators), "chkAddDefaultSeparators");
    // Checked from the start; Load disables it while the custom separators are blank, and
    // SeparatorsChanged enables it once some are typed.
    add_default_separators_->setChecked(true);
    grid->addWidget(add_default_separators_, 0, 0, 1, 2);
    grid->addWidget(Named(new QLabel("Custom Separators:", separators), "lblCustomSeparatorsDesc"),
                    1, 0);
    separators_ = Named(new QLineEdit(separators), "txtSeparators");
    grid->addWidget(separators_, 1, 1);
    left->addWidget(separators);
  }
  auto* options = Named(new QGroupBox("Options", this), "fraOptions");
  auto* options_grid = new QGridLayout(options);
  save_connection_ = Named(new QCheckBox("Save DB Connection", options), "chkSaveConnection");
  save_connection_->setChecked(true);
  if (findex) {
    support_weight_ =
        LabelledBox(options_grid, 0, "chkSupportWeight", "Label7", "Support Score", options);
    support_phrases_ =
        LabelledBox(options_grid, 1, "chkSupportPhrases", "Label8", "Support Phrases", options);
    // Phrases start checked; score and stemming start unchecked.
    support_phrases_->setChecked(true);
    use_stemming_ = Named(new QCheckBox("Stemming (English only)", options), "chkUseStemming");
    options_grid->addWidget(use_stemming_, 0, 1);
    options_grid->addWidget(save_connection_, 1, 1);
  } else {
    options_grid->addWidget(save_connection_, 0, 0);
  }
  left->addWidget(options);
  left->addStretch();

  auto* right = new QVBoxLayout;
  right->addWidget(findex ? BoldLabel("lblSelectColumnsDesc", "Select columns to index", this)
                          : BoldLabel("lblColumnsDesc", "Columns to order by", this));
  columns_ = Named(new QListWidget(this), "lstColumns");
  // Each click toggles a row. Form then collects the selected rows in list order, not in click
  // order.
  columns_->setSelectionMode(QAbstractItemView::MultiSelection);
  right->addWidget(columns_, 1);
  auto* rule = Named(new QFrame(this), "linSeparator");
  rule->setFrameShape(QFrame::HLine);
  rule->setFrameShadow(QFrame::Sunken);
  right->addWidget(rule);
  auto* buttons = new QHBoxLayout;
  auto* help = Named(new QPushButton("Help", this), "cmdHelp");
  auto* cancel = Named(new QPushButton("Cancel", this), "cmdCancel");
  auto* ok = Named(new QPushButton("Ok", this), "cmdOk");
  for (QPushButton* button : {help, cancel, ok}) {
    // With no auto-default button, Enter in a field presses none of the three buttons.
    button->setAutoDefault(false);
    buttons->addWidget(button);
  }
  right->addLayout(buttons);

  auto* layout = new QHBoxLayout(this);
  layout->addLayout(left, 3);
  layout->addLayout(right, 2);
  // The dialog takes its layout's size hint and cannot be resized; the minimum sizes below widen
  // that hint.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  columns_->setMinimumSize(180, 250);
  table_name_->setMinimumWidth(290);

  // activated fires only on a user's choice, not on setCurrentIndex, so FillTables calls
  // TableChosen itself.
  connect(table_name_, &QComboBox::activated, this, [this] { TableChosen(); });
  if (separators_) {
    connect(separators_, &QLineEdit::textChanged, this, [this] { SeparatorsChanged(); });
  }
  connect(ok, &QPushButton::clicked, this, [this] { Accept(); });
  // Hiding a dialog shown with exec ends exec, so ShowModal returns; the caller learns of the
  // cancel from dialog_result.
  connect(cancel, &QPushButton::clicked, this, [this] {
    context_.dialog_result = kDialogCancelled;
    hide();
  });
  connect(help, &QPushButton::clicked, this, [this] {
    Trap(ui_, [this] { ui_.ShowHelp(kind_ == CreateItemKind::Findex ? kHelpFindex : kHelpOrder); });
  });
}

// Sets the result to accepted and clears the statement before anything else, so a statement from
// an earlier dialog never survives. When the connection already tests fine, no dialog appears.
// working starts false, so a failure trapped before either assignment also answers false.
bool StartCreateDialog(CConsoleContext& context, IDialogFactory& dialogs, IConsoleUi& ui) {
  context.dialog_result = kDialogAccepted;
  context.statement.clear();
  bool working = false;
  CConnectionRoutines routines(context, dialogs, ui, [] {});
  Trap(ui, [&] {
    if (context.Connection().APISystem()->TestDBConnection()) {
      working = true;
      return;
    }
    working = routines.SelectDataSource();
    if (!working) context.dialog_result = kDialogCancelled;
  });
  return working;
}

void CCreateItemDialog::Load() {
  if (!StartCreateDialog(context_, dialogs_, ui_)) return;
  // When StartCreateDialog answers false, the lists stay empty and the separator box keeps its
  // constructor state.
  if (add_default_separators_) add_default_separators_->setEnabled(false);
  FillTables();
  FillGroups();
}

void CCreateItemDialog::ShowModal() {
  CentreOnOwner(*this);
  exec();
}

void CCreateItemDialog::FillTables() {
  Trap(ui_, [this] {
    table_name_->clear();
    QStringList names = LoadTableNames(context_.Connection());
    // Case-insensitive, so "orders" and "Orders" sort next to each other.
    names.sort(Qt::CaseInsensitive);
    table_name_->addItems(names);
    if (table_name_->count() > 0) {
      table_name_->setCurrentIndex(0);
      TableChosen();
    }
  });
}

void CCreateItemDialog::TableChosen() {
  Trap(ui_, [this] {
    // For a table "sales.Orders" in a findex dialog the name becomes "Orders_idx".
    item_name_->setText(DefaultItemName(table_name_->currentText(), kind_));
    FillColumns(table_name_->currentText());
  });
}

void CCreateItemDialog::FillColumns(const QString& table_name) {
  // Capturing by reference is fine because Trap runs the lambda before FillColumns returns.
  Trap(ui_, [&] {
    columns_->clear();
    key_->clear();
    const CTableColumns columns = LoadTableColumns(context_.Connection(), table_name);
    columns_->addItems(columns.columns);
    // Only numeric columns become key choices; a table without any leaves key_ empty, and the
    // builder then refuses with kNoKey.
    key_->addItems(columns.numeric);
    key_->setCurrentIndex(SelectListEntry(columns.numeric, QStringLiteral("S")));
  });
}

void CCreateItemDialog::FillGroups() {
  Trap(ui_, [this] {
    groups_->clear();
    const CGroupChoice choice = LoadGroupChoice(context_.Connection());
    groups_->addItems(choice.groups);
    // selected points at the connection's group, or at PUBLIC when the connection has none.
    groups_->setCurrentIndex(choice.selected);
  });
}

void CCreateItemDialog::SeparatorsChanged() {
  // Blank or blanks-only custom separators force the default separators on and lock the box; any
  // other text unlocks it.
  if (DefaultSeparatorsChoosable(separators_->text())) {
    add_default_separators_->setEnabled(true);
  } else {
    add_default_separators_->setChecked(true);
    add_default_separators_->setEnabled(false);
  }
}

CCreateItemForm CCreateItemDialog::Form() const {
  CCreateItemForm form;
  form.kind = kind_;
  form.name = item_name_->text();
  form.table = table_name_->currentText();
  // Only selected rows count, in the list's order.
  for (int row = 0; row < columns_->count(); ++row) {
    if (columns_->item(row)->isSelected()) form.columns << columns_->item(row)->text();
  }
  // Every key entry is passed, not only the chosen one, so the builder can tell that the table has
  // no numeric column at all.
  for (int row = 0; row < key_->count(); ++row) form.key_entries << key_->itemText(row);
  form.key = key_->currentText();
  form.save_connection = save_connection_->isChecked();
  // The findex widgets exist only for this kind, so they are read only then.
  if (kind_ == CreateItemKind::Findex) {
    form.score = support_weight_->isChecked();
    form.phrases = support_phrases_->isChecked();
    form.stemming = use_stemming_->isChecked();
    form.separators = separators_->text();
    form.add_default_separators = add_default_separators_->isChecked();
  }
  return form;
}

void CCreateItemDialog::Accept() {
  Trap(ui_, [this] {
    // Exactly one of statement and error is non-empty; AcceptStatement receives both.
    const CCreateItemResult result = BuildCreateItemStatement(Form());
    AcceptStatement(context_, ui_, *this, result.statement, result.error);
  });
}

}  // namespace console
