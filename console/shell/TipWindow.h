#pragma once
// CTipWindow (object name "frmTip", caption "Tip") shows one tip of the
// console ("Did You Know?") with the check box "Do not show this screen
// again"; its Close button stores the box in the settings (checked turns
// tips off, unchecked on). Closing it any other way changes nothing.
// The window borrows the settings, which must outlive it. Window thread
// only.
#include "console/shell/ConsoleConfig.h"

#include <QDialog>

class QCheckBox;
class QLabel;

namespace console {

class CTipWindow : public QDialog {
  Q_OBJECT

 public:
  CTipWindow(CConsoleConfig& config, const QString& tip, QWidget* parent = nullptr);

 private:
  CConsoleConfig& config_;
  QCheckBox* show_again_;
};

// Shows the tip unless the settings turned tips off: modal (returns when
// closed) or modeless (returns at once; the window deletes itself).
void DisplayTip(CConsoleConfig& config, QWidget* parent, const QString& tip, bool modal);

}  // namespace console
