// Runs a program of ours to its end with an argument vector (no shell) and
// keeps what it wrote: standard output and standard error apart, and its
// exit status (-1 when it ended on a signal; its number in `signal` then).
// Standard input is /dev/null. With stop_once_said, a program that writes
// that text to its standard output (a server's "listening on") is sent
// SIGTERM at once and run to its end as before. Header-only; any thread that
// may fork.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace nvx_test {

struct ProgramRun {
  int status = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

inline ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                             std::string_view stop_once_said = {}) {
  ProgramRun result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd open[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int left = 2;
  bool stopped = false;
  while (left > 0 && ::poll(open, 2, -1) > 0) {
    for (int index = 0; index < 2; ++index) {
      if (open[index].fd < 0 || open[index].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(open[index].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[index]->append(buffer, static_cast<size_t>(got));
        if (!stopped && !stop_once_said.empty() &&
            result.out.find(stop_once_said) != std::string::npos) {
          ::kill(child, SIGTERM);
          stopped = true;
        }
      } else {
        ::close(open[index].fd);
        open[index].fd = -1;
        --left;
      }
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

#ifdef NVX_EXECUTE
// nvxExecute -c script (the test programs that run it define NVX_EXECUTE).
inline ProgramRun RunExecuteScript(const std::string& script) {
  return RunProgram(NVX_EXECUTE, {"-c", script});
}
#endif

}  // namespace nvx_test
