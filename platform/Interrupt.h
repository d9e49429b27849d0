// A process-wide request to stop long work, raised by a signal. A program
// that wants its builds to stop cleanly on SIGINT and SIGTERM installs
// InstallInterruptHandlers; long loops (row fetches, block writes) ask
// InterruptSignal and unwind with an error, so that the usual clean-up
// (temporary files removed on unwinding, locks given back, the previous
// files kept) runs. The first signal only raises the request and puts the
// signal's default action back, so a second one ends the process at once.
// Thread-safe; RequestInterrupt is async-signal-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>

// Sets SIGINT and SIGTERM to raise the request.
void InstallInterruptHandlers();
// Raises the request for signal_number (from a signal handler or a test).
void RequestInterrupt(int signal_number);
// The signal of a raised request, 0 when none.
int InterruptSignal();
// Withdraws the request (tests).
void ClearInterrupt();

// CThreadStop is the request to stop the long work of one thread: a server
// raises it for the thread that serves a client's requests once that
// client has gone, so that a search, a build or a statement whose answer
// no one will read ends. It is raised by any thread (the server's accept
// thread, which watches the connection), or by the working thread itself
// at a work point of a search, where it looks at the connection
// (LookForThreadStop). Once raised it stays raised. The owner (the
// server's session) makes it the working thread's with SetThreadStop and
// keeps it until that thread has let it go; Raise and Raised may be
// called from any thread, Look only from the working thread.
//
// A call that no work point interrupts (a statement running in a database)
// registers its cancel with CStopCancel while it runs: raising the stop
// then runs the cancel once, on a thread of its own, since a cancel may
// wait on another server.
class CThreadStop {
 public:
  // peer_socket: the connection whose peer closing it raises the stop at
  // the working thread's looks; -1: none (raised by Raise only).
  explicit CThreadStop(int peer_socket = -1) : peer_socket_(peer_socket) {}
  CThreadStop(const CThreadStop&) = delete;
  CThreadStop& operator=(const CThreadStop&) = delete;
  ~CThreadStop();

  void Raise();
  bool Raised() const { return raised_.load(); }
  // Looks at the peer's connection, at most once every kLookInterval, and
  // raises the stop when the peer has closed it (or only shut down its
  // sending side). Whether the stop is raised.
  bool Look();

  // How often a working thread looks at its peer at most.
  static constexpr std::chrono::milliseconds kLookInterval{10};

 private:
  friend class CStopCancel;
  using Cancel = void (*)(void* context);

  const int peer_socket_;
  std::atomic<bool> raised_{false};
  std::chrono::steady_clock::time_point next_look_{};  // the working thread's
  // The cancel of the call under way (none: nullptr) and whether it runs;
  // cancel_mutex_ guards them, ended_ tells that a cancel has returned.
  std::mutex cancel_mutex_;
  std::condition_variable ended_;
  Cancel cancel_ = nullptr;
  void* cancel_context_ = nullptr;
  bool cancelling_ = false;
};

// CStopCancel registers cancel(context), which cancels the call about to
// run on the calling thread, with that thread's stop (if it has one) for
// its lifetime. When the stop is raised meanwhile, cancel runs once, on
// another thread; the destructor waits until it has returned, so that what
// it cancels is not released under it. Without a stop it does nothing.
// Requires: no other CStopCancel of the thread is alive (calls that a stop
// cancels do not nest).
class CStopCancel {
 public:
  CStopCancel(void (*cancel)(void* context), void* context);
  ~CStopCancel();
  CStopCancel(const CStopCancel&) = delete;
  CStopCancel& operator=(const CStopCancel&) = delete;

 private:
  CThreadStop* stop_;
};

// Makes stop (nullptr: none) the calling thread's; the caller keeps it
// alive until it is set to another.
void SetThreadStop(CThreadStop* stop);

// CThreadStopHeldOff lets the clean-up of stopped work (a part abandoned,
// its rows deleted) run whole: while it lives, the calling thread has no
// stop, so that nothing of the clean-up is refused or cancelled; the stop
// is the thread's again afterwards. One thread.
class CThreadStopHeldOff {
 public:
  CThreadStopHeldOff();
  ~CThreadStopHeldOff();
  CThreadStopHeldOff(const CThreadStopHeldOff&) = delete;
  CThreadStopHeldOff& operator=(const CThreadStopHeldOff&) = delete;

 private:
  CThreadStop* held_;
};
// Whether the calling thread's stop is raised: a look at the flag alone,
// cheap enough for each row fetched or block written.
bool ThreadStopRaised();
// The same at a work point of a search: first a look at the thread's peer
// (CThreadStop::Look), at most one every kLookInterval.
bool LookForThreadStop();
inline constexpr char kThreadStoppedText[] = "Stopped: the client of the request has gone";

// A work point of long work: unwinds with Exception(kThreadStoppedText,
// method) once the calling thread's stop is raised or its peer has gone.
template <class Exception>
void StopIfRaised(const char* method) {
  if (LookForThreadStop()) throw Exception(kThreadStoppedText, method, nullptr);
}

// A work point inside a loop whose steps are cheap (a step of a merge, a
// row copied, a comparison of a sort): Step counts the work done, one for
// each step or the rows a step handles, and looks for the stop
// (StopIfRaised) once kStepsPerLook of it is counted, whatever the loop's
// own indices do. Counted rather than taken from an index, so that no
// loop that moves two indices, or several rows at a time, steps over its
// looks. One per loop, on the working thread.
template <class Exception>
class CStopPoint {
 public:
  // Work between two looks: about a millisecond of the cheapest steps.
  static constexpr uint32_t kStepsPerLook = 1u << 16;

  explicit CStopPoint(const char* method) : method_(method) {}

  void Step(uint32_t work = 1) {
    if (work < left_) {
      left_ -= work;
      return;
    }
    left_ = kStepsPerLook;
    StopIfRaised<Exception>(method_);
  }

 private:
  const char* method_;
  uint32_t left_ = kStepsPerLook;
};
