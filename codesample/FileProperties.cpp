/*
 * Builds a Qt dialog that mirrors three properties of the first selected control and writes them
 * back. SelectionChanged fills the boxes from that control's properties. Edits call MarkChanged,
 * which sets changed_ and enables Apply. ApplyChanges writes all three properties and clears both
 * again. The control is held through a QPointer, so one destroyed meanwhile reads as null and is
 * neither read nor written.
 */
#include "codesample/FileProperties.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVariant>

namespace {

// The page's design width in twips.
constexpr int kPageWidth = 5535;

QString AskForFile(QWidget* parent, const QString& preset) {
  return QFileDialog::getOpenFileName(parent, "Open", preset);
}

}  // namespace

FileProperties::FileProperties(QWidget* parent, OpenFilePrompt open_file)
    : QDialog(parent), open_file_(open_file ? std::move(open_file) : AskForFile) {
  setObjectName("FileProperties");
  setWindowTitle("FileProperties");
  lblHTMLFilePath = new QLabel("HTML File Path:", this);
  txtHTMLFilePath = new QLineEdit(this);
  cmdBrowseHtml = new QPushButton("Browse", this);
  lblSyntaxFilePath = new QLabel("Syntax File Path:", this);
  txtSyntaxFilePath = new QLineEdit(this);
  cmdBrowseSyntax = new QPushButton("Browse", this);
  chkNavigationVisible = new QCheckBox("Display Navigation Bar", this);
  buttons_ = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  lblHTMLFilePath->setObjectName("lblHTMLFilePath");
  txtHTMLFilePath->setObjectName("txtHTMLFilePath");
  cmdBrowseHtml->setObjectName("cmdBrowseHtml");
  lblSyntaxFilePath->setObjectName("lblSyntaxFilePath");
  txtSyntaxFilePath->setObjectName("txtSyntaxFilePath");
  cmdBrowseSyntax->setObjectName("cmdBrowseSyntax");
  chkNavigationVisible->setObjectName("chkNavigationVisible");
  lblHTMLFilePath->setBuddy(txtHTMLFilePath);
  lblSyntaxFilePath->setBuddy(txtSyntaxFilePath);

  auto* layout = new QGridLayout(this);
  layout->addWidget(lblHTMLFilePath, 0, 0, 1, 2);
  layout->addWidget(txtHTMLFilePath, 1, 0);
  layout->addWidget(cmdBrowseHtml, 1, 1);
  layout->addWidget(lblSyntaxFilePath, 2, 0, 1, 2);
  layout->addWidget(txtSyntaxFilePath, 3, 0);
  layout->addWidget(cmdBrowseSyntax, 3, 1);
  layout->addWidget(chkNavigationVisible, 4, 0, 1, 2);
  layout->addWidget(buttons_, 5, 0, 1, 2);
  // Only the column of text boxes stretches, so the Browse buttons keep their size when the dialog
  // widens.
  layout->setColumnStretch(0, 1);
  // Twips are 1/1440 inch; at 96 dots per inch, 5535 * 96 / 1440 = 369 pixels, and the first size
  // is then 553 pixels.
  setMinimumWidth(kPageWidth * logicalDpiX() / 1440);
  // Wider than its least width at first, so that a whole path shows.
  resize(minimumWidth() * 3 / 2, sizeHint().height());

  connect(txtHTMLFilePath, &QLineEdit::textChanged, this, &FileProperties::MarkChanged);
  connect(txtSyntaxFilePath, &QLineEdit::textChanged, this, &FileProperties::MarkChanged);
  connect(chkNavigationVisible, &QCheckBox::toggled, this, &FileProperties::MarkChanged);
  connect(cmdBrowseHtml, &QPushButton::clicked, this, [this] { Browse(txtHTMLFilePath); });
  connect(cmdBrowseSyntax, &QPushButton::clicked, this, [this] { Browse(txtSyntaxFilePath); });
  connect(buttons_->button(QDialogButtonBox::Apply), &QPushButton::clicked, this,
          &FileProperties::ApplyChanges);
  connect(buttons_, &QDialogButtonBox::accepted, this, [this] {
    // OK on an unchanged page writes nothing, so the control does not reload its syntax file or
    // rebuild its page.
    if (changed_) ApplyChanges();
    accept();
  });
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // Apply stays disabled until the first edit.
  buttons_->button(QDialogButtonBox::Apply)->setEnabled(false);
}

void FileProperties::SelectionChanged(const QList<QObject*>& selection) {
  // An empty selection clears control_, so a later ApplyChanges writes nothing; the boxes keep
  // their old text.
  control_ = selection.isEmpty() ? nullptr : selection.first();
  if (!control_) return;
  txtSyntaxFilePath->setText(control_->property("SyntaxFilePath").toString());
  txtHTMLFilePath->setText(control_->property("HTMLFilePath").toString());
  chkNavigationVisible->setChecked(control_->property("NavigationVisible").toBool());
}

void FileProperties::ApplyChanges() {
  if (!control_) return;
  // The syntax file is written first, so setting the page next shows its code view with the new
  // syntax.
  control_->setProperty("SyntaxFilePath", txtSyntaxFilePath->text());
  control_->setProperty("HTMLFilePath", txtHTMLFilePath->text());
  control_->setProperty("NavigationVisible", chkNavigationVisible->isChecked());
  // After a write the page counts as unchanged until the next edit.
  changed_ = false;
  buttons_->button(QDialogButtonBox::Apply)->setEnabled(false);
}

void FileProperties::MarkChanged() {
  changed_ = true;
  buttons_->button(QDialogButtonBox::Apply)->setEnabled(true);
}

void FileProperties::Browse(QLineEdit* box) {
  try {
    const QString chosen = open_file_(this, box->text());
    // An empty result means the user cancelled, and the box keeps its text.
    if (!chosen.isEmpty()) box->setText(chosen);
  } catch (...) {
    // A failing dialog ends the click; the box keeps its text.
  }
}
