#pragma once
// CPanelLabel is one panel of a console window's status bar: a sunken
// label that shortens its text with "..." when the window is too narrow
// for it and shows the whole text as its tool tip. Window thread only.
#include <QLabel>

namespace console {

class CPanelLabel : public QLabel {
 public:
  CPanelLabel(const QString& text, QWidget* parent);
  // Sets the text and its tool tip.
  void SetPanelText(const QString& text);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace console
