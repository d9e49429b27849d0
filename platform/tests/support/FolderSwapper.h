// FolderSwapper plays a member of the installation racing a server that
// checks a path and then uses it: from its construction until Stop, a
// thread of its own exchanges a folder and a symbolic link (renameat2 with
// RENAME_EXCHANGE) over and over, so that each name stands in turn for the
// folder and for the link. Stop, or the destructor, ends the thread and
// joins it; which name holds the folder afterwards is left as the last
// exchange left it. Not copyable. Header-only.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace nvx_test {

class FolderSwapper {
 public:
  // Requires: folder and link name entries of one file system.
  FolderSwapper(std::string folder, std::string link)
      : folder_(std::move(folder)), link_(std::move(link)), thread_([this] { Swap(); }) {}
  ~FolderSwapper() { Stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Ends the exchanges and waits for the thread; how many took place.
  long Stop() {
    swapping_ = false;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  void Swap() {
    while (swapping_) {
      if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps_;
      }
    }
  }

  const std::string folder_;
  const std::string link_;
  std::atomic<bool> swapping_{true};
  std::atomic<long> swaps_{0};
  std::thread thread_;  // last: starts once the fields it reads are made
};

}  // namespace nvx_test
