// A child process that holds a named lock for a test, so that the test can
// kill the holder and see what becomes of the lock. Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "core/sharing/LockManager.h"

// A child process that takes a lock with take, tells the parent, and holds
// it until it is killed (bounded: it ends by itself after 60 s).
class CHolderProcess {
 public:
  explicit CHolderProcess(const std::function<void(CLockManager&)>& take) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      CLockManager manager;
      manager.SetLockName("PUBLIC", "NEWS", 2, 0);
      take(manager);
      const char done = 'x';
      if (write(ready[1], &done, 1) != 1) _exit(2);
      sleep(60);
      _exit(0);
    }
    close(ready[1]);
    char done = 0;
    held_ = read(ready[0], &done, 1) == 1;
    close(ready[0]);
  }
  CHolderProcess(const CHolderProcess&) = delete;
  CHolderProcess& operator=(const CHolderProcess&) = delete;
  ~CHolderProcess() { Kill(); }

  bool Held() const { return held_; }
  // Stops the holder (SIGSTOP), as a process that hangs: its threads stand
  // still, its connections stay open.
  void Stop() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};
