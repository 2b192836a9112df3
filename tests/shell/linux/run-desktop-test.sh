#!/usr/bin/env bash
# Runs one case of a desktop test script (desktop_test.py or
# journeys_test.py, the first argument) in a headless X server with a private
# session bus. Exits 77 (a skipped test) only when the display tools are not
# installed, and says which.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3
script="$1"
shift

missing=()
for tool in xvfb-run dbus-run-session import WebKitWebDriver xdotool; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
"$python" -c 'import gi, Xlib, pyatspi; gi.require_version("Gtk", "3.0")' 2>/dev/null ||
  missing+=("python3-gi/python3-xlib/python3-pyatspi/gir1.2-gtk-3.0")
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: the desktop tests need ${missing[*]} (scripts/setup.sh installs them)"
  exit 77
fi

# In the AddressSanitizer build, leaks of the system's libraries are not ours.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

exec xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
  dbus-run-session -- "$python" "$here/$script" "$@"
