#!/usr/bin/env bash
# build.sh <release|asan|tsan|demo> [cmake options...]: configures and builds one
# build tree under build/<kind>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
shift || true
case "$kind" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DNVX_SANITIZE=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVX_TSAN=ON) ;;
  demo)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVX_TESTS=OFF) ;;
  *) echo "usage: build.sh release|asan|tsan|demo" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DNVX_WERROR=ON "${opts[@]}" "$@" >/dev/null
cmake --build "$root/build/$kind" -j "$(nproc)"
