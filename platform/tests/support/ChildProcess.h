// A forked child process for tests of locks and share modes between
// processes. The child runs a body that takes whatever the test needs and
// answers one byte ('y' it holds it, 'n' it could not); the parent's
// constructor waits for that byte. The child then keeps what it took until
// the parent calls Finish (the child leaves normally) or Kill (SIGKILL);
// the destructor kills a child that is still running. Holds two pipe ends;
// not copyable; one thread.
#pragma once

#include <csignal>
#include <functional>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class ChildProcess {
 public:
  explicit ChildProcess(const std::function<bool()>& body) {
    int answer[2];
    int hold[2];
    if (::pipe(answer) != 0) throw std::runtime_error("pipe failed");
    if (::pipe(hold) != 0) {
      ::close(answer[0]);
      ::close(answer[1]);
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      for (int fd : {answer[0], answer[1], hold[0], hold[1]}) ::close(fd);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::close(answer[0]);
      ::close(hold[1]);
      char reply = 'n';
      try {
        reply = body() ? 'y' : 'n';
      } catch (...) {
        reply = 'e';
      }
      (void)!::write(answer[1], &reply, 1);
      char ignored;
      while (::read(hold[0], &ignored, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(answer[1]);
    ::close(hold[0]);
    hold_fd_ = hold[1];
    if (::read(answer[0], &reply_, 1) != 1) reply_ = 'x';  // died before answering
    ::close(answer[0]);
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // 'y', 'n', 'e' (the body threw) or 'x' (the child died first).
  char Reply() const { return reply_; }

  // Lets the child leave normally and waits for it.
  void Finish() {
    if (pid_ <= 0) return;
    ::close(hold_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // Ends the child with SIGKILL and waits for it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::close(hold_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  int hold_fd_ = -1;
  char reply_ = 'x';
};
