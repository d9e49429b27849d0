// The pumped timer ticks on the pumping thread only, at its interval, and
// stops pumping when the caller's condition holds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "objectmodel/nvxTimer.h"

namespace {

using std::chrono::milliseconds;

TEST(nvxPumpedTimerTest, TicksOnThePumpingThreadAtItsInterval) {
  nvxPumpedTimer timer;
  int ticks = 0;
  std::thread::id ticked_on;
  std::vector<std::chrono::steady_clock::time_point> ticked_at;
  timer.SetTimerHandler([&] {
    ++ticks;
    ticked_on = std::this_thread::get_id();
    ticked_at.push_back(std::chrono::steady_clock::now());
  });
  timer.SetInterval(40);
  const auto enabled_at = std::chrono::steady_clock::now();
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Pump(milliseconds(5000), [&] { return ticks >= 3; }));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(ticked_on, std::this_thread::get_id());
  // The k-th tick comes no sooner than k intervals after the enabling (a
  // lower bound only: a busy machine may make ticks late, never early).
  for (size_t tick = 0; tick < ticked_at.size(); ++tick)
    EXPECT_GE(ticked_at[tick] - enabled_at, milliseconds(40) * int(tick + 1)) << "tick " << tick;
}

TEST(nvxPumpedTimerTest, DisabledOrZeroIntervalNeverTicks) {
  for (const auto& [enabled, interval] : {std::pair{false, 10}, std::pair{true, 0}}) {
    nvxPumpedTimer timer;
    int ticks = 0;
    timer.SetTimerHandler([&] { ++ticks; });
    timer.SetInterval(interval);
    timer.SetEnabled(enabled);
    EXPECT_FALSE(timer.Pump(milliseconds(30)));
    EXPECT_EQ(ticks, 0);
  }
}

TEST(nvxManualTimerTest, FiresOnlyWhenEnabled) {
  nvxManualTimer timer;
  int ticks = 0;
  timer.SetTimerHandler([&] { ++ticks; });
  timer.SetInterval(1000);
  EXPECT_FALSE(timer.Fire());
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Fire());
  EXPECT_EQ(ticks, 1);
}

}  // namespace
