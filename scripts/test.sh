#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees and
# runs every test in both, then the concurrency tests under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# ODBC drivers leak a little per process; only their libraries are suppressed.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}
status=0
for kind in release asan; do
  echo "== $kind build"
  "$root/scripts/build.sh" "$kind"
  echo "== $kind tests"
  ctest --test-dir "$root/build/$kind" -j "$jobs" --output-on-failure --timeout 600 || status=1
done
# ThreadSanitizer: only the concurrency tests (reliability, locks, the word
# sort's threads, the job state a worker shares with its poller), so only
# their programs are built in the tsan tree.
echo "== tsan concurrency tests"
cmake -S "$root" -B "$root/build/tsan" -G Ninja -DNVX_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVX_TSAN=ON >/dev/null
cmake --build "$root/build/tsan" -j "$jobs" --target reliability_tests core_wire_tests \
  builder_wordsort_tests core_wordsort_tests core_value_tests
ctest --test-dir "$root/build/tsan" -j "$jobs" --output-on-failure --timeout 600 \
  -R '^(ConcurrencyTest|CrashSafetyTest|RemoteLoadTest|LockManagerTest|TextWordSortTest|Sqlite/SaSortRunSizeTest)\.|^GlobalDefsTest\.JobStateIsSharedBetweenReporterAndPoller$' \
  || status=1
exit $status
