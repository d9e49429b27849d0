#include "platform/TaskScheduler.h"

#include <fcntl.h>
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
#include <sstream>
#include <stdexcept>

#include "platform/CodePage.h"
#include "platform/File.h"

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

// The instant of a local wall-clock time given as a day and a minute of that
// day (which may run past midnight). A time a clock change skips gives the
// first minute after the gap; a doubled time gives its first occurrence.
std::time_t LocalInstant(sys_days day, long minute) {
  day += days(minute / kMinutesPerDay);
  minute %= kMinutesPerDay;
  const year_month_day ymd(day);
  std::tm wanted{};
  wanted.tm_year = int(ymd.year()) - 1900;
  wanted.tm_mon = int(unsigned(ymd.month())) - 1;
  wanted.tm_mday = int(unsigned(ymd.day()));
  wanted.tm_hour = int(minute / 60);
  wanted.tm_min = int(minute % 60);
  const auto wall = [](std::time_t t) {
    std::tm local{};
    localtime_r(&t, &local);
    return std::tuple(local.tm_year, local.tm_mon, local.tm_mday, local.tm_hour, local.tm_min);
  };
  const auto target = std::tuple(wanted.tm_year, wanted.tm_mon, wanted.tm_mday, wanted.tm_hour,
                                 wanted.tm_min);
  std::optional<std::time_t> best;
  for (int dst : {0, 1}) {
    std::tm attempt = wanted;
    attempt.tm_isdst = dst;
    const std::time_t t = mktime(&attempt);
    if (t != std::time_t(-1) && wall(t) == target && (!best || t < *best)) best = t;
  }
  if (best) return *best;
  // Skipped by a clock change: the first instant whose wall clock lies
  // past the wanted time.
  std::tm attempt = wanted;
  attempt.tm_isdst = -1;
  std::time_t t = mktime(&attempt);
  while (wall(t - 60) > target) t -= 60;
  while (wall(t) < target) t += 60;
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
      for (sys_days day = from; day < from + days(7 * n + 7); day += days(1)) {
        const long week = (day - days(Weekday(day)) - first_week).count() / 7;
        if (week % n == 0 && (trigger.days_of_week & (1 << Weekday(day))) != 0) return day;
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
    for (long m = 0; m < span; m += repeats ? trigger.minutes_interval : span) {
      const std::time_t t = LocalInstant(*next, start + m);
      if (t > after) {
        if (!best || t < *best) best = t;
        break;
      }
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

// The folder's lock, held while a record is read, changed and written.
class CFolderLock {
 public:
  explicit CFolderLock(const std::string& folder) {
    const std::string path = folder + "/.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock the tasks folder " + folder + ": " +
                               std::strerror(errno));
  }
  ~CFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CFolderLock(const CFolderLock&) = delete;
  CFolderLock& operator=(const CFolderLock&) = delete;

 private:
  int fd_ = -1;
};

void WriteRecordFile(const std::string& path, const CTaskRecord& record) {
  const std::string text = SerializeTaskRecord(record);
  const std::string temp = path + ".tmp";
  File file;
  FileOpenOptions options;
  options.permissions = 0600;
  options.delete_on_close = true;
  const FileOpenResult opened = file.Open(temp, FileMode::kCreateTruncate, FileShare::kExclusive,
                                          options);
  if (!opened.Opened())
    throw std::runtime_error("cannot write the task file " + temp + ": " + opened.Describe());
  if (::chmod(temp.c_str(), 0600) != 0)
    throw std::runtime_error("cannot protect the task file " + temp + ": " + std::strerror(errno));
  file.Write(text.data(), text.size());
  PublishFile(temp, path);
  file.SetDeleteOnClose(false);
}

std::optional<CTaskRecord> ReadRecordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    return ParseTaskRecord(text.str());
  } catch (const std::runtime_error& e) {
    throw std::runtime_error("the task file " + path + " is damaged: " + e.what());
  }
}

// Runs a program with arguments and optional input; returns its exit
// status and output. Throws when it cannot be started.
struct CProgramResult {
  int status = 0;
  std::string output;
};

CProgramResult RunProgram(const std::vector<std::string>& words, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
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
  CProgramResult result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;)
    result.output.append(buffer, size_t(n));
  ::close(out_pipe[0]);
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

std::string TriggerText(const CTaskTrigger& t) {
  char time[16];
  std::snprintf(time, sizeof time, "%02d:%02d", t.start_hour, t.start_minute);
  std::ostringstream text;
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
      CTaskTrigger t;
      if (!(fields >> t.trigger_type >> t.days_interval >> t.weeks_interval >> t.days_of_week >>
            t.day_of_month >> t.months >> t.begin_year >> t.begin_month >> t.begin_day >>
            t.start_hour >> t.start_minute >> t.minutes_duration >> t.minutes_interval) ||
          !year_month_day(std::chrono::year(t.begin_year) / t.begin_month / t.begin_day).ok() ||
          t.start_hour < 0 || t.start_hour > 23 || t.start_minute < 0 || t.start_minute > 59 ||
          t.day_of_month < 1 || t.day_of_month > 31 || t.minutes_duration < 0 ||
          t.minutes_interval < 0)
        throw std::runtime_error("a damaged trigger: " + value);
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
  std::vector<std::string> words = {s.runner_program, "--tasks", s.tasks_folder,
                                    "--run", record_.name};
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

std::vector<CTaskRecord> CTaskScheduler::ReadAll() const {
  std::error_code error;
  fs::directory_iterator it(settings_.tasks_folder, error);
  if (error)
    throw std::runtime_error("cannot read the tasks folder " + settings_.tasks_folder + ": " +
                             error.message());
  std::vector<CTaskRecord> all;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() != kRecordSuffix) continue;
    if (std::optional<CTaskRecord> record = ReadRecordFile(entry.path().string()))
      all.push_back(std::move(*record));
  }
  std::sort(all.begin(), all.end(),
            [](const CTaskRecord& a, const CTaskRecord& b) { return Upper(a.name) < Upper(b.name); });
  return all;
}

std::optional<CTaskRecord> CTaskScheduler::Find(const std::vector<CTaskRecord>& all,
                                                const std::string& name) const {
  for (const CTaskRecord& record : all)
    if (Upper(record.name) == Upper(name)) return record;
  return std::nullopt;
}

void CTaskScheduler::Refresh() {
  std::map<std::string, std::shared_ptr<CScheduledTask>> items;
  for (CTaskRecord& record : ReadAll()) {
    const std::string key = Upper(record.name);
    items[key] = std::make_shared<CScheduledTask>(*this, std::move(record));
  }
  items_ = std::move(items);
}

std::shared_ptr<CScheduledTask> CTaskScheduler::NewTask(const std::string& name) {
  CheckTaskName(name);
  CTaskRecord record;
  record.name = name;
  record.last_look = settings_.clock();
  {
    CFolderLock lock(settings_.tasks_folder);
    for (const CTaskRecord& other : ReadAll()) {
      if (Upper(other.name) == Upper(name))
        throw std::invalid_argument("a task named \"" + other.name + "\" exists already");
      if (Upper(TaskScriptName(other.name)) == Upper(TaskScriptName(name)))
        throw std::invalid_argument("the task \"" + other.name +
                                    "\" has the same script file as \"" + name + "\"");
    }
    WriteRecordFile(RecordPath(name), record);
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
  const std::optional<CTaskRecord> record = Find(ReadAll(), name);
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
  std::optional<CTaskRecord> record = Find(ReadAll(), name);
  if (!record) throw std::runtime_error("there is no task named \"" + name + "\"");
  update(*record);
  WriteRecordFile(RecordPath(record->name), *record);
  return *record;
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
  // "crontab -l" fails when the user has no crontab yet: that is an empty one.
  const std::string current = listed.status == 0 ? listed.output : std::string();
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

// Starts the task's program with the words of its parameters, no shell.
CStartedTask Launch(CTaskScheduler& scheduler, const CTaskRecord& record, std::time_t now) {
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
  scheduler.UpdateRecord(record.name, [&](CTaskRecord& stored) {
    stored.last_run_time = now;
    stored.last_look = std::max(stored.last_look, now);
    stored.start_error = error;
    stored.running_pid = started.pid;
  });
  return started;
}

}  // namespace

std::vector<CStartedTask> StartDueTasks(CTaskScheduler& scheduler, std::time_t now) {
  scheduler.Refresh();
  std::vector<CStartedTask> started;
  for (const std::shared_ptr<CScheduledTask>& task : scheduler.Tasks()) {
    const CTaskRecord& record = task->Record();
    const std::optional<std::time_t> due =
        NextRunTime(record.triggers, record.flags, record.last_look);
    if (!due || *due > now) continue;
    if (ProcessAlive(record.running_pid)) {
      // Still running: this run is skipped, not kept for later.
      scheduler.UpdateRecord(record.name,
                             [&](CTaskRecord& stored) { stored.last_look = now; });
      continue;
    }
    started.push_back(Launch(scheduler, record, now));
  }
  return started;
}

CStartedTask StartTask(CTaskScheduler& scheduler, const std::string& name, std::time_t now) {
  scheduler.Refresh();
  const CTaskRecord record = scheduler.Item(name)->Record();
  if (ProcessAlive(record.running_pid))
    throw std::runtime_error("the task " + record.name + " is running already");
  return Launch(scheduler, record, now);
}

void WaitForTasks(CTaskScheduler& scheduler, const std::vector<CStartedTask>& started) {
  for (const CStartedTask& task : started) {
    if (task.pid == 0) continue;
    int status = 0;
    while (::waitpid(pid_t(task.pid), &status, 0) < 0 && errno == EINTR) {
    }
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    scheduler.UpdateRecord(task.name, [&](CTaskRecord& stored) {
      stored.last_result = result;
      if (stored.running_pid == task.pid) stored.running_pid = 0;
    });
  }
}
