// The due-task runner's look: a tasks folder of N records, each repeating
// every minute all day, looked at when none is due (every next run time is
// computed, no program starts); and one trigger's next run time alone.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/TaskScheduler.h"

namespace {

const std::time_t kNow = 1'797'300'000;  // 2026-12-15, mid-morning in Europe

CTaskTrigger EveryMinute() {
  CTaskTrigger trigger;
  trigger.begin_year = 2026, trigger.begin_month = 1, trigger.begin_day = 1;
  trigger.minutes_interval = 1;
  trigger.minutes_duration = 1440;
  return trigger;
}

class TaskFolder {
 public:
  explicit TaskFolder(int tasks) {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/nvx-tasks-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    for (int task = 0; task < tasks; ++task) {
      CTaskRecord record;
      record.name = "Task " + std::to_string(task);
      record.application = "/bin/true";
      record.triggers = {EveryMinute()};
      record.last_look = kNow;  // just looked: nothing is due
      std::ofstream(path_ + "/" + TaskScriptName(record.name) + ".job")
          << SerializeTaskRecord(record);
    }
  }
  ~TaskFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_LookAtTasks(benchmark::State& state) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  const TaskFolder folder(int(state.range(0)));
  CTaskSchedulerSettings settings;
  settings.tasks_folder = folder.Path();
  CTaskScheduler scheduler(settings);
  for (auto _ : state) {
    const CLookResult look = StartDueTasks(scheduler, kNow + 30);
    if (!look.started.empty() || !look.damaged.empty()) state.SkipWithError("a task was due");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LookAtTasks)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_NextRunTimeEveryMinute(benchmark::State& state) {
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  const std::vector<CTaskTrigger> triggers = {EveryMinute()};
  std::time_t after = kNow;
  for (auto _ : state) benchmark::DoNotOptimize(NextRunTime(triggers, 0, after++));
}
BENCHMARK(BM_NextRunTimeEveryMinute)->Unit(benchmark::kMicrosecond);

}  // namespace
