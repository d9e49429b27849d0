#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the embedded
# default database: nvxdemo sets up its installation in NORVEX_DEMO_DIR
# (else ~/.local/share/norvex-demo), loads the descriptions of the
# machine's Debian package lists into SQLite, builds a findex over them and
# searches it. Arguments go to nvxdemo: --sample (the small built-in
# package list) or --corpus FILE (a list in `apt-cache dumpavail` form).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" demo

# The corpus is the machine's package lists; a machine that never ran
# apt-get update has none. Fetch them once when we may, else nvxdemo falls
# back to its built-in sample and says so.
if [ $# -eq 0 ] && ! compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "No Debian package lists yet: running apt-get update once"
    apt-get update -qq || echo "apt-get update failed"
  fi
fi
exec "$root/build/demo/tools/nvxdemo" "$@"
