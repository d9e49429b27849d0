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
// two getenv calls. Thread-safe; raises nothing.
#pragma once

#include <string>

namespace step_points {

// The environment variable that names the point to stop at.
inline constexpr char kStopAtVariable[] = "NVX_STOP_AT";
// The environment variable that names the point to pause at.
inline constexpr char kPauseAtVariable[] = "NVX_PAUSE_AT";

void Reach(const std::string& point);

}  // namespace step_points
