// Ten reader processes read a findex while another process rebuilds it in
// a loop: every read gives the words of one complete build or the lock
// time-out 42, never another error or a crash. An eleventh reader, while
// ten hold their counts, waits and gets 42.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "builder/SaFIndex.h"
#include "core/sharing/LockManager.h"
#include "errors/ErrorNumbers.h"
#include "tests/reliability/ReliabilityFolder.h"

using nvx_test::ReliabilityFolder;
using nvx_test::Thrown;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReaders = 10;

bool LongTests() {
  const char* value = std::getenv("NVX_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// What one reader process saw, written as one line to the report pipe.
struct ReaderReport {
  int reads = 0;
  int timeouts = 0;
  int wrong = 0;
};

class ConcurrencyTest : public testing::Test {
 protected:
  void SetUp() override {
    folder_.MakeTable("alpha", "ALPHA", 1, 80);
    folder_.MakeTable("beta", "BETA", 1, 100);
    ASSERT_EQ(folder_.Run(kBuild[1]).number, -1);
    words_[1] = folder_.Words("NEWS");
    ASSERT_EQ(folder_.Run(kBuild[0]).number, -1);
    words_[0] = folder_.Words("NEWS");
    ASSERT_NE(words_[0], words_[1]);
  }

  // The reader process: reads until the stop file appears (bounded in
  // count and time), then writes its report and ends.
  [[noreturn]] void ReaderMain(int report_fd, const std::string& stop_file) {
    ReaderReport report;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(LongTests() ? 300 : 60);
    const int max_reads = LongTests() ? 1000000 : 100000;
    while (report.reads < max_reads && Clock::now() < deadline &&
           !std::filesystem::exists(stop_file)) {
      Thrown error;
      const std::vector<std::string> words = folder_.Words("NEWS", &error);
      ++report.reads;
      // A short pause between reads, as a searching client makes, lets
      // the writer find all ten counts free now and then.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (error.number == kErrLockTimeout) {
        ++report.timeouts;
      } else if (error.number != -1 || (words != words_[0] && words != words_[1])) {
        ++report.wrong;
        std::fprintf(stderr, "reader %d: %s\n", static_cast<int>(::getpid()),
                     error.text.c_str());
      }
    }
    const std::string line = std::to_string(report.reads) + " " +
                             std::to_string(report.timeouts) + " " +
                             std::to_string(report.wrong) + "\n";
    const ssize_t written = ::write(report_fd, line.data(), line.size());
    ::_exit(written == static_cast<ssize_t>(line.size()) && report.wrong == 0 ? 0 : 1);
  }

  static constexpr const char* kBuild[2] = {
      "CREATE FINDEX news ON alpha title KEY id",
      "CREATE FINDEX news ON beta title KEY id;UPDATE FINDEX news REBUILD"};

  ReliabilityFolder folder_;
  std::vector<std::string> words_[2];
};

TEST_F(ConcurrencyTest, ReadersSeeTheOldOrTheNewFindexWhileItIsRebuilt) {
  const std::string stop_file = folder_.Root() + "/stop";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> readers;
  for (int reader = 0; reader < kReaders; ++reader) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ReaderMain(report[1], stop_file);
    }
    readers.push_back(pid);
  }
  ::close(report[1]);

  // The writer: rebuilds in a loop (bounded in count and time); a publish
  // may time out (42) while readers hold their counts, and the next one
  // goes on.
  const int rebuilds = LongTests() ? 200 : 20;
  const pid_t writer = ::fork();
  if (writer == 0) {
    int failures = 0;
    int published = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(40);
    for (int round = 0; round < rebuilds && Clock::now() < deadline; ++round) {
      const Thrown thrown = folder_.Run(kBuild[round % 2]);
      if (thrown.number == -1) {
        ++published;
      } else if (thrown.number != kErrLockTimeout) {
        std::fprintf(stderr, "writer: %s\n", thrown.text.c_str());
        ++failures;
      }
    }
    ::_exit(failures == 0 && published > 0 ? 0 : 1);
  }
  EXPECT_EQ(nvx_test::Reap(writer), 0);
  std::ofstream(stop_file) << "stop";

  for (pid_t pid : readers) EXPECT_EQ(nvx_test::Reap(pid), 0);
  ReaderReport total;
  FILE* lines = ::fdopen(report[0], "r");
  ASSERT_NE(lines, nullptr);
  ReaderReport one;
  int reports = 0;
  while (std::fscanf(lines, "%d %d %d", &one.reads, &one.timeouts, &one.wrong) == 3) {
    total.reads += one.reads;
    total.timeouts += one.timeouts;
    total.wrong += one.wrong;
    ++reports;
  }
  std::fclose(lines);
  EXPECT_EQ(reports, kReaders);
  EXPECT_EQ(total.wrong, 0);
  EXPECT_GT(total.reads, total.timeouts);
  RecordProperty("reads", total.reads);
  RecordProperty("timeouts", total.timeouts);
  // Whatever the last publish was, the findex is whole and free.
  EXPECT_EQ(folder_.Run(kBuild[0]).number, -1);
  EXPECT_EQ(folder_.Words("NEWS"), words_[0]);
}

TEST_F(ConcurrencyTest, EleventhReaderTimesOutWhileTenCountsAreHeld) {
  std::vector<std::unique_ptr<CLockManager>> held;
  for (int reader = 0; reader < kReaders; ++reader) {
    held.push_back(std::make_unique<CLockManager>());
    held.back()->SetLockName("PUBLIC", "NEWS", kFindexFileLock, 0);
    held.back()->LockReader();
  }
  Thrown error;
  folder_.Words("NEWS", &error);
  EXPECT_EQ(error.number, kErrLockTimeout) << error.text;
  // A writer cannot publish either.
  EXPECT_EQ(folder_.Run(kBuild[1]).number, kErrLockTimeout);
  held.pop_back();
  EXPECT_EQ(folder_.Words("NEWS", &error), words_[0]);
  EXPECT_EQ(error.number, -1) << error.text;
}

}  // namespace
