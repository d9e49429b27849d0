#include "objectmodel/nvxTimer.h"

#include <thread>

void nvxTimerBase::SetEnabled(bool enabled) {
  if (enabled && !enabled_) {
    due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
  }
  enabled_ = enabled;
}

bool nvxTimerBase::Tick() {
  if (!enabled_ || interval_ <= 0 || !handler_) return false;
  due_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_);
  handler_();
  return true;
}

bool nvxPumpedTimer::Pump(std::chrono::milliseconds budget, const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + budget;
  auto finished = [&] { return done && done(); };
  while (!finished()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (!Enabled() || Interval() <= 0) {
      // Nothing can tick until the owner enables the timer, which only
      // happens on this thread: spend the rest of the budget.
      std::this_thread::sleep_until(end);
      break;
    }
    if (now < due_) {
      std::this_thread::sleep_until(std::min(due_, end));
      continue;
    }
    Tick();
  }
  return finished();
}
