// The "nvxTimer" unit: the polling timer of a connection. A timer has an
// interval in milliseconds, an enabled flag and a handler that it runs on
// its owner's thread, never on a thread of its own. Two kinds live here:
// nvxPumpedTimer, for programs without an event loop, whose ticks run
// while the owner pumps it, and nvxManualTimer, whose ticks run when a test
// fires it. A window program supplies its own kind (a QTimer adapter).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

// nvxTimer: the interface the connection drives. A disabled timer, or one
// with an interval of 0, never ticks. Not shared between threads.
class nvxTimer {
 public:
  virtual ~nvxTimer() = default;

  virtual void SetInterval(int32_t milliseconds) = 0;
  virtual int32_t Interval() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  // The handler of every tick; what it throws passes to whoever made the
  // timer tick.
  virtual void SetTimerHandler(std::function<void()> handler) = 0;
};

// The state every timer kind keeps.
class nvxTimerBase : public nvxTimer {
 public:
  void SetInterval(int32_t milliseconds) override { interval_ = milliseconds; }
  int32_t Interval() const override { return interval_; }
  void SetEnabled(bool enabled) override;
  bool Enabled() const override { return enabled_; }
  void SetTimerHandler(std::function<void()> handler) override { handler_ = std::move(handler); }

 protected:
  // Runs the handler once when the timer is enabled with a positive interval.
  bool Tick();
  // When enabled: the moment the next tick is due.
  std::chrono::steady_clock::time_point due_{};

 private:
  int32_t interval_ = 0;
  bool enabled_ = false;
  std::function<void()> handler_;
};

// nvxPumpedTimer ticks inside Pump, on the thread that calls it: each time
// an interval has passed since it was enabled or last ticked.
class nvxPumpedTimer : public nvxTimerBase {
 public:
  // Runs the ticks that fall due within budget, sleeping between them, and
  // returns when the budget is spent or, checked after every tick, done()
  // is true; done() is checked once before waiting as well. Returns done()
  // at the end (false without a done).
  bool Pump(std::chrono::milliseconds budget, const std::function<bool()>& done = {});
};

// nvxManualTimer ticks only when Fire is called.
class nvxManualTimer : public nvxTimerBase {
 public:
  // One tick when enabled with a positive interval; whether it ticked.
  bool Fire() { return Tick(); }
};
