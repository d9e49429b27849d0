// Times for tests of the caches that trust only files and folders that have
// been quiet for some seconds: a time in the past to give them.
#pragma once

#include <time.h>

namespace nvx_test {

// The wall-clock time seconds ago.
inline timespec SecondsAgo(int seconds) {
  timespec when;
  ::clock_gettime(CLOCK_REALTIME, &when);
  when.tv_sec -= seconds;
  return when;
}

}  // namespace nvx_test
