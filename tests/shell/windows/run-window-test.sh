#!/usr/bin/env bash
# Runs one case of window_journeys.py: the Windows program under Wine, in a
# throw-away copy of the build's prefix, on a headless X server.
#   run-window-test.sh BUILD_DIR CASE_ARGS...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build=$1
shift
for tool in xvfb-run /usr/bin/chromium; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c "import websocket" 2>/dev/null ||
  { echo "python3-websocket is missing (scripts/setup.sh installs it)" >&2; exit 1; }
. "$here/../../../cmake/windows/wine-env.sh" "$build"
work=$(mktemp -d)
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
wine_use_copy_of_prefix "$work"
export wine_profile="$WINEPREFIX/drive_c/users/$wine_user"
xvfb-run -a -s "-screen 0 1280x900x24 -nolisten tcp" /usr/bin/python3 "$here/window_journeys.py" "$@"
