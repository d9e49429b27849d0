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

// Sets SIGINT and SIGTERM to raise the request.
void InstallInterruptHandlers();
// Raises the request for signal_number (from a signal handler or a test).
void RequestInterrupt(int signal_number);
// The signal of a raised request, 0 when none.
int InterruptSignal();
// Withdraws the request (tests).
void ClearInterrupt();

// A request to stop the long work of one thread: a server raises it for
// the thread that serves a request once the request's client has gone.
// SetThreadStopFlag makes flag (which must outlive its use; nullptr: none)
// the calling thread's; the long loops of a search ask ThreadStopRaised at
// their work points (block reads, growing item arrays under a memory
// budget, word scans) and unwind with kThreadStoppedText.
void SetThreadStopFlag(const std::atomic<bool>* flag);
bool ThreadStopRaised();
inline constexpr char kThreadStoppedText[] = "Stopped: the client of the request has gone";

// A work point of long work: unwinds with Exception(kThreadStoppedText,
// method) once the calling thread's stop flag is raised.
template <class Exception>
void StopIfRaised(const char* method) {
  if (ThreadStopRaised()) throw Exception(kThreadStoppedText, method, nullptr);
}

// A work point inside a loop over many rows: looks at the flag once every
// 65536 rows (row counts from anywhere).
template <class Exception, class Count>
void StopIfRaisedEvery(Count row, const char* method) {
  if ((row & 0xFFFF) == 0) StopIfRaised<Exception>(method);
}
