// The task scheduler: next run times on a fixed clock in a zone with clock
// changes, record files, names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/TaskScheduler.h"
#include "platform/tests/support/DecimalCommaLocale.h"
#include "platform/tests/support/TempFolder.h"

namespace {

// Central European time: clocks go forward at 02:00 on the last Sunday of
// March and back at 03:00 on the last Sunday of October.
class LocalZone : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = ::getenv("TZ");
    old_ = old ? old : "";
    had_ = old != nullptr;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string old_;
  bool had_ = false;
};

// A word quoted for /bin/sh.
std::string ShellQuote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::time_t At(const char* text) {
  std::tm local{};
  ::strptime(text, "%Y-%m-%d %H:%M", &local);
  local.tm_isdst = -1;
  return ::mktime(&local);
}

std::string Text(std::optional<std::time_t> t) {
  if (!t) return "never";
  std::tm local{};
  ::localtime_r(&*t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local);
  return text;
}

CTaskTrigger Daily(int every, const char* begin, int hour, int minute) {
  CTaskTrigger t;
  t.days_interval = every;
  std::sscanf(begin, "%d-%d-%d", &t.begin_year, &t.begin_month, &t.begin_day);
  t.start_hour = hour;
  t.start_minute = minute;
  return t;
}

TEST_F(LocalZone, NextRunTimes) {
  CTaskTrigger every3 = Daily(3, "2026-01-01", 1, 0);
  CTaskTrigger weekly = Daily(1, "2026-12-16", 1, 0);  // a Wednesday
  weekly.trigger_type = kTriggerWeekly;
  weekly.days_of_week = 8 | 64;  // Wednesday and Saturday
  weekly.weeks_interval = 2;
  CTaskTrigger day31 = Daily(1, "2026-03-31", 4, 0);
  day31.trigger_type = kTriggerMonthly;
  day31.day_of_month = 31;
  CTaskTrigger repeat = Daily(1, "2026-01-01", 23, 0);
  repeat.minutes_interval = 30;
  repeat.minutes_duration = 120;
  CTaskTrigger gap = Daily(1, "2026-01-01", 2, 30);  // 02:30 is lost on 2026-03-29
  CTaskTrigger doubled = Daily(1, "2026-01-01", 2, 30);
  doubled.minutes_interval = 20;
  doubled.minutes_duration = 60;
  CTaskTrigger future = Daily(1, "2027-02-01", 6, 15);

  struct Case {
    const char* what;
    CTaskTrigger trigger;
    uint32_t flags;
    const char* after;
    const char* next;
  } cases[] = {
      {"every 3 days, on a run day before the start", every3, 0, "2026-01-04 00:30",
       "2026-01-04 01:00 CET"},
      {"every 3 days, after the start", every3, 0, "2026-01-04 01:00", "2026-01-07 01:00 CET"},
      {"weekly, the next bit this week", weekly, 0, "2026-12-16 02:00", "2026-12-19 01:00 CET"},
      {"weekly, every second week", weekly, 0, "2026-12-19 02:00", "2026-12-30 01:00 CET"},
      {"day 31 skips April", day31, 0, "2026-03-31 05:00", "2026-05-31 04:00 CEST"},
      {"repetition runs past midnight", repeat, 0, "2026-01-01 23:40", "2026-01-02 00:00 CET"},
      {"repetition ends before its duration", repeat, 0, "2026-01-02 00:30",
       "2026-01-02 23:00 CET"},
      {"a start lost to the clock change runs after the gap", gap, 0, "2026-03-29 01:00",
       "2026-03-29 03:00 CEST"},
      {"the day after the gap is normal", gap, 0, "2026-03-29 03:00", "2026-03-30 02:30 CEST"},
      {"a doubled hour runs once", gap, 0, "2026-10-25 01:00", "2026-10-25 02:30 CEST"},
      {"disabled", every3, kTaskDisabled, "2026-01-01 00:00", "never"},
      {"a future begin date", future, 0, "2026-12-15 12:00", "2027-02-01 06:15 CET"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Text(NextRunTime({c.trigger}, c.flags, At(c.after))), c.next) << c.what;

  // In the doubled hour a repeated start is not run twice.
  std::vector<std::string> runs;
  std::time_t t = At("2026-10-25 01:59");  // 02:00 is doubled: mktime may take either
  for (int i = 0; i < 4; ++i) runs.push_back(Text(t = *NextRunTime({doubled}, 0, t)));
  EXPECT_EQ(runs, (std::vector<std::string>{"2026-10-25 02:30 CEST", "2026-10-25 02:50 CEST",
                                            "2026-10-25 03:10 CET", "2026-10-26 02:30 CET"}));
  // Two triggers: the earlier start wins.
  EXPECT_EQ(Text(NextRunTime({every3, future}, 0, At("2027-02-01 06:00"))),
            "2027-02-01 06:15 CET");
  EXPECT_EQ(TriggerText(weekly),
            "At 01:00 every 2 weeks on Wednesday, Saturday, starting 2026-12-16");
}

TEST(TaskParameters, SplitAtBlanksOutsideQuotes) {
  EXPECT_EQ(SplitParameters("-c \"/a folder/My_Task\""),
            (std::vector<std::string>{"-c", "/a folder/My_Task"}));
  EXPECT_EQ(SplitParameters("  a  \"\" b\"c d\""), (std::vector<std::string>{"a", "", "bc d"}));
}

class TaskRecords : public testing::Test {
 protected:
  TempFolder folder_;
  std::string crontab_file_ = folder_ / "crontab.txt";
  std::string fake_crontab_ = folder_ / "crontab";
  void SetUp() override {
    std::ofstream(fake_crontab_) << "#!/bin/sh\nif [ \"$1\" = -l ]; then cat '" << crontab_file_
                                 << "' 2>/dev/null || { echo \"no crontab for $USER\" >&2; "
                                    "exit 1; }; else cat > '"
                                 << crontab_file_ << "'; fi\n";
    ::chmod(fake_crontab_.c_str(), 0700);
    std::filesystem::create_directory(folder_ / "tasks");
  }
  CTaskSchedulerSettings Settings() {
    CTaskSchedulerSettings s;
    s.tasks_folder = folder_ / "tasks";
    s.runner_program = "/opt/my norvex/nvxtaskrun";
    s.crontab_program = fake_crontab_;
    s.registry_file = "/srv/it's/registry.conf";
    s.clock = [] { return std::time_t(1'800'000'000); };
    return s;
  }
};

TEST_F(TaskRecords, RoundTripLookupAndIdentity) {
  CTaskScheduler scheduler(Settings());
  auto task = scheduler.NewTask("Orders Update");
  task->SetApplicationName("/bin/true");
  task->SetParameters("-c \"/x/Orders_Update\"");
  task->SetCreator("Norvex;Update;Orders");
  task->Triggers().push_back(Daily(2, "2027-01-01", 1, 0));
  task->SetFlags(kTaskDisabled);
  task->Save();

  // The tasks folder (made 0755 here) is the installation's now, and so is
  // the record: its group, and nobody else's.
  struct stat folder {};
  ASSERT_EQ(::stat((folder_ / "tasks").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 02770u);
  struct stat info {};
  ASSERT_EQ(::stat(scheduler.RecordPath("Orders Update").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, folder.st_gid);

  scheduler.Refresh();
  auto again = scheduler.Item("ORDERS update");
  EXPECT_EQ(again.get(), scheduler.Item("orders UPDATE").get());
  EXPECT_EQ(again->Record().triggers, task->Record().triggers);
  EXPECT_EQ(again->Creator(), "Norvex;Update;Orders");
  EXPECT_EQ(again->Flags(), kTaskDisabled);
  EXPECT_EQ(again->NextRunTime(), 0);
  scheduler.Refresh();
  EXPECT_NE(scheduler.Item("Orders Update").get(), again.get());

  // One tagged line, added once; a value with a line break is refused.
  task->Save();
  std::ifstream crontab(crontab_file_);
  std::string line, all;
  int lines = 0;
  while (std::getline(crontab, line)) ++lines, all = line;
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(all, scheduler.CrontabLine());
  EXPECT_NE(all.find("'/opt/my norvex/nvxtaskrun' --tasks "), std::string::npos);
  EXPECT_NE(all.find("--registry '/srv/it'\\''s/registry.conf'"), std::string::npos);
  EXPECT_THROW(task->SetParameters("a\nb"), std::invalid_argument);

  scheduler.Delete("orders update");
  EXPECT_THROW(scheduler.Item("Orders Update"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(scheduler.RecordPath("Orders Update")));
}

// A task's script written by hand under umask 077 is handed to the group
// at the owner's runner's next look, as its record is, so that another
// account's runner runs it; a script with another name as well (another
// file of the owner that a member linked there) is left as it is. The
// script stayed the owner's alone and the other account's run failed.
TEST_F(TaskRecords, AScriptWrittenByHandIsHandedToTheGroup) {
  CTaskScheduler scheduler(Settings());
  for (const char* name : {"Nightly Update", "Linked Update"}) {
    auto task = scheduler.NewTask(name);
    task->SetApplicationName("/bin/true");
    task->Save();
  }
  const std::string script = folder_ / "tasks/Nightly_Update";
  const std::string linked = folder_ / "tasks/Linked_Update";
  const std::string private_file = folder_ / "private";
  for (const std::string& file : {script, private_file}) {
    std::ofstream(file) << "UPDATE FINDEX ARTICLES\n";
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  }
  std::filesystem::create_hard_link(private_file, linked);
  scheduler.LookAtAll([](std::vector<CTaskRecord>&, const std::vector<CDamagedTaskRecord>&) {
    return std::vector<std::string>{};
  });
  struct stat folder {};
  ASSERT_EQ(::stat((folder_ / "tasks").c_str(), &folder), 0);
  struct stat info {};
  ASSERT_EQ(::stat(script.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_gid, folder.st_gid);
  ASSERT_EQ(::stat(private_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(TaskRecords, RefusedNamesAndDamagedRecords) {
  CTaskScheduler scheduler(Settings());
  scheduler.NewTask("Nightly Build");
  for (const char* name : {"", "  ", "a/b", "a\\b", "..", "x\ty", "a\"b", "NIGHTLY build",
                           "Nightly_Build"})
    EXPECT_THROW(scheduler.NewTask(name), std::invalid_argument) << name;
  for (const char* text :
       {"", "Name=x\n", "NorvexTask 1\nFlags=1\n", "NorvexTask 1\nName=x\nFlags=z\n",
        "NorvexTask 1\nName=x\nTrigger=1 1 1\n", "NorvexTask 1\nName=x\nTrigger=1 1 1 0 1 4095 2026 2 30 1 0 0 0\n",
        "NorvexTask 1\nName=x\nColour=red\n"})
    EXPECT_THROW(ParseTaskRecord(text), std::runtime_error) << text;
}

TEST_F(TaskRecords, SaveWithoutCrontabFailsSayingSo) {
  CTaskSchedulerSettings settings = Settings();
  settings.crontab_program = folder_ / "no-such-crontab";
  CTaskScheduler scheduler(settings);
  auto task = scheduler.NewTask("T");
  try {
    task->Save();
    FAIL() << "saved without crontab";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("package cron"), std::string::npos) << e.what();
  }
}

// What the schedule dialog cannot make, the record reader refuses: a
// trigger outside the dialog's bounds would make the runner loop for years.
TEST(TaskRecordBounds, TriggersOutsideTheDialogsBoundsAreDamaged) {
  struct Case {
    const char* name;
    const char* trigger;  // the value of one Trigger line
    bool accepted;
  } cases[] = {
      {"DailyEveryDay", "1 1 1 0 1 4095 2026 12 15 1 0 0 0", true},
      {"RepeatedAllDay", "1 1 1 0 1 4095 2026 12 15 0 0 1440 1439", true},
      {"WeeklyLongest", "2 1 32767 127 1 4095 2026 12 15 1 0 0 0", true},
      {"MonthlyOneMonth", "3 1 1 0 31 2048 2026 12 15 1 0 0 0", true},
      {"HugeWeeksInterval", "2 1 2147483647 8 1 4095 2026 12 15 1 0 0 0", false},
      {"HugeDaysInterval", "1 2147483647 1 0 1 4095 2026 12 15 1 0 0 0", false},
      {"ZeroDaysInterval", "1 0 1 0 1 4095 2026 12 15 1 0 0 0", false},
      {"UnknownType", "4 1 1 0 1 4095 2026 12 15 1 0 0 0", false},
      {"WeeklyWithoutDays", "2 1 1 0 1 4095 2026 12 15 1 0 0 0", false},
      {"WeekdayBitsBeyondSaturday", "2 1 1 128 1 4095 2026 12 15 1 0 0 0", false},
      {"MonthlyWithoutMonths", "3 1 1 0 1 0 2026 12 15 1 0 0 0", false},
      {"MonthBitsBeyondDecember", "3 1 1 0 1 4096 2026 12 15 1 0 0 0", false},
      {"RepeatLongerThanADay", "1 1 1 0 1 4095 2026 12 15 1 0 2147483647 1", false},
      {"RepeatIntervalOfADay", "1 1 1 0 1 4095 2026 12 15 1 0 1440 1440", false},
      {"RepeatWithoutInterval", "1 1 1 0 1 4095 2026 12 15 1 0 60 0", false},
      {"BeginBeyondYear9999", "1 1 1 0 1 4095 32000 12 15 1 0 0 0", false},
      {"TrailingField", "1 1 1 0 1 4095 2026 12 15 1 0 0 0 7", false},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("NorvexTask 1\nName=x\nTrigger=") + c.trigger + "\n";
    if (c.accepted)
      EXPECT_NO_THROW(ParseTaskRecord(text)) << c.name;
    else
      EXPECT_THROW(ParseTaskRecord(text), std::runtime_error) << c.name;
  }
}

// A program that made German number formats global writes and reads
// records and trigger texts with digits that no point groups.
TEST(TaskRecordText, SameDigitsUnderADecimalCommaLocale) {
  CTaskRecord record;
  record.name = "Nightly";
  record.flags = 4096;
  record.triggers = {Daily(1000, "2026-12-15", 1, 0)};
  record.last_run_time = 1765800000;
  record.running_pid = 123456;
  const std::string text = SerializeTaskRecord(record);
  const std::string trigger = TriggerText(record.triggers[0]);
  EXPECT_EQ(trigger, "At 01:00 every 1000 days, starting 2026-12-15");

  const DecimalCommaLocale german;
  ASSERT_EQ(german.Failure(), "");
  EXPECT_EQ(SerializeTaskRecord(record), text);
  EXPECT_NE(text.find("\nLastRunTime=1765800000\n"), std::string::npos) << text;
  EXPECT_EQ(TriggerText(record.triggers[0]), trigger);
  const CTaskRecord read = ParseTaskRecord(text);
  EXPECT_EQ(read.triggers, record.triggers);
  EXPECT_EQ(read.flags, record.flags);
  EXPECT_EQ(read.last_run_time, record.last_run_time);
  EXPECT_EQ(read.running_pid, record.running_pid);
}

// One damaged, one oversized (sparse, 200 MB) record: the folder still
// reads, the good task is listed and the others are reported by file.
TEST_F(TaskRecords, DamagedAndOversizedRecordsAreSkippedAndListed) {
  CTaskScheduler scheduler(Settings());
  scheduler.NewTask("Good");
  std::ofstream(folder_ / "tasks/Broken.job") << "NorvexTask 1\nName=Broken\nColour=red\n";
  {
    std::ofstream(folder_ / "tasks/Huge.job") << "NorvexTask 1\nName=Huge\n";
  }
  std::filesystem::resize_file(folder_ / "tasks/Huge.job", 200u << 20);
  ASSERT_NO_THROW(scheduler.Refresh());
  ASSERT_EQ(scheduler.Tasks().size(), 1u);
  EXPECT_EQ(scheduler.Tasks()[0]->Name(), "Good");
  std::vector<std::string> damaged;
  for (const CDamagedTaskRecord& record : scheduler.DamagedRecords())
    damaged.push_back(std::filesystem::path(record.path).filename().string() + ": " +
                      record.reason);
  EXPECT_EQ(damaged, (std::vector<std::string>{"Broken.job: an unknown field: Colour",
                                               "Huge.job: it is larger than 65536 bytes"}));
  // The good task still changes; the damaged one is not overwritten.
  auto good = scheduler.Item("good");
  good->SetCreator("Norvex;Update;Orders");
  EXPECT_NO_THROW(good->Save());
  EXPECT_THROW(scheduler.UpdateRecord("Broken", [](CTaskRecord&) {}), std::runtime_error);
  EXPECT_THROW(scheduler.NewTask("broken"), std::runtime_error);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "tasks/Huge.job"), 200u << 20);
}

// "crontab -l" failing for another reason than a missing crontab is an
// error, and nothing is written over the crontab it could not read.
TEST_F(TaskRecords, UnreadableCrontabIsNeverWritten) {
  const std::string failing = folder_ / "failing-crontab";
  std::ofstream(failing) << "#!/bin/sh\nif [ \"$1\" = -l ]; then echo 'crontab: cannot open "
                            "/var/spool/cron/crontabs/ann: Permission denied' >&2; exit 1; "
                            "fi\ncat > '"
                         << crontab_file_ << "'\n";
  ::chmod(failing.c_str(), 0700);
  CTaskSchedulerSettings settings = Settings();
  settings.crontab_program = failing;
  CTaskScheduler scheduler(settings);
  auto task = scheduler.NewTask("T");
  try {
    task->Save();
    FAIL() << "saved over an unreadable crontab";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(crontab_file_));
}

// Cron cuts a command at an unescaped "%" (the rest becomes its input) and
// turns "\%" into "%". The line, run the way cron runs it, hands the runner
// a tasks folder holding "%" whole, and the line is recognised again.
TEST_F(TaskRecords, CrontabLineCarriesAPercentSign) {
  const std::string tasks = folder_ / "50% done";
  std::filesystem::create_directory(tasks);
  const std::string runner = folder_ / "runner";
  const std::string args = folder_ / "args.txt";
  std::ofstream(runner) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" << args
                        << "'\n";
  ::chmod(runner.c_str(), 0700);
  CTaskSchedulerSettings settings = Settings();
  settings.tasks_folder = tasks;
  settings.runner_program = runner;
  settings.registry_file.clear();
  CTaskScheduler scheduler(settings);
  scheduler.NewTask("T")->Save();
  scheduler.NewTask("U")->Save();
  std::ifstream crontab(crontab_file_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(crontab, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  // cron: the five time fields off, the command up to the first unescaped
  // "%", each "\%" as "%".
  std::string command, fields = lines[0];
  for (int field = 0; field < 5; ++field) fields = fields.substr(fields.find(' ') + 1);
  for (size_t at = 0; at < fields.size() && fields[at] != '%'; ++at) {
    if (fields[at] == '\\' && at + 1 < fields.size() && fields[at + 1] == '%') ++at;
    command += fields[at];
  }
  EXPECT_EQ(std::system(("/bin/sh -c " + ShellQuote(command)).c_str()), 0);
  std::ifstream got(args);
  std::stringstream text;
  text << got.rdbuf();
  EXPECT_EQ(text.str(), "[--tasks]\n[" + tasks + "]\n");
}

}  // namespace
