#include "platform/SystemLog.h"

#include <syslog.h>

void WriteSystemLog(const char* program, const std::string& line) {
  // openlog keeps the name it is given: program outlives the call (a
  // literal, or main's argv).
  ::openlog(program, LOG_PID, LOG_USER);
  ::syslog(LOG_ERR, "%s", line.c_str());
  ::closelog();
}
