#include "core/StepPoints.h"

#include <signal.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace step_points {
namespace {

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Hook>& CurrentHook() {
  static std::shared_ptr<const Hook> hook;
  return hook;
}

}  // namespace

void Reach(const std::string& point) {
  std::shared_ptr<const Hook> hook;
  {
    const std::lock_guard<std::mutex> guard(HookMutex());
    hook = CurrentHook();
  }
  if (hook && *hook) (*hook)(point);
  const char* stop_at = std::getenv(kStopAtVariable);
  if (stop_at != nullptr && point == stop_at) ::raise(SIGKILL);
}

void SetHook(Hook hook) {
  std::shared_ptr<const Hook> next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  const std::lock_guard<std::mutex> guard(HookMutex());
  CurrentHook() = std::move(next);
}

}  // namespace step_points
