#pragma once
// CExecutionState is the main window's view of one statement that runs
// without blocking: the status panel's text, the progress bar and whether
// the window listens to the connection's execution events (the event link).
//
//   idle --Start--> started --PercentDone--> running --Done(ok)--> done
//     started/running --Error--> failed --Done--> done (text kept)
//     started --StartFailed--> failed, link dropped (the start threw)
//
// Done always hides the bar and drops the link; only a successful Done asks
// for the list to be refreshed. Events that arrive while the link is down
// change nothing. Pure value; no failures.
#include <QString>

namespace console {

enum class ExecutionPhase { Idle, Started, Running, Failed, Done };

inline const QString kStatusReady = QStringLiteral("Status: Ready");
inline const QString kStatusExecuting = QStringLiteral("Status: Executing Command...");
inline const QString kStatusSucceeded = QStringLiteral("Status: Command Completed Successfully");
inline const QString kStatusFailed = QStringLiteral("Status: Command Completed With Errors");

class CExecutionState {
 public:
  ExecutionPhase Phase() const { return phase_; }
  const QString& StatusText() const { return status_; }
  bool ProgressVisible() const { return progress_visible_; }
  int ProgressValue() const { return progress_; }
  bool LinkSet() const { return link_; }

  void Start();
  void StartFailed();
  void PercentDone(int percent);
  // True when the list is to be refreshed.
  bool Done(bool successful);
  // The text of the error box, passwords masked; empty when the link is down.
  QString Error(const QString& error_message, const QString& command);

 private:
  ExecutionPhase phase_ = ExecutionPhase::Idle;
  QString status_ = kStatusReady;
  bool progress_visible_ = false;
  int progress_ = 0;
  bool link_ = false;
};

}  // namespace console
