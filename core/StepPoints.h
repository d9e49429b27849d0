// The "StepPoints" unit: named points between the steps of a change that
// spans several files or a file and a database (a set of renames, a commit
// and the publish after it), where a test can stop the process as a crash
// would, or run code of its own to force an interleaving.
//
// Reach(point): when a hook is set, it runs with the point's name; then,
// when the environment variable NVX_STOP_AT holds exactly that name, the
// process kills itself with SIGKILL (no unwinding, no destructors, no
// buffered output: what a crash or `kill -9` leaves). Without either,
// Reach does nothing but one getenv.
//
// Thread-safe: the hook is copied under a mutex and runs outside it, on the
// thread that reaches the point. Raises nothing of its own; what the hook
// raises passes on.
#pragma once

#include <functional>
#include <string>

namespace step_points {

// The environment variable that names the point to stop at.
inline constexpr char kStopAtVariable[] = "NVX_STOP_AT";

using Hook = std::function<void(const std::string& point)>;

void Reach(const std::string& point);
// Sets the process-wide hook; an empty one removes it.
void SetHook(Hook hook);

}  // namespace step_points
