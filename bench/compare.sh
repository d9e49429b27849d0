#!/bin/sh
# Norvex side by side with SQLite FTS5 on the package descriptions of
# Debian's package lists, at one or more scales of the corpus: build time
# and CPU time (against FTS5 and against reading the rows through ODBC;
# medians of rounds that run the three in turn), peak memory (also at
# 10,000 rows), index size, and search times per query kind; Xapian's build
# time, index size and searches too (xapian-omega and libxapian-dev are
# installed when missing). Each scale is reported as it finishes, then all
# of them side by side.
#
# Usage: bench/compare.sh [--scale N[,N...]] BUILD_DIR [WORK_DIR]
#   --scale    the scales of the corpus to measure, comma-separated (default
#              $NVX_COMPARE_SCALES, else 1,4,10). At N the corpus rows are
#              there N times with new keys; every copy after the first
#              changes the last letter of about one in eight distinct words
#              of five or more letters (the same words throughout a copy,
#              chosen by a fixed hash), so the word lists grow and new words
#              appear. Every scale runs the same queries, drawn from 1x.
#   BUILD_DIR  a build configured with -DNVX_BENCH=ON (nvxcompare is built)
#   WORK_DIR   where the lists, the corpus and the indexes go
#              (default BUILD_DIR/compare)
#
# The machine should be quiet; on a shared one, pin the run to a few cores
# (e.g. `taskset -c 2,3 bench/compare.sh ...`) so that the engines meet the
# same cores throughout.
#
# The package lists are fetched into WORK_DIR/lists with apt-get's own
# options, so the system's lists are left alone. When fetching fails, the
# corpus comes from `apt-cache dumpavail` alone (one-line descriptions), and
# the script says so. The ODBC driver and the installation are private to
# WORK_DIR (ODBCSYSINI, NORVEX_REGISTRY).
set -eu

usage="usage: compare.sh [--scale N[,N...]] BUILD_DIR [WORK_DIR]"
scales=${NVX_COMPARE_SCALES:-1,4,10}
case "${1:-}" in
  --scale) scales=${2:?$usage}; shift 2 ;;
  --scale=*) scales=${1#--scale=}; shift ;;
esac
build=$(cd "${1:?$usage}" && pwd)
work=${2:-$build/compare}
mkdir -p "$work/lists/partial" "$work/cache" "$work/odbc"
work=$(cd "$work" && pwd)

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" packages-bench.txt >"$work/install-deps.log" 2>&1 ||
  echo "compare.sh: Xapian's packages could not be installed (see $work/install-deps.log); Xapian is left out"
# Configured again so that a library installed just now is found.
cmake "$build" >/dev/null
ninja -C "$build" -j3 nvxcompare >/dev/null

lists="$work/lists"
translations="$work/translation-en.txt"
if apt-get update -q -o Acquire::Languages=en -o Dir::State::Lists="$lists" \
     -o Dir::Cache="$work/cache" -o Debug::NoLocking=1 >"$work/update.log" 2>&1 &&
   ls "$lists"/*Translation-en* >/dev/null 2>&1; then
  for list in "$lists"/*Translation-en*; do
    /usr/lib/apt/apt-helper cat-file "$list"
  done >"$translations"
  apt-cache -o Dir::State::Lists="$lists" -o Dir::Cache="$work/cache" dumpavail \
    >"$work/dumpavail.txt"
else
  echo "compare.sh: fetching the Translation-en lists failed (see $work/update.log);"
  echo "compare.sh: the corpus holds the one-line descriptions of apt-cache dumpavail only."
  translations=-
  apt-cache dumpavail >"$work/dumpavail.txt"
fi

driver=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -n 1)
[ -n "$driver" ] || { echo "compare.sh: libsqliteodbc is not installed" >&2; exit 1; }
printf '[NvxSQLite3]\nDriver=%s\nDontDLClose=1\n' "$driver" >"$work/odbc/odbcinst.ini"
: >"$work/odbc/odbc.ini"
export ODBCSYSINI="$work/odbc" ODBCINI="$work/odbc/odbc.ini"

rm -rf "$work/install"
mkdir -p "$work/install/home/log" "$work/install/locks"
for sub in Config WorkData DataStore Indexes; do
  mkdir -p "$work/install/data/PUBLIC/$sub"
done
printf 'home=%s/\npath=%s/\nlock_folder=%s\n' "$work/install/home" "$work/install/data" \
  "$work/install/locks" >"$work/install/registry.conf"
export NORVEX_REGISTRY="$work/install/registry.conf"

"$build/bench/nvxcompare" corpus "$work/dumpavail.txt" "$translations" "$work/corpus.db" "$scales"
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/nvxcompare" run "$work/corpus.db" "$work" "$scales"
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
