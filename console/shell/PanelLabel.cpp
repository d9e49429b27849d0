#include "console/shell/PanelLabel.h"

#include <QPainter>
#include <QProgressBar>
#include <QStatusBar>

namespace console {

CPanelLabel::CPanelLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setToolTip(text);
}

void CPanelLabel::SetPanelText(const QString& text) {
  setText(text);
  setToolTip(text);
  if (keeps_whole_text_) updateGeometry();
}

void CPanelLabel::SetKeepsWholeText(bool keeps) {
  keeps_whole_text_ = keeps;
  updateGeometry();
}

QSize CPanelLabel::minimumSizeHint() const {
  // The text's room: its advance, the margins paintEvent leaves and the frame.
  const int whole = fontMetrics().horizontalAdvance(text()) + 2 * (margin() + 2) +
                    2 * frameWidth() + 1;
  return {keeps_whole_text_ ? whole : fontMetrics().height(),
          QLabel::minimumSizeHint().height()};
}

void CPanelLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin() + 2, 0, -margin() - 2, 0);
  painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

QProgressBar* BuildStatusPanels(QStatusBar& bar, const char* const (&texts)[5],
                                const int (&stretch)[5], int progress_width,
                                CPanelLabel* (&panels)[5]) {
  bar.setObjectName(QStringLiteral("stbStatusBar"));
  for (int index = 0; index < 5; ++index) {
    panels[index] = new CPanelLabel(QLatin1String(texts[index]), &bar);
    panels[index]->setObjectName(QStringLiteral("stbStatusBarPanel%1").arg(index + 1));
    if (index == 3) panels[index]->setFixedWidth(8);
    if (index == 4) panels[index]->SetKeepsWholeText(true);
    bar.addWidget(panels[index], stretch[index]);
  }
  auto* progress = new QProgressBar(&bar);
  progress->setObjectName(QStringLiteral("prgProgress"));
  progress->setRange(0, 100);
  progress->setFixedWidth(progress_width);
  progress->setTextVisible(false);
  bar.addPermanentWidget(progress);
  return progress;
}

}  // namespace console
