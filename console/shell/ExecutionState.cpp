#include "console/shell/ExecutionState.h"

#include "console/shell/ConsoleRoutines.h"

namespace console {

void CExecutionState::Start() {
  phase_ = ExecutionPhase::Started;
  status_ = kStatusExecuting;
  link_ = true;
}

void CExecutionState::StartFailed() {
  phase_ = ExecutionPhase::Failed;
  status_ = kStatusFailed;
  progress_visible_ = false;
  progress_ = 0;
  link_ = false;
}

void CExecutionState::PercentDone(int percent) {
  if (!link_) return;
  phase_ = ExecutionPhase::Running;
  progress_visible_ = true;
  progress_ = percent;
}

bool CExecutionState::Done(bool successful) {
  if (!link_) return false;
  progress_ = 0;
  link_ = false;
  progress_visible_ = false;
  phase_ = ExecutionPhase::Done;
  if (successful) status_ = kStatusSucceeded;
  return successful;
}

QString CExecutionState::Error(const QString& error_message, const QString& command) {
  if (!link_) return {};
  progress_ = 0;
  progress_visible_ = false;
  phase_ = ExecutionPhase::Failed;
  status_ = kStatusFailed;
  return MaskPasswords(QStringLiteral("ERROR EXECUTING COMMAND:\r\n\r\n") + command +
                       QStringLiteral("\r\n\r\n") + error_message);
}

}  // namespace console
