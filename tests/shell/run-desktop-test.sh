#!/usr/bin/env bash
# Runs one case of desktop_test.py in a headless X server with a private
# session bus. Exits 77 (a skipped test) only when the display tools are not
# installed, and says which.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
python=/usr/bin/python3

missing=()
for tool in xvfb-run dbus-run-session import WebKitWebDriver; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
"$python" -c 'import gi, Xlib' 2>/dev/null || missing+=("python3-gi/python3-xlib")
if [ ${#missing[@]} -gt 0 ]; then
  echo "SKIPPED: the desktop tests need ${missing[*]} (scripts/setup.sh installs them)"
  exit 77
fi

# In the AddressSanitizer build, leaks of the system's libraries are not ours.
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

exec xvfb-run -a -s "-screen 0 1400x900x24 -nolisten tcp" \
  dbus-run-session -- "$python" "$here/desktop_test.py" "$@"
