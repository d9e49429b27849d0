#include "platform/Interrupt.h"

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cassert>
#include <system_error>
#include <thread>
#include <utility>

namespace {

std::atomic<int> g_interrupt_signal{0};
thread_local CThreadStop* t_stop = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int signal_number) {
  RequestInterrupt(signal_number);
  ::signal(signal_number, SIG_DFL);
}

}  // namespace

void InstallInterruptHandlers() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void RequestInterrupt(int signal_number) { g_interrupt_signal.store(signal_number); }

int InterruptSignal() { return g_interrupt_signal.load(); }

void ClearInterrupt() { g_interrupt_signal.store(0); }

CThreadStop::~CThreadStop() {
  // A cancel that a raise started has returned before the call it cancels
  // ended (CStopCancel waits for it); it may still be leaving the lock.
  std::lock_guard<std::mutex> hold(cancel_mutex_);
}

void CThreadStop::Raise() {
  if (raised_.exchange(true)) return;
  std::lock_guard<std::mutex> hold(cancel_mutex_);
  if (cancel_ == nullptr) return;
  cancelling_ = true;
  // The cancel may wait on another server: the raising thread (a server's
  // accept thread) goes on at once. The call's CStopCancel keeps cancel's
  // context, and this stop, until the cancel has returned.
  try {
    std::thread([this, cancel = cancel_, context = cancel_context_] {
      cancel(context);
      std::lock_guard<std::mutex> ended(cancel_mutex_);
      cancelling_ = false;
      ended_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the raising thread cancels.
    cancel_(cancel_context_);
    cancelling_ = false;
  }
}

bool CThreadStop::Look() {
  if (Raised()) return true;
  if (peer_socket_ < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_look_) return false;
  next_look_ = now + kLookInterval;
  pollfd state{peer_socket_, POLLRDHUP, 0};
  if (poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
    Raise();
  }
  return Raised();
}

CStopCancel::CStopCancel(void (*cancel)(void* context), void* context) : stop_(t_stop) {
  if (stop_ == nullptr) return;
  std::lock_guard<std::mutex> hold(stop_->cancel_mutex_);
  assert(stop_->cancel_ == nullptr && "calls that a stop cancels do not nest");
  stop_->cancel_ = cancel;
  stop_->cancel_context_ = context;
}

CStopCancel::~CStopCancel() {
  if (stop_ == nullptr) return;
  std::unique_lock<std::mutex> hold(stop_->cancel_mutex_);
  stop_->ended_.wait(hold, [this] { return !stop_->cancelling_; });
  stop_->cancel_ = nullptr;
  stop_->cancel_context_ = nullptr;
}

void SetThreadStop(CThreadStop* stop) { t_stop = stop; }

CThreadStopHeldOff::CThreadStopHeldOff() : held_(std::exchange(t_stop, nullptr)) {}

CThreadStopHeldOff::~CThreadStopHeldOff() { t_stop = held_; }

bool ThreadStopRaised() { return t_stop != nullptr && t_stop->Raised(); }

bool LookForThreadStop() { return t_stop != nullptr && t_stop->Look(); }
