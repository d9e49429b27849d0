#!/usr/bin/env bash
# screenshots.sh [BUILD_DIR]: shows the windows of the graphical programs on
# a virtual X display (xvfb-run) and saves a picture of each under
# build/screenshots/, to be looked at (no pixel comparison). BUILD_DIR is a
# built tree (default build/release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
out=$root/build/screenshots
mkdir -p "$out"

# shoot NAME TITLE COMMAND...: starts the program on the current display,
# waits for its window titled TITLE, saves it as NAME.png and ends the
# program. With SHOOT_SCREEN set, the picture is taken from the screen over
# the window, popup menus included.
shoot() {
  local name=$1 title=$2
  shift 2
  "$@" &
  local pid=$!
  local tries=0 id=""
  until id=$(xwininfo -name "$title" 2>/dev/null | sed -n 's/^xwininfo: Window id: \(0x[0-9a-f]*\).*/\1/p') &&
        [ -n "$id" ]; do
    tries=$((tries + 1))
    if [ $tries -ge 50 ] || ! kill -0 $pid 2>/dev/null; then
      echo "screenshots: no window \"$title\" for $name" >&2
      kill $pid 2>/dev/null || true
      return 1
    fi
    sleep 0.2
  done
  # Let the window paint itself (and, with SHOOT_WAIT seconds, finish what
  # it shows) before the picture.
  sleep "${SHOOT_WAIT:-1}"
  if [ -n "${SHOOT_SCREEN:-}" ]; then
    # From the screen, so that a popup menu over the window shows too.
    local info x y w h
    info=$(xwininfo -id "$id")
    x=$(sed -n 's/.*Absolute upper-left X: *//p' <<<"$info")
    y=$(sed -n 's/.*Absolute upper-left Y: *//p' <<<"$info")
    w=$(sed -n 's/.*Width: *//p' <<<"$info")
    h=$(sed -n 's/.*Height: *//p' <<<"$info")
    import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out/$name.png"
  else
    import -window "$id" "$out/$name.png"
  fi
  kill $pid 2>/dev/null || true
  wait $pid 2>/dev/null || true
  echo "$out/$name.png"
}

if [ -z "${NVX_SCREENSHOTS_DISPLAY:-}" ]; then
  exec env NVX_SCREENSHOTS_DISPLAY=1 xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$0" "$build"
fi

export QT_QPA_PLATFORM=xcb
codesample=$build/codesample
shoot codesample-code "Code sample - BuildAndSearch.htm" \
  "$codesample/nvxcodeview" "$codesample/BuildAndSearch.htm" --navigation

# The console's main window on the demo's installation (made afresh by
# nvxdemo in a temporary folder), through the object-model library.
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
NORVEX_DEMO_DIR=$demo "$build/tools/nvxdemo" --sample >/dev/null
on_demo() {
  NORVEX_REGISTRY=$demo/registry.conf ODBCSYSINI=$demo/odbc ODBCINI=$demo/odbc/odbc.ini "$@"
}
on_demo shoot console-installation "Norvex Full-Text Tolvaren" \
  "$build/console/console_window_shot" --installation
# The properties of the demo's findex and the About box with the engines'
# versions.
on_demo shoot console-installation-properties "Index Info" \
  "$build/console/console_window_shot" --installation --properties
on_demo shoot console-installation-about "Norvex v5.0" "$build/console/console_window_shot" \
  --installation --about
# The create findex dialog and the command window (a search, plain SQL and
# a rebuild) on the same installation.
on_demo shoot console-create-findex-installation "Create New Text Index" \
  "$build/console/console_tool_shot" findex --installation
on_demo shoot console-command-installation "Command Window" \
  "$build/console/console_tool_shot" command --installation
# The quick search of the findex PACKAGES from a console that is not
# connected: it runs on the findex's saved connection.
on_demo shoot console-quick-search-installation "Index Quick Search" \
  "$build/console/console_tool_shot" quicksearch --installation
on_demo shoot console-quick-search-error "Index Quick Search" \
  "$build/console/console_tool_shot" quicksearch-error --installation

# The console's main window on the scripted sample installation of its
# tests.
shoot console-main "Norvex Full-Text Tolvaren" "$build/console/console_window_shot"
shoot console-running "Norvex Full-Text Tolvaren" "$build/console/console_window_shot" --running
shoot console-running-busy "Norvex Full-Text Tolvaren" "$build/console/console_window_shot" \
  --running-busy
shoot console-narrow "Norvex Full-Text Tolvaren" "$build/console/console_window_shot" --narrow
shoot console-many-findexes "Norvex Full-Text Tolvaren" "$build/console/console_window_shot" --many
shoot console-properties "Index Info" "$build/console/console_window_shot" --properties
shoot console-about "Norvex v5.0" "$build/console/console_window_shot" --about
shoot console-help "Norvex Help" "$build/console/console_window_shot" --help
shoot console-tip "Tip" "$build/console/console_window_shot" --tip
shoot console-saved-connection-fails "Norvex" "$build/console/console_window_shot" \
  --saved-connection-fails
shoot console-schedule-status "Norvex Full-Text Tolvaren" "$build/console/console_window_shot" \
  --schedule
shoot console-properties-fails "Index Info" "$build/console/console_window_shot" \
  --properties-fails
SHOOT_SCREEN=1 shoot console-server-question "Norvex" "$build/console/console_window_shot" --server-question
SHOOT_WAIT=3 shoot console-tasks-run "Norvex Full-Text Tolvaren" \
  "$build/console/console_window_shot" --tasks-run
SHOOT_SCREEN=1 shoot console-tasks "Norvex Full-Text Tolvaren" "$build/console/console_window_shot" --tasks

# The console's create findex dialog and command window on the same sample.
shoot console-create-findex "Create New Text Index" "$build/console/console_tool_shot" findex
shoot console-create-order "Create Order" "$build/console/console_tool_shot" order
shoot console-command "Command Window" "$build/console/console_tool_shot" command
shoot console-command-searched "Command Window" "$build/console/console_tool_shot" searched
shoot console-command-connect "Command Window" "$build/console/console_tool_shot" connect
shoot console-command-settings "Command Window" "$build/console/console_tool_shot" settings
# The command and quick-search windows as they open over the main window
# (pictures of the main window's place on the screen).
SHOOT_SCREEN=1 shoot console-command-over "Norvex Full-Text Tolvaren" \
  "$build/console/console_tool_shot" command-over
SHOOT_SCREEN=1 shoot console-quick-search-over "Norvex Full-Text Tolvaren" \
  "$build/console/console_tool_shot" quicksearch-over
shoot console-data-source "Select Data Source" "$build/console/console_tool_shot" datasource
shoot console-create-key "Create Unique Key" "$build/console/console_tool_shot" key
shoot console-select-server "Select Server" "$build/console/console_tool_shot" server
shoot console-select-group "Select Group" "$build/console/console_tool_shot" group
shoot console-select-folder "Chose Directory" "$build/console/console_tool_shot" folder
shoot console-select-folder-remote "Chose Directory" "$build/console/console_tool_shot" folder-remote

# The console's tool dialogs: the schedule dialog of a new task, the
# information view of a saved one, the scheduler's own schedule page, the
# rule-file editor and the options dialog.
tools=$build/console/console_tools_shot
shoot console-schedule "Norvex Task Scheduler" "$tools"
shoot console-schedule-info "Norvex Task Scheduler" "$tools" --info
shoot console-schedule-page "Task Schedule: PACKAGES Update" "$tools" --page
shoot console-rules "Edit Rules" "$tools" --rules
shoot console-options "Options" "$tools" --options
shoot console-options-remote "Options" "$tools" --options-remote
shoot console-script-question "Norvex" "$tools" --script
shoot console-edit-script "Edit Script" "$tools" --edit-script
