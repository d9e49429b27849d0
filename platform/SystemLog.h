// The system log (syslog(3)), where an administrator looks for what a
// program run by the scheduler (cron) said: its output is often thrown
// away. A line goes to facility LOG_USER at level LOG_ERR under the
// program's name and process id (journalctl -t <program>, or
// /var/log/syslog). Writing never fails: where no system logger runs, the
// line is lost, as syslog(3) loses it.
#pragma once

#include <string>

void WriteSystemLog(const char* program, const std::string& line);
