// The pumped timer ticks on the pumping thread only, at its interval, and
// stops pumping when the caller's condition holds.
#include <gtest/gtest.h>

#include <thread>

#include "objectmodel/nvxTimer.h"

namespace {

using std::chrono::milliseconds;

TEST(nvxPumpedTimerTest, TicksOnThePumpingThreadAtItsInterval) {
  nvxPumpedTimer timer;
  int ticks = 0;
  std::thread::id ticked_on;
  timer.SetTimerHandler([&] {
    ++ticks;
    ticked_on = std::this_thread::get_id();
  });
  timer.SetInterval(10);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Pump(milliseconds(5000), [&] { return ticks >= 3; }));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(ticked_on, std::this_thread::get_id());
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
