// A child process stopped at a step point (platform/StepPoints.h) for the
// reliability tests: forked with the pause point armed, it stops itself
// there (SIGSTOP) until the test lets it go on. Header-only.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/StepPoints.h"
#include "core/tests/support/BlockFiles.h"
#include "tests/reliability/ReliabilityFolder.h"

namespace nvx_test {

// A child that runs a piece of work with a pause point armed.
struct PausedChild {
  pid_t pid = -1;
  bool stopped = false;  // stopped at its pause point
  int status = -1;       // its exit status when it ended instead
};

// Waits until the child stops at its pause point or ends.
inline PausedChild WatchChild(pid_t pid) {
  PausedChild child{pid};
  int status = 0;
  if (::waitpid(pid, &status, WUNTRACED) != pid) return child;
  child.stopped = WIFSTOPPED(status);
  if (!child.stopped) child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  return child;
}

// Forks a child that runs work with the pause point armed and ends with
// status 0 (work raised nothing) or 1 (what it raised goes to said_path
// when one is given); waits until it stops at the point or ends.
inline PausedChild RunPaused(const char* point, const std::function<Thrown()>& work,
                             const std::string& said_path = "") {
  ::setenv(step_points::kPauseAtVariable, point, 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Thrown thrown = work();
    if (!said_path.empty()) std::ofstream(said_path) << thrown.text;
    ::_exit(thrown.number == -1 ? 0 : 1);
  }
  ::unsetenv(step_points::kPauseAtVariable);
  return WatchChild(pid);
}

// Lets a paused child go on and waits for its end; its exit status.
inline int Finish(const PausedChild& child) {
  if (!child.stopped) return child.status;
  ::kill(child.pid, SIGCONT);
  return Reap(child.pid);
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace nvx_test
