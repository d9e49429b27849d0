#include "console/shell/PanelLabel.h"

#include <QPainter>

namespace console {

CPanelLabel::CPanelLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setToolTip(text);
}

void CPanelLabel::SetPanelText(const QString& text) {
  setText(text);
  setToolTip(text);
}

QSize CPanelLabel::minimumSizeHint() const {
  return {fontMetrics().height(), QLabel::minimumSizeHint().height()};
}

void CPanelLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().adjusted(margin() + 2, 0, -margin() - 2, 0);
  painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft,
                   fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

}  // namespace console
