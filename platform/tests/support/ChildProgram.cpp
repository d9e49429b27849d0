/*
 * Runs a program as a child with its standard output on a pipe, reads that output line by line to
 * learn where the child listens, and later ends and reaps it. Wait, Stop and the destructor all
 * reap through pid_, which is set to -1 once the child is reaped, so later calls give the stored
 * exit_status_. Two free functions read a running process's numbers from /proc.
 */
#include "platform/tests/support/ChildProgram.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace nvx_test {

ChildProgram::ChildProgram(const std::string& program, std::vector<std::string> args,
                           Output output, Ending ending)
    : ending_(ending) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork failed");
  }
  // In the child, args is this call's own copy, so its strings can lend writable pointers to argv;
  // a program that execv cannot start leaves with 127.
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent closes its write end first, so read gives end of file once the child closes its
  // output. A last line without '\n' never reaches lines_ but becomes first_line_ when no whole
  // line was read.
  char c = 0;
  std::string line;
  while (output != Output::kNone && ::read(out[0], &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines_.push_back(line);
    // With kListening every line up to and including the first one beginning "listening on " is
    // kept.
    if (output == Output::kFirstLine || line.rfind("listening on ", 0) == 0) break;
    line.clear();
  }
  first_line_ = lines_.empty() ? line : lines_.front();
  ::close(out[0]);
}

ChildProgram::~ChildProgram() {
  if (ending_ == Ending::kStop) {
    Stop();
  } else if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ChildProgram::Port() const {
  const size_t colon = first_line_.rfind(':');
  return colon == std::string::npos ? -1 : std::atoi(first_line_.c_str() + colon + 1);
}

int ChildProgram::PortOf(std::string_view prefix) const {
  for (const std::string& line : lines_) {
    const size_t colon = line.rfind(':');
    if (line.rfind(prefix, 0) == 0 && colon != std::string::npos) {
      return std::atoi(line.c_str() + colon + 1);
    }
  }
  return -1;
}

bool ChildProgram::Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

void ChildProgram::Signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

int ChildProgram::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polls every 10 ms without blocking; once reaped, pid_ becomes -1 so Alive, Signal and later
    // Waits see no child.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProgram::Stop() {
  if (pid_ <= 0) return exit_status_;
  ::kill(pid_, SIGTERM);
  // Wait also gives -1 for a child that died on a signal; only pid_ still above 0 means it
  // outlived the 20 s.
  if (Wait(std::chrono::seconds(20)) == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return exit_status_;
}

long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The ':' keeps "Vm" from matching "VmRSS"; stol skips the blanks and stops at " kB", so
    // "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double ProcessorSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name may itself hold ')' or blanks, so the last ')' ends it; skipping ") " makes the first
  // token field 3.
  const size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return -1;
  // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
  std::istringstream fields(line.substr(name_end + 2));
  std::string field;
  double ticks = 0;
  for (int field_no = 3; field_no <= 15 && fields >> field; ++field_no) {
    if (field_no >= 14) ticks += std::stod(field);
  }
  // Ticks become seconds: utime 150 and stime 50 at 100 ticks a second give 2.0.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace nvx_test
