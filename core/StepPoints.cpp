#include "core/StepPoints.h"

#include <signal.h>

#include <cstdlib>

namespace step_points {

void Reach(const std::string& point) {
  const char* stop_at = std::getenv(kStopAtVariable);
  if (stop_at != nullptr && point == stop_at) ::raise(SIGKILL);
}

}  // namespace step_points
