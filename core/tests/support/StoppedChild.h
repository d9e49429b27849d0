// Runs a piece of work in a child process that kills itself at a named
// step point (platform/StepPoints.h), as a process killed at that moment would
// leave things. Header-only; for tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/StepPoints.h"

namespace nvx_test {

// Forks; the child runs body with the step point `point` armed and ends:
// killed (SIGKILL) on reaching the point, status 0 when body returned
// without reaching it, 3 when body threw. Returns the child's wait status
// (WIFSIGNALED when it stopped at the point).
inline int RunStoppedAt(const std::string& point, const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(step_points::kStopAtVariable, point.c_str(), 1);
    try {
      body();
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace nvx_test
