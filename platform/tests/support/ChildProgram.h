// ChildProgram runs another program of ours (a server such as nvxserver, or
// the script runner) as a child process for a test or a benchmark. Its
// standard output goes to a pipe: with Output::kFirstLine the constructor
// waits for the first line (a server prints "listening on A:PORT" once it
// listens, so Port() can be read at once), with Output::kNone the pipe is
// closed at once. The object owns the child: the destructor ends a child
// that is still running, with SIGKILL (Ending::kKill) or as Stop does
// (Ending::kStop), and reaps it. Not copyable; one thread. The constructor throws std::runtime_error when pipe or fork
// fails; a program that cannot be run leaves with status 127.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace nvx_test {

class ChildProgram {
 public:
  // kListening: the lines up to one that begins "listening on " (the last
  // line nvxserver prints once all its listeners listen).
  enum class Output { kFirstLine, kListening, kNone };
  enum class Ending { kKill, kStop };

  ChildProgram(const std::string& program, std::vector<std::string> args, Output output,
               Ending ending = Ending::kKill);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The first line of the output without its '\n'; "" with Output::kNone.
  const std::string& FirstLine() const { return first_line_; }
  // The port of "...:<port>" on the first line; -1 without one.
  int Port() const;
  // The port of "...:<port>" on the first line read that begins with
  // prefix; -1 without one.
  int PortOf(std::string_view prefix) const;
  pid_t Pid() const { return pid_; }
  // Whether the child has been started and not yet reaped and still exists.
  bool Alive() const;
  void Signal(int number);
  // The exit status once the child has ended, or -1 when it ended on a
  // signal or did not end within `limit` (then it keeps running).
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, up to 20 s for the child to end, then SIGKILL; the exit status
  // as Wait gives it. Once stopped, later calls give the same status.
  int Stop();

 private:
  Ending ending_;
  pid_t pid_ = -1;
  std::string first_line_;
  std::vector<std::string> lines_;
  int exit_status_ = -1;
};

// A number of a process's /proc status, by its field name ("VmRSS" in kB,
// "Threads"); -1 when the process or the field is not there.
long ProcStatus(pid_t pid, const std::string& field);
// The processor time (user and system) that process pid has used so far,
// in seconds; -1 when the process is not there.
double ProcessorSeconds(pid_t pid);

}  // namespace nvx_test
