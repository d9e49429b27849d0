#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees and
# runs every test in both, then builds everything with clang under
# ThreadSanitizer and runs the concurrency tests there.
# Each tree's tests run while nothing else builds or runs. Ends with the
# time of each phase, so that a slow phase shows in every log. NVX_JOBS is
# how many compilers the builds run at once (default: every core), and sets
# how many tests run at once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export NVX_JOBS=${NVX_JOBS:-$(nproc)}
jobs=$NVX_JOBS
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# ODBC drivers leak a little per process; only their libraries are suppressed.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp}

status=0
times=()
# phase NAME COMMAND...: runs the command, notes its time; a failure marks
# the run failed and the next phases still run.
phase() {
  local name=$1 start=$SECONDS rc=0
  shift
  echo "== $name"
  "$@" || rc=$?
  times+=("$(printf '%-22s %5d s%s' "$name" $((SECONDS - start)) "$([ $rc -eq 0 ] || echo '  (failed)')")")
  [ $rc -eq 0 ] || status=1
  return 0
}
# Tests mostly wait on servers, databases and child programs, so two more
# of them run at once than there are cores. They run with no locale, as a
# program started by cron runs: every program chooses its own character type.
run_tests() {
  env -u LANG -u LC_ALL -u LC_CTYPE \
    ctest --test-dir "$root/build/$1" -j $((jobs + 2)) --output-on-failure --timeout 900 "${@:2}"
}

phase "packages" "$root/scripts/install-deps.sh"
for kind in release asan; do
  phase "$kind configure" env NVX_CONFIGURE_ONLY=1 "$root/scripts/build.sh" "$kind"
  phase "$kind build" "$root/scripts/build.sh" "$kind"
  phase "$kind tests" run_tests "$kind"
done
# ThreadSanitizer: the tsan tree is built with clang (scripts/build.sh), in
# full, so that every run compiles all the code with both of Debian's
# compilers (the fuzz targets build with clang alone); only the concurrency
# tests run in it (reliability, locks, the word sort's threads, the job
# state a worker shares with its poller, readers during set publishes, the
# lock client's keep-alive thread, the listeners' watch of their
# connections, a search stopped mid-stage). A test whose child process
# starts threads after a fork of the threaded test program cannot run
# under it.
phase "tsan configure" env NVX_CONFIGURE_ONLY=1 "$root/scripts/build.sh" tsan
phase "tsan build" "$root/scripts/build.sh" tsan
phase "tsan tests" run_tests tsan \
  -R '^(ConcurrencyTest|CrashSafetyTest|RemoteLoadTest|LockManagerTest|LockKeepAliveTest|LockServerStatedSilenceTest|FlexLostLockTest|LockMaxHoldTest|HandshakeRoomTest|Rules/GiveWayTest|TextWordSortTest|Sqlite/SaSortRunSizeTest)\.|^LostLockTest\.RebuildThatLostItsLockPublishesNothing$|^GiStartPointTest\.SearchStops|^GlobalDefsTest\.JobStateIsSharedBetweenReporterAndPoller$|^LockServerTableTest\.HoldEndsAtItsBoundWhateverTheKeepAlives$|^ReaderFixture\.(AReaderWaitsOutALivePublish|ReadersNeverErrWhileSets)'

echo "== Phase times"
printf '%s\n' "${times[@]}"
printf '%-22s %5d s\n' "total" "$SECONDS"
exit $status
