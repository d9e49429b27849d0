// The "StepPoints" unit: named points between the steps of a change that
// spans several files or a file and a database (a set of renames, a commit
// and the publish after it), where a test can stop the process as a crash
// would.
//
// Reach(point): when the environment variable NVX_STOP_AT holds exactly
// the point's name, the process kills itself with SIGKILL (no unwinding,
// no destructors, no buffered output: what a crash or `kill -9` leaves).
// When NVX_PAUSE_AT names it, the process stops itself (SIGSTOP), as a
// process that hangs there, until a SIGCONT. Otherwise it does nothing but
// two getenv calls. A test that acts at a point within its own process
// (raises a thread's stop once a search reaches a stage) sets a hook
// instead: Reach calls it first, on the thread that reaches the point.
// Thread-safe; raises nothing but what the hook raises.
#pragma once

#include <string>

namespace step_points {

// The environment variable that names the point to stop at.
inline constexpr char kStopAtVariable[] = "NVX_STOP_AT";
// The environment variable that names the point to pause at.
inline constexpr char kPauseAtVariable[] = "NVX_PAUSE_AT";

void Reach(const std::string& point);

// Makes hook (nullptr: none) what Reach calls with each point's name.
using Hook = void (*)(const std::string& point);
void SetHook(Hook hook);

}  // namespace step_points
