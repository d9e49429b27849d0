#!/usr/bin/env bash
# build.sh <release|asan|tsan|demo> [cmake options...]: configures and builds one
# build tree under build/<kind>. With NVX_CONFIGURE_ONLY=1 it only configures;
# NVX_JOBS is how many compilers run at once (default: every core).
# The test trees carry line tables but no variables in their debug
# information (-g1): sanitizer reports and debuggers still name files and
# lines, and the trees build in about half the time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DNVX_SANITIZE=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
                 -DNVX_TSAN=ON -DNVX_TEST_SHARDS=0
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  demo)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVX_TESTS=OFF) ;;
  *) echo "usage: build.sh release|asan|tsan|demo" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DNVX_WERROR=ON "${opts[@]}" "$@" >/dev/null
[ "${NVX_CONFIGURE_ONLY:-0}" = 1 ] && exit 0
cmake --build "$root/build/$kind" -j "${NVX_JOBS:-$(nproc)}"
