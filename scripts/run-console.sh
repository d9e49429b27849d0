#!/usr/bin/env bash
# run-console.sh: installs what is missing, builds
# the console and starts it on the demo's installation (the folder of
# scripts/run-demo.sh: NORVEX_DEMO_DIR, else ~/.local/share/norvex-demo),
# running the demo first when that installation does not exist yet. Without
# a display it says so and stops.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-console.sh: there is no display (DISPLAY is not set); run it on a desktop," >&2
  echo "or under a virtual one: xvfb-run -a scripts/run-console.sh" >&2
  exit 2
fi
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" demo

demo=${NORVEX_DEMO_DIR:-$HOME/.local/share/norvex-demo}
if [ ! -f "$demo/registry.conf" ] || [ ! -d "$demo/data" ]; then
  echo "No demo installation in $demo yet: running the demo first"
  NORVEX_DEMO_DIR=$demo "$root/build/demo/tools/nvxdemo" >/dev/null
fi
export NORVEX_REGISTRY=$demo/registry.conf ODBCSYSINI=$demo/odbc ODBCINI=$demo/odbc/odbc.ini
exec "$root/build/demo/console/nvxconsole"
