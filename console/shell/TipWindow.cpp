/*
 * Builds the tip dialog from a framed grid holding an icon, a heading and the word-wrapped tip,
 * above a row with the check box and the Close button. Only the Close button's handler writes to
 * the settings. DisplayTip checks the settings first and then runs the dialog either on the stack
 * with exec or on the heap as a modeless window that deletes itself when closed.
 */
#include "console/shell/TipWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace console {

CTipWindow::CTipWindow(CConsoleConfig& config, const QString& tip, QWidget* parent)
    : QDialog(parent), config_(config), show_again_(new QCheckBox(this)) {
  setObjectName(QStringLiteral("frmTip"));
  setWindowTitle(QStringLiteral("Tip"));

  auto* frame = new QGroupBox(QStringLiteral("Did you know ?"), this);
  frame->setObjectName(QStringLiteral("fraMain"));
  auto* image = new QLabel(frame);
  image->setObjectName(QStringLiteral("Image1"));
  image->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation)
                       .pixmap(48, 48));
  auto* heading = new QLabel(QStringLiteral("Did You Know?"), frame);
  heading->setObjectName(QStringLiteral("Label1"));
  QFont font(QStringLiteral("Arial"));
  font.setPointSize(12);
  font.setBold(true);
  heading->setFont(font);
  auto* text = new QLabel(tip, frame);
  text->setObjectName(QStringLiteral("lblTip"));
  text->setWordWrap(true);
  text->setMinimumWidth(320);

  auto* inner = new QGridLayout(frame);
  // The icon spans both grid rows, so the heading and the tip text share the column beside it.
  inner->addWidget(image, 0, 0, 2, 1, Qt::AlignTop);
  inner->addWidget(heading, 0, 1);
  inner->addWidget(text, 1, 1);
  // Stretching column 1 and row 1 gives any extra space to the tip text, not to the icon or the
  // heading.
  inner->setColumnStretch(1, 1);
  inner->setRowStretch(1, 1);

  show_again_->setObjectName(QStringLiteral("chkShowAgain"));
  show_again_->setText(QStringLiteral("Do not show this screen again"));
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("cmdClose"));
  close->setDefault(true);
  connect(close, &QPushButton::clicked, this, [this] {
    // A checked "do not show" box stores false, and an unchecked box stores true. The value is set
    // before accept() closes the dialog.
    config_.SetDisplayTip(!show_again_->isChecked());
    accept();
  });

  auto* bottom = new QHBoxLayout;
  bottom->addWidget(show_again_);
  bottom->addStretch();
  bottom->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame, 1);
  layout->addLayout(bottom);
  resize(440, 220);
}

void DisplayTip(CConsoleConfig& config, QWidget* parent, const QString& tip, bool modal) {
  // When tips are off, no window is built at all.
  if (!config.DisplayTip()) return;
  if (modal) {
    // The stack window lives until exec returns, which happens after it closes.
    CTipWindow window(config, tip, parent);
    window.exec();
    return;
  }
  auto* window = new CTipWindow(config, tip, parent);
  // WA_DeleteOnClose frees the heap window when it closes, because this function returns at once
  // and keeps no pointer to it.
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
}

}  // namespace console
