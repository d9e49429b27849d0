#pragma once
// CWaitCursor shows the hourglass pointer while it lives and restores the
// normal pointer when it leaves scope, also on failure. Window thread only;
// for the console's windows (Qt Gui).
#include <QGuiApplication>

namespace console {

class CWaitCursor {
 public:
  CWaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~CWaitCursor() { QGuiApplication::restoreOverrideCursor(); }
  CWaitCursor(const CWaitCursor&) = delete;
  CWaitCursor& operator=(const CWaitCursor&) = delete;
};

}  // namespace console
