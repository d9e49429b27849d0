#include "platform/TaskScheduler.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "platform/Beneath.h"
#include "platform/CodePage.h"
#include "platform/File.h"
#include "platform/LockFile.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

constexpr int kMinutesPerDay = 1440;
constexpr const char* kRecordSuffix = ".job";
constexpr const char* kRecordMagic = "NorvexTask 1";
constexpr const char* kCrontabTag = "# nvxtaskrun ";

sys_days Day(int y, int m, int d) {
  return sys_days(year_month_day(std::chrono::year(y), std::chrono::month(unsigned(m)),
                                 std::chrono::day(unsigned(d))));
}

// The offset of local time from UTC at t, in seconds. localtime_r reads
// the zone once (at the process's tzset) and never the zone file again,
// unlike mktime, which looks at the zone file on every call.
long LocalOffset(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local.tm_gmtoff;
}

// The instant of a local wall-clock time given as a day and a minute of that
// day (which may run past midnight). A time a clock change skips gives the
// first minute after the gap; a doubled time gives its first occurrence.
// The wall clock at t is t + LocalOffset(t): the wanted instant is the
// wanted wall time less one of the offsets in force around it (a day
// before and a day after cover every clock change).
std::time_t LocalInstant(sys_days day, long minute) {
  const std::time_t wall = std::time_t(day.time_since_epoch().count()) * 86400 + minute * 60;
  const long before = LocalOffset(wall - 86400), after = LocalOffset(wall + 86400);
  std::optional<std::time_t> best;
  for (const long offset : {before, after}) {
    const std::time_t t = wall - offset;
    if (t + LocalOffset(t) == wall && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // Skipped by a clock change: the first minute whose wall clock lies past
  // the wanted time; the gap lies between the two candidates.
  std::time_t t = wall - std::max(before, after);
  while (t + LocalOffset(t) < wall) t += 60;
  return t;
}

sys_days LocalDay(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return Day(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

int Weekday(sys_days day) { return int(std::chrono::weekday(day).c_encoding()); }

// The first day at or after `from` on which the trigger starts; nothing
// when there is none within the reach of its settings.
std::optional<sys_days> NextStartDay(const CTaskTrigger& trigger, sys_days from) {
  const sys_days begin = Day(trigger.begin_year, trigger.begin_month, trigger.begin_day);
  if (from < begin) from = begin;
  switch (trigger.trigger_type) {
    case kTriggerDaily: {
      const long n = std::max(1, trigger.days_interval);
      const long offset = (from - begin).count();
      return begin + days((offset + n - 1) / n * n);
    }
    case kTriggerWeekly: {
      if ((trigger.days_of_week & 127) == 0) return std::nullopt;
      const long n = std::max(1, trigger.weeks_interval);
      const sys_days first_week = begin - days(Weekday(begin));
      // The week of `from` when it is a run week, else the next run week
      // from its Sunday; the first chosen weekday within it.
      const long week = ((from - days(Weekday(from))) - first_week).count() / 7;
      for (const long run_week : {week, (week + n - 1) / n * n, (week / n + 1) * n}) {
        if (run_week % n != 0) continue;
        const sys_days sunday = first_week + days(7 * run_week);
        for (int weekday = 0; weekday < 7; ++weekday) {
          const sys_days day = sunday + days(weekday);
          if (day >= from && (trigger.days_of_week & (1 << weekday)) != 0) return day;
        }
      }
      return std::nullopt;
    }
    case kTriggerMonthly: {
      const year_month_day start(from);
      std::chrono::year_month month = start.year() / start.month();
      // Eight years reach a 29 February across a century without one.
      for (int i = 0; i < 12 * 9; ++i, month += std::chrono::months(1)) {
        if ((trigger.months & (1 << (unsigned(month.month()) - 1))) == 0) continue;
        const year_month_day day = month / std::chrono::day(unsigned(trigger.day_of_month));
        if (!day.ok()) continue;
        if (sys_days(day) >= from) return sys_days(day);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::time_t> NextTriggerRun(const CTaskTrigger& trigger, std::time_t after) {
  const long start = trigger.start_hour * 60L + trigger.start_minute;
  const bool repeats = trigger.minutes_interval > 0 && trigger.minutes_duration > 0;
  const long span = repeats ? trigger.minutes_duration : 1;
  // A day's starts may run into later days: look from the earliest day whose
  // series can still reach past `after`.
  sys_days day = LocalDay(after) - days((start + span) / kMinutesPerDay + 1);
  std::optional<std::time_t> best;
  for (int guard = 0; guard < 64; ++guard) {
    const std::optional<sys_days> next = NextStartDay(trigger, day);
    if (!next) break;
    if (best && LocalInstant(*next, start) > *best) break;
    // The first start of the day's series after `after`: starts rise with
    // their number, so halving finds it in a few conversions.
    const long step = repeats ? trigger.minutes_interval : span;
    long low = 0, high = (span + step - 1) / step;  // starts low..high-1
    while (low < high) {
      const long mid = low + (high - low) / 2;
      if (LocalInstant(*next, start + mid * step) > after)
        high = mid;
      else
        low = mid + 1;
    }
    if (low * step < span) {
      const std::time_t t = LocalInstant(*next, start + low * step);
      if (!best || t < *best) best = t;
    }
    day = *next + days(1);
  }
  return best;
}

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void CheckValue(const std::string& what, const std::string& value) {
  if (value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos)
    throw std::invalid_argument("the task's " + what + " may not hold a line break");
}

std::string Upper(const std::string& text) { return AnsiUpper(text); }

// The mode of a file made in a tasks folder whose status is folder: the
// installation's (0660) where the folder gives what is made in it the
// installation's group (setgid and group-writable, which it may be only
// with that group), else its owner's alone (0600).
unsigned SharedFileMode(const struct stat& folder) {
  const bool shared = (folder.st_mode & (S_ISGID | S_IWGRP)) == (S_ISGID | S_IWGRP);
  return shared ? kInstallationFileMode : 0600;
}

// Gives a file of ours in the tasks folder (or its runner's log) the
// folder's group and file mode (one that an older runner made its owner's
// alone, or one written elsewhere first); one that keeps another group
// stays its owner's alone. Files of other accounts are left as they are,
// and so is a file with another name as well (another file of ours that a
// member linked in the tasks folder). False, with errno set, when a change
// failed.
bool ShareOwn(int fd, const struct stat& folder) {
  struct stat file {};
  if (::fstat(fd, &file) != 0) return false;
  if (!S_ISREG(file.st_mode) || file.st_uid != ::geteuid() || file.st_nlink != 1) return true;
  unsigned mode = SharedFileMode(folder);
  if (mode == kInstallationFileMode && file.st_gid != folder.st_gid &&
      ::fchown(fd, static_cast<uid_t>(-1), folder.st_gid) != 0) {
    mode = 0600;
  }
  return (file.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

// Adopts the tasks folder for the installation (PrepareSharedFolder) and
// returns its status. A missing folder is not made here (the installation's
// set-up makes it): that is an error, as a folder that cannot be examined.
struct stat PreparedTasksFolder(const std::string& folder) {
  struct stat status {};
  const auto examine = [&] {
    if (::stat(folder.c_str(), &status) != 0)
      throw std::runtime_error("cannot reach the tasks folder " + folder + ": " +
                               std::strerror(errno));
  };
  examine();
  // The installation's as the lock and replication folders are, so that
  // every account's runner and console write in it.
  PrepareSharedFolder(folder, kHomeTasksFolder);
  examine();
  return status;
}

// The folder's lock, held while a record is read, changed and written. The
// folder is made the installation's first; its lock file is the
// installation's too, so that every account's runner takes it.
class CFolderLock {
 public:
  explicit CFolderLock(const std::string& folder) : folder_(PreparedTasksFolder(folder)) {
    const std::string path = folder + "/.lock";
    fd_ = FileDescriptor(OpenWithMode(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                      NewFileMode()));
    if (!fd_.Valid() || ::flock(fd_.Get(), LOCK_EX) != 0) {
      const int error = errno;
      std::string text = "cannot lock the tasks folder " + folder + ": " + std::strerror(error);
      if (error == EACCES)
        text += " (the folder or its lock file is one account's alone, as older runners and "
                "folders made by hand leave them: that account's next task run gives them to "
                "the installation's group)";
      throw std::runtime_error(text);
    }
    ShareOwn(fd_.Get(), folder_);
  }
  CFolderLock(const CFolderLock&) = delete;
  CFolderLock& operator=(const CFolderLock&) = delete;

  // The mode of the files made in the folder.
  unsigned NewFileMode() const { return SharedFileMode(folder_); }
  const struct stat& Folder() const { return folder_; }

 private:
  struct stat folder_;
  FileDescriptor fd_;  // the folder's lock file, locked; closing it unlocks
};

// Writes a record under the folder's lock: whole under "<record>.tmp" (one
// that a killed writer left goes first), with the folder's file mode, then
// renamed over the old record.
void WriteRecordFile(const std::string& path, const CTaskRecord& record, const CFolderLock& lock) {
  const std::string text = SerializeTaskRecord(record);
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  File file;
  FileOpenOptions options;
  options.permissions = lock.NewFileMode();
  options.delete_on_close = true;
  const FileOpenResult opened = file.Open(temp, FileMode::kCreateNew, FileShare::kExclusive,
                                          options);
  if (!opened.Opened())
    throw std::runtime_error("cannot write the task file " + temp + ": " + opened.Describe());
  file.Write(text.data(), text.size());
  PublishFile(temp, path);
  file.SetDeleteOnClose(false);
}

// One record file: its record, or why it is damaged. Nothing when it does
// not exist. The size is checked before anything is read, and no more than
// the limit is read even when the file grows meanwhile.
struct CRecordRead {
  std::optional<CTaskRecord> record;
  std::string damage;
};

CRecordRead ReadRecordFile(const std::string& path) {
  CRecordRead read;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return read;
    read.damage = std::string("it cannot be opened: ") + std::strerror(errno);
    return read;
  }
  struct stat info {};
  std::string text;
  if (::fstat(fd, &info) != 0) {
    read.damage = std::string("it cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    read.damage = "it is no regular file";
  } else if (size_t(info.st_size) > kMaxTaskRecordBytes) {
    read.damage = "it is larger than " + std::to_string(kMaxTaskRecordBytes) + " bytes";
  } else {
    text.resize(kMaxTaskRecordBytes + 1);
    size_t done = 0;
    for (ssize_t n; done < text.size() && (n = ::read(fd, text.data() + done,
                                                       text.size() - done)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        read.damage = std::string("it cannot be read: ") + std::strerror(errno);
        break;
      }
      done += size_t(n);
    }
    text.resize(done);
    if (read.damage.empty() && done > kMaxTaskRecordBytes)
      read.damage = "it is larger than " + std::to_string(kMaxTaskRecordBytes) + " bytes";
  }
  ::close(fd);
  if (!read.damage.empty()) return read;
  try {
    read.record = ParseTaskRecord(text);
  } catch (const std::runtime_error& e) {
    read.damage = e.what();
  }
  return read;
}

[[noreturn]] void ThrowDamaged(const std::string& path, const std::string& reason) {
  throw std::runtime_error("the task file " + path + " is damaged: " + reason);
}

// Runs a program with arguments and optional input; returns its exit
// status and output. Throws when it cannot be started.
struct CProgramResult {
  int status = 0;
  std::string output;  // standard output
  std::string errors;  // standard error
};

CProgramResult RunProgram(const std::vector<std::string>& words, const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot run " + words[0] + ": " + std::strerror(spawned));
  }
  const struct sigaction ignore {};
  struct sigaction old {};
  struct sigaction pipe_ignore = ignore;
  pipe_ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &pipe_ignore, &old);
  for (size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  ::close(in_pipe[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  // Both outputs at once, so that a full error pipe never stalls the
  // program while its standard output is read.
  CProgramResult result;
  pollfd outputs[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* texts[2] = {&result.output, &result.errors};
  char buffer[4096];
  for (int open = 2; open > 0;) {
    if (::poll(outputs, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int which = 0; which < 2; ++which) {
      if (outputs[which].fd < 0 || outputs[which].revents == 0) continue;
      const ssize_t n = ::read(outputs[which].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[which]->append(buffer, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        outputs[which].fd = -1;
        --open;
      }
    }
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A word quoted for the shell that cron runs its lines with; "%" is cron's
// own line break and is escaped.
std::string CronQuote(const std::string& word) {
  if (word.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("a path with a line break cannot stand in a crontab line: " +
                                word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'')
      quoted += "'\\''";
    else if (c == '%')
      quoted += "'\\%'";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool ProcessAlive(long pid) {
  return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

}  // namespace

std::string TriggerFault(const CTaskTrigger& t) {
  const auto outside = [](int value, int low, int high) { return value < low || value > high; };
  if (outside(t.trigger_type, kTriggerDaily, kTriggerMonthly)) return "an unknown trigger type";
  if (outside(t.days_interval, 1, 32767) || outside(t.weeks_interval, 1, 32767))
    return "an interval outside 1 to 32767";
  if (outside(t.days_of_week, t.trigger_type == kTriggerWeekly ? 1 : 0, 127))
    return "weekday bits outside 1 to 127";
  if (outside(t.months, t.trigger_type == kTriggerMonthly ? 1 : 0, 4095))
    return "month bits outside 1 to 4095";
  if (outside(t.day_of_month, 1, 31)) return "a day of the month outside 1 to 31";
  if (outside(t.begin_year, 1752, 9999) ||
      !year_month_day(std::chrono::year(t.begin_year) / t.begin_month / t.begin_day).ok())
    return "no begin date from 1752 to 9999";
  if (outside(t.start_hour, 0, 23) || outside(t.start_minute, 0, 59)) return "no time of day";
  const bool no_repetition = t.minutes_interval == 0 && t.minutes_duration == 0;
  if (!no_repetition &&
      (outside(t.minutes_interval, 1, 1439) || outside(t.minutes_duration, 1, 1440)))
    return "a repetition other than every 1 to 1439 minutes for 1 to 1440 minutes";
  return {};
}

std::string TriggerText(const CTaskTrigger& t) {
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d", t.start_hour, t.start_minute);
  std::ostringstream text;
  text.imbue(std::locale::classic());  // the same text in every locale
  if (t.minutes_interval > 0 && t.minutes_duration > 0)
    text << "Every " << t.minutes_interval << " minute(s) for " << t.minutes_duration
         << " minute(s) from " << time;
  else
    text << "At " << time;
  static const char* const kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  switch (t.trigger_type) {
    case kTriggerDaily:
      if (t.days_interval == 1)
        text << " every day";
      else
        text << " every " << t.days_interval << " days";
      break;
    case kTriggerWeekly: {
      text << (t.weeks_interval == 1 ? std::string(" every week on ")
                                     : " every " + std::to_string(t.weeks_interval) +
                                           " weeks on ");
      bool first = true;
      for (int d = 0; d < 7; ++d)
        if (t.days_of_week & (1 << d)) {
          text << (first ? "" : ", ") << kWeekdays[d];
          first = false;
        }
      break;
    }
    case kTriggerMonthly:
      text << " on day " << t.day_of_month << (t.months == 4095 ? " of every month"
                                                                : " of the chosen months");
      break;
    default:
      text << " (unknown trigger)";
  }
  char begin[16];
  std::snprintf(begin, sizeof begin, "%04d-%02d-%02d", t.begin_year, t.begin_month, t.begin_day);
  text << ", starting " << begin;
  return text.str();
}

std::optional<std::time_t> NextRunTime(const std::vector<CTaskTrigger>& triggers, uint32_t flags,
                                       std::time_t after) {
  if (flags & kTaskDisabled) return std::nullopt;
  std::optional<std::time_t> best;
  for (const CTaskTrigger& trigger : triggers) {
    const std::optional<std::time_t> next = NextTriggerRun(trigger, after);
    if (next && (!best || *next < *best)) best = next;
  }
  return best;
}

std::vector<std::string> SplitParameters(const std::string& parameters) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : parameters) {
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (c == ' ' && !quoted) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string TaskScriptName(const std::string& task_name) {
  std::string name = task_name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

void CheckTaskName(const std::string& name) {
  if (Trimmed(name).empty()) throw std::invalid_argument("a task needs a name");
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/' || c == '\\' || c == '"')
      throw std::invalid_argument("the task name \"" + name +
                                  "\" holds a path separator, a double quote or a control "
                                  "character");
  if (name.find("..") != std::string::npos)
    throw std::invalid_argument("the task name \"" + name + "\" holds \"..\"");
}

std::string SerializeTaskRecord(const CTaskRecord& r) {
  std::ostringstream out;
  // Digits never grouped, whatever locale the program made global: the
  // reader below and every other program read the record.
  out.imbue(std::locale::classic());
  out << kRecordMagic << "\n"
      << "Name=" << r.name << "\n"
      << "Application=" << r.application << "\n"
      << "Parameters=" << r.parameters << "\n"
      << "Creator=" << r.creator << "\n"
      << "Flags=" << r.flags << "\n";
  for (const CTaskTrigger& t : r.triggers)
    out << "Trigger=" << t.trigger_type << ' ' << t.days_interval << ' ' << t.weeks_interval
        << ' ' << t.days_of_week << ' ' << t.day_of_month << ' ' << t.months << ' '
        << t.begin_year << ' ' << t.begin_month << ' ' << t.begin_day << ' ' << t.start_hour
        << ' ' << t.start_minute << ' ' << t.minutes_duration << ' ' << t.minutes_interval
        << "\n";
  out << "LastRunTime=" << static_cast<long long>(r.last_run_time) << "\n"
      << "LastLook=" << static_cast<long long>(r.last_look) << "\n"
      << "LastResult=" << r.last_result << "\n"
      << "StartError=" << r.start_error << "\n"
      << "RunningPid=" << r.running_pid << "\n";
  return out.str();
}

CTaskRecord ParseTaskRecord(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kRecordMagic)
    throw std::runtime_error("it does not begin with \"" + std::string(kRecordMagic) + "\"");
  CTaskRecord r;
  bool named = false;
  const auto number = [](const std::string& key, const std::string& value) {
    try {
      size_t used = 0;
      const long long n = std::stoll(value, &used);
      if (used != value.size()) throw std::invalid_argument(value);
      return n;
    } catch (const std::logic_error&) {
      throw std::runtime_error("the value of " + key + " is no number: " + value);
    }
  };
  while (std::getline(in, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) throw std::runtime_error("a line without \"=\": " + line);
    const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
    if (key == "Name") {
      r.name = value;
      named = true;
    } else if (key == "Application") {
      r.application = value;
    } else if (key == "Parameters") {
      r.parameters = value;
    } else if (key == "Creator") {
      r.creator = value;
    } else if (key == "Flags") {
      r.flags = uint32_t(number(key, value));
    } else if (key == "Trigger") {
      std::istringstream fields(value);
      fields.imbue(std::locale::classic());
      CTaskTrigger t;
      std::string rest;
      if (!(fields >> t.trigger_type >> t.days_interval >> t.weeks_interval >> t.days_of_week >>
            t.day_of_month >> t.months >> t.begin_year >> t.begin_month >> t.begin_day >>
            t.start_hour >> t.start_minute >> t.minutes_duration >> t.minutes_interval) ||
          (fields >> rest))
        throw std::runtime_error("a damaged trigger: " + value);
      if (const std::string fault = TriggerFault(t); !fault.empty())
        throw std::runtime_error("a damaged trigger (" + fault + "): " + value);
      r.triggers.push_back(t);
    } else if (key == "LastRunTime") {
      r.last_run_time = std::time_t(number(key, value));
    } else if (key == "LastLook") {
      r.last_look = std::time_t(number(key, value));
    } else if (key == "LastResult") {
      r.last_result = int(number(key, value));
    } else if (key == "StartError") {
      r.start_error = value;
    } else if (key == "RunningPid") {
      r.running_pid = long(number(key, value));
    } else {
      throw std::runtime_error("an unknown field: " + key);
    }
  }
  if (!named) throw std::runtime_error("it names no task");
  return r;
}

void ShareTaskFile(const std::string& folder, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error("cannot open the task file " + path + ": " + std::strerror(errno));
  }
  struct stat status {};
  try {
    status = PreparedTasksFolder(folder);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const bool shared = ShareOwn(fd, status);
  const int error = errno;
  ::close(fd);
  if (!shared)
    throw std::runtime_error("cannot give the task file " + path +
                             " the mode of the tasks folder: " + std::strerror(error));
}

// --- CScheduledTask ---

CScheduledTask::CScheduledTask(CTaskScheduler& scheduler, CTaskRecord record)
    : scheduler_(scheduler), record_(std::move(record)) {}

void CScheduledTask::SetApplicationName(const std::string& value) {
  CheckValue("program", value);
  record_.application = value;
}
void CScheduledTask::SetParameters(const std::string& value) {
  CheckValue("parameters", value);
  record_.parameters = value;
}
void CScheduledTask::SetCreator(const std::string& value) {
  CheckValue("creator", value);
  record_.creator = value;
}

int CScheduledTask::LastResult() const {
  if (!record_.start_error.empty())
    throw std::runtime_error("the task " + record_.name + " could not be started: " +
                             record_.start_error);
  return record_.last_result;
}

std::time_t CScheduledTask::NextRunTime() const {
  return ::NextRunTime(record_.triggers, record_.flags,
                       std::max(record_.last_look, scheduler_.Settings().clock()))
      .value_or(0);
}

std::string CScheduledTask::AccountName() const {
  const passwd* user = ::getpwuid(::geteuid());
  return user != nullptr ? user->pw_name : std::to_string(::geteuid());
}

void CScheduledTask::SetAccount(const std::string&, const std::string&) {
  throw std::runtime_error("a task runs as the user whose crontab starts it; no account is set");
}

void CScheduledTask::Save() {
  for (const CTaskTrigger& trigger : record_.triggers)
    if (const std::string fault = TriggerFault(trigger); !fault.empty())
      throw std::invalid_argument("the task " + record_.name + " has a trigger with " + fault);
  scheduler_.EnsureCrontabLine();
  const std::time_t now = scheduler_.Settings().clock();
  const CTaskRecord mine = record_;
  record_ = scheduler_.UpdateRecord(record_.name, [&](CTaskRecord& stored) {
    stored.application = mine.application;
    stored.parameters = mine.parameters;
    stored.creator = mine.creator;
    stored.flags = mine.flags;
    stored.triggers = mine.triggers;
    // Runs due before the save are not started afterwards.
    if (stored.last_look < now) stored.last_look = now;
  });
}

void CScheduledTask::Run() {
  const CTaskSchedulerSettings& s = scheduler_.Settings();
  // The runner reads a name in UTF-8 as a person types it.
  std::vector<std::string> words = {s.runner_program, "--tasks", s.tasks_folder,
                                    "--run", AnsiToUtf8(record_.name)};
  if (::access(s.runner_program.c_str(), X_OK) != 0)
    throw std::runtime_error("cannot start the runner " + s.runner_program + ": " +
                             std::strerror(errno));
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Started detached (a grandchild of ours) so that the console never waits
  // for it and leaves no zombie.
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error(std::string("cannot start the runner: ") +
                                          std::strerror(errno));
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// --- CTaskScheduler ---

CTaskScheduler::CTaskScheduler(CTaskSchedulerSettings settings) : settings_(std::move(settings)) {
  while (settings_.tasks_folder.size() > 1 && settings_.tasks_folder.back() == '/')
    settings_.tasks_folder.pop_back();
}

std::string CTaskScheduler::RecordPath(const std::string& name) const {
  return settings_.tasks_folder + "/" + TaskScriptName(name) + kRecordSuffix;
}

std::string CTaskScheduler::RunnerLogPath() const {
  return (fs::path(settings_.tasks_folder).parent_path() / "nvxtaskrun.log").string();
}

namespace {

// The record files of a folder, in file-name order.
std::vector<fs::path> RecordFiles(const std::string& folder) {
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error)
    throw std::runtime_error("cannot read the tasks folder " + folder + ": " + error.message());
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : it)
    if (entry.path().extension() == kRecordSuffix) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

CTaskScheduler::CFolderRecords CTaskScheduler::ReadAll() const {
  CFolderRecords all;
  for (const fs::path& file : RecordFiles(settings_.tasks_folder)) {
    CRecordRead read = ReadRecordFile(file.string());
    if (read.record)
      all.records.push_back(std::move(*read.record));
    else if (!read.damage.empty())
      all.damaged.push_back({file.string(), read.damage});
  }
  std::sort(all.records.begin(), all.records.end(), [](const CTaskRecord& a, const CTaskRecord& b) {
    return Upper(a.name) < Upper(b.name);
  });
  return all;
}

std::optional<CTaskRecord> CTaskScheduler::ReadOne(const std::string& name) const {
  // A record's file is named by its task's script name, which no other
  // task shares whatever its case (NewTask): only that file is read. The
  // name as the record holds it finds the file at once; another case of
  // it needs a look at the folder's names.
  const std::string exact = RecordPath(name);
  CRecordRead read = ReadRecordFile(exact);
  if (!read.damage.empty()) ThrowDamaged(exact, read.damage);
  if (read.record && read.record->name == name) return read.record;
  const std::string wanted = Upper(TaskScriptName(name) + kRecordSuffix);
  for (const fs::path& file : RecordFiles(settings_.tasks_folder)) {
    if (Upper(file.filename().string()) != wanted) continue;
    CRecordRead found = ReadRecordFile(file.string());
    if (!found.damage.empty()) ThrowDamaged(file.string(), found.damage);
    if (found.record && Upper(found.record->name) == Upper(name)) return found.record;
  }
  return std::nullopt;
}

void CTaskScheduler::Refresh() {
  CFolderRecords all = ReadAll();
  std::map<std::string, std::shared_ptr<CScheduledTask>> items;
  for (CTaskRecord& record : all.records) {
    const std::string key = Upper(record.name);
    items[key] = std::make_shared<CScheduledTask>(*this, std::move(record));
  }
  items_ = std::move(items);
  damaged_ = std::move(all.damaged);
}

std::shared_ptr<CScheduledTask> CTaskScheduler::NewTask(const std::string& name) {
  CheckTaskName(name);
  CTaskRecord record;
  record.name = name;
  record.last_look = settings_.clock();
  {
    CFolderLock lock(settings_.tasks_folder);
    // A damaged record of the same file name throws here and is kept.
    if (const std::optional<CTaskRecord> other = ReadOne(name))
      throw std::invalid_argument("a task named \"" + other->name + "\" exists already");
    const std::string file = Upper(TaskScriptName(name) + kRecordSuffix);
    for (const fs::path& path : RecordFiles(settings_.tasks_folder))
      if (Upper(path.filename().string()) == file)
        throw std::invalid_argument("another task has the same script file as \"" + name + "\"");
    WriteRecordFile(RecordPath(name), record, lock);
  }
  auto task = std::make_shared<CScheduledTask>(*this, record);
  items_[Upper(name)] = task;
  return task;
}

std::shared_ptr<CScheduledTask> CTaskScheduler::Item(const std::string& name) {
  const auto found = items_.find(Upper(name));
  if (found == items_.end()) throw std::runtime_error("there is no task named \"" + name + "\"");
  return found->second;
}

void CTaskScheduler::Delete(const std::string& name) {
  CFolderLock lock(settings_.tasks_folder);
  const std::optional<CTaskRecord> record = ReadOne(name);
  if (!record) throw std::runtime_error("there is no task named \"" + name + "\"");
  if (::unlink(RecordPath(record->name).c_str()) != 0)
    throw std::runtime_error("cannot delete the task file " + RecordPath(record->name) + ": " +
                             std::strerror(errno));
  items_.erase(Upper(name));
}

std::vector<std::shared_ptr<CScheduledTask>> CTaskScheduler::Tasks() {
  std::vector<std::shared_ptr<CScheduledTask>> tasks;
  for (const auto& [key, task] : items_) tasks.push_back(task);
  return tasks;
}

CTaskRecord CTaskScheduler::UpdateRecord(const std::string& name,
                                         const std::function<void(CTaskRecord&)>& update) {
  CFolderLock lock(settings_.tasks_folder);
  std::optional<CTaskRecord> record = ReadOne(name);
  if (!record) throw std::runtime_error("there is no task named \"" + name + "\"");
  update(*record);
  WriteRecordFile(RecordPath(record->name), *record, lock);
  return *record;
}

void CTaskScheduler::LookAtAll(
    const std::function<std::vector<std::string>(std::vector<CTaskRecord>&,
                                                 const std::vector<CDamagedTaskRecord>&)>& look) {
  CFolderLock lock(settings_.tasks_folder);
  // Records of this account that an older runner made its owner's alone
  // become the installation's, so that every account's look reads them,
  // and so do their scripts (one written by hand under a umask that kept
  // it its owner's), so that every account's runner runs them.
  for (const fs::path& file : RecordFiles(settings_.tasks_folder)) {
    for (const fs::path& own : {file, fs::path(file).replace_extension()}) {
      const FileDescriptor fd(::open(own.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
      if (fd.Valid()) ShareOwn(fd.Get(), lock.Folder());
    }
  }
  CFolderRecords all = ReadAll();
  for (const std::string& name : look(all.records, all.damaged))
    for (const CTaskRecord& record : all.records)
      if (Upper(record.name) == Upper(name))
        WriteRecordFile(RecordPath(record.name), record, lock);
}

std::string CTaskScheduler::CrontabLine() const {
  std::string line = "* * * * * " + CronQuote(settings_.runner_program) + " --tasks " +
                     CronQuote(settings_.tasks_folder);
  if (!settings_.registry_file.empty()) line += " --registry " + CronQuote(settings_.registry_file);
  if (!settings_.odbc_sys_ini.empty()) line += " --odbcsysini " + CronQuote(settings_.odbc_sys_ini);
  if (!settings_.odbc_ini.empty()) line += " --odbcini " + CronQuote(settings_.odbc_ini);
  return line + " >/dev/null 2>&1 " + kCrontabTag + settings_.tasks_folder;
}

void CTaskScheduler::EnsureCrontabLine() {
  if (settings_.crontab_program.empty())
    throw std::runtime_error("no crontab program is configured for the task scheduler");
  CProgramResult listed;
  try {
    listed = RunProgram({settings_.crontab_program, "-l"}, {});
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) +
                             "; the task cannot be saved without the program crontab "
                             "(package cron)");
  }
  // "crontab -l" fails saying "no crontab for <user>" when the user has none
  // yet: that is an empty one. Any other failure leaves the crontab unknown,
  // and writing ours would replace the user's other lines.
  std::string current;
  if (listed.status == 0) {
    current = listed.output;
  } else if (listed.errors.find("no crontab for") == std::string::npos) {
    std::string why = Trimmed(listed.errors.substr(0, listed.errors.find('\n')));
    if (why.empty()) why = "exit status " + std::to_string(listed.status);
    throw std::runtime_error("the crontab could not be read, so the runner's line was not "
                             "added (" + why + ")");
  }
  const std::string tag = kCrontabTag + settings_.tasks_folder;
  std::istringstream lines(current);
  for (std::string line; std::getline(lines, line);)
    if (line.size() >= tag.size() && line.compare(line.size() - tag.size(), tag.size(), tag) == 0)
      return;
  std::string updated = current;
  if (!updated.empty() && updated.back() != '\n') updated += '\n';
  updated += CrontabLine() + "\n";
  const CProgramResult written = RunProgram({settings_.crontab_program, "-"}, updated);
  if (written.status != 0)
    throw std::runtime_error("crontab refused the runner's line (exit status " +
                             std::to_string(written.status) + ")");
}

// --- the runner ---

namespace {

// Starts the task's program with the words of its parameters, no shell, and
// records the process or why it did not start. Its look and run time were
// recorded before.
CStartedTask Launch(CTaskScheduler& scheduler, const CTaskRecord& record) {
  CStartedTask started{record.name, 0};
  std::vector<std::string> words = SplitParameters(record.parameters);
  words.insert(words.begin(), record.application);
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::string error;
  if (record.application.empty()) {
    error = "the task names no program";
  } else {
    pid_t pid = 0;
    const int spawned =
        posix_spawn(&pid, record.application.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawned != 0)
      error = "cannot run " + record.application + ": " + std::strerror(spawned);
    else
      started.pid = pid;
  }
  try {
    scheduler.UpdateRecord(record.name, [&](CTaskRecord& stored) {
      stored.start_error = error;
      stored.running_pid = started.pid;
    });
  } catch (const std::runtime_error&) {
    // The record was deleted or damaged since the claim: there is nothing
    // to record the start in, and the process is still waited for.
  }
  return started;
}

// The run of `record` at `now`, recorded before it starts.
void ClaimRun(CTaskRecord& record, std::time_t now) {
  record.last_run_time = now;
  record.last_look = std::max(record.last_look, now);
  record.start_error.clear();
  record.running_pid = 0;
}

// Appends the look's damaged records to the runner's log.
void LogDamaged(const CTaskScheduler& scheduler, const std::vector<CDamagedTaskRecord>& damaged,
                std::time_t now) {
  std::vector<std::string> lines;
  for (const CDamagedTaskRecord& record : damaged)
    lines.push_back("skipped the task file " + record.path + ", which is damaged: " +
                    record.reason);
  AppendRunnerLog(scheduler, lines, now);
}

}  // namespace

bool AppendRunnerLog(const CTaskScheduler& scheduler, const std::vector<std::string>& lines,
                     std::time_t now) {
  if (lines.empty()) return true;
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string text;
  for (std::string line : lines) {
    std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    text += std::string(stamp) + " " + line + "\n";
  }
  // The log belongs to the installation as the tasks folder does: its
  // group and mode, whichever account's runner made it.
  struct stat folder {};
  if (::stat(scheduler.Settings().tasks_folder.c_str(), &folder) != 0) folder.st_mode = 0;
  const FileDescriptor fd(OpenWithMode(scheduler.RunnerLogPath(),
                                       O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                                       SharedFileMode(folder)));
  if (!fd.Valid()) return false;
  ShareOwn(fd.Get(), folder);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return done == text.size();
}

CLookResult StartDueTasks(CTaskScheduler& scheduler, std::time_t now) {
  CLookResult result;
  std::vector<CTaskRecord> claimed;
  scheduler.LookAtAll([&](std::vector<CTaskRecord>& records,
                          const std::vector<CDamagedTaskRecord>& damaged) {
    result.damaged = damaged;
    std::vector<std::string> changed;
    for (CTaskRecord& record : records) {
      const std::optional<std::time_t> due =
          NextRunTime(record.triggers, record.flags, record.last_look);
      if (!due || *due > now) continue;
      if (ProcessAlive(record.running_pid)) {
        // Still running: this run is skipped, not kept for later.
        record.last_look = now;
      } else {
        ClaimRun(record, now);
        claimed.push_back(record);
      }
      changed.push_back(record.name);
    }
    return changed;
  });
  LogDamaged(scheduler, result.damaged, now);
  for (const CTaskRecord& record : claimed) result.started.push_back(Launch(scheduler, record));
  return result;
}

CStartedTask StartTask(CTaskScheduler& scheduler, const std::string& name, std::time_t now) {
  const CTaskRecord record = scheduler.UpdateRecord(name, [&](CTaskRecord& stored) {
    if (ProcessAlive(stored.running_pid))
      throw std::runtime_error("the task " + stored.name + " is running already");
    ClaimRun(stored, now);
  });
  return Launch(scheduler, record);
}

void WaitForTasks(CTaskScheduler& scheduler, const std::vector<CStartedTask>& started) {
  for (const CStartedTask& task : started) {
    if (task.pid == 0) continue;
    int status = 0;
    while (::waitpid(pid_t(task.pid), &status, 0) < 0 && errno == EINTR) {
    }
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    try {
      scheduler.UpdateRecord(task.name, [&](CTaskRecord& stored) {
        stored.last_result = result;
        if (stored.running_pid == task.pid) stored.running_pid = 0;
      });
    } catch (const std::runtime_error&) {
      // Deleted or damaged meanwhile: the other tasks are still recorded.
    }
  }
}
