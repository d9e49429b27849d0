#!/usr/bin/env bash
# fuzz.sh [seconds] [target...]: builds the libFuzzer targets of fuzz/ with
# clang and runs each one (all of them unless named) for the given time
# (default 60 s) from its seed corpus fuzz/corpus/<target>/, then prints
# the executions and the findings of every run.
#
# Environment: NVX_FUZZ_BUILD, the build tree (default build/fuzz);
# NVX_FUZZ_PARALLEL, how many targets run at once (default 1; the machine
# is shared, so keep it small); NVX_JOBS, how many compilers the build runs
# at once, as in the other scripts (default: every core). New inputs go to
# <build>/fuzz-corpus/, crashing, leaking or hanging inputs to
# <build>/fuzz-findings/<target>/, logs to <build>/fuzz-logs/. Exits 1 when
# a run found something or did not run, 2 when a target named does not
# exist (the message names the targets there are).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${NVX_FUZZ_BUILD:-$root/build/fuzz}
parallel=${NVX_FUZZ_PARALLEL:-1}
jobs=${NVX_JOBS:-$(nproc)}

# The targets there are: one seed corpus folder each.
known=()
for dir in "$root"/fuzz/corpus/*/; do known+=("$(basename "$dir")"); done
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=("${known[@]}")
fi
# A target that does not exist is refused before anything is built.
for target in "${targets[@]}"; do
  exists=0
  for name in "${known[@]}"; do [ "$name" = "$target" ] && exists=1; done
  if [ "$exists" -eq 0 ]; then
    echo "fuzz.sh: there is no fuzz target '$target'; the targets are: ${known[*]}" >&2
    exit 2
  fi
done

"$root/scripts/install-deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNVX_FUZZ=ON -DNVX_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_all

# Runs one target for the given time; the log keeps libFuzzer's report.
run_one() {
  local target=$1
  local work="$build/fuzz-corpus/$target" findings="$build/fuzz-findings/$target/"
  mkdir -p "$work" "$findings" "$build/fuzz-logs"
  nice -n 10 "$build/fuzz/$target" "$work" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings" >"$build/fuzz-logs/$target.log" 2>&1 || true
}

running=0
for target in "${targets[@]}"; do
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

found=0
printf '%-24s %12s %8s %s\n' target executions seconds findings
for target in "${targets[@]}"; do
  log="$build/fuzz-logs/$target.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  findings=$(find "$build/fuzz-findings/$target" -type f | wc -l)
  [ "$findings" -eq 0 ] || found=1
  # A run that reports no executions did not run: a failure, never a
  # clean result.
  if [ -z "$runs" ]; then
    found=1
    findings="did not run (see $log)"
  fi
  printf '%-24s %12s %8s %s\n' "$target" "${runs:-?}" "${time:-?}" "$findings"
done
[ "$found" -eq 0 ] || { echo "findings: see $build/fuzz-findings/ and $build/fuzz-logs/" >&2; exit 1; }
