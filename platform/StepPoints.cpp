/*
 * Reach calls the hook SetHook stored, then kills or stops the process when either variable names
 * the point, read afresh at each call.
 */
#include "platform/StepPoints.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>

namespace step_points {

namespace {

// Atomic, so SetHook and Reach on different threads need no lock.
std::atomic<Hook> g_hook{nullptr};

}  // namespace

void Reach(const std::string& point) {
  if (const Hook hook = g_hook.load()) hook(point);
  const char* stop_at = std::getenv(kStopAtVariable);
  if (stop_at != nullptr && point == stop_at) ::raise(SIGKILL);
  const char* pause_at = std::getenv(kPauseAtVariable);
  if (pause_at != nullptr && point == pause_at) ::raise(SIGSTOP);
}

void SetHook(Hook hook) { g_hook.store(hook); }

}  // namespace step_points
