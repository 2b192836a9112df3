#!/usr/bin/env bash
# Runs the notification-area icon's tests under Wine on a headless X server,
# whose notification area Wine's Explorer serves:
#   windows_tray.sh WINE_RUN STATE_DIR TEST.exe [ARGS...]
# WINE_RUN is cmake/windows/wine-run.sh; STATE_DIR holds a Wine prefix of
# the tests' own, so that its desktop is the one on this X server and not
# one that another test started without a display. Its Wine processes are
# ended before the X server goes.
set -euo pipefail
wine_run=$1 state=$2
shift 2
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing (scripts/setup.sh installs xvfb)" >&2
  exit 1
fi
mkdir -p "$state"
export wine_run state
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  status=0
  "$wine_run" "$state" "$@" || status=$?
  (. "$(dirname "$wine_run")/wine-env.sh" "$state"; wineserver -k 2>/dev/null) || true
  exit $status' windows_tray "$@"
