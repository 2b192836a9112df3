#!/usr/bin/env bash
# The Windows program's single instance under Wine when another copy holds it
# in a way this launch may not open: the launch must hand over and end with
# status 0 without starting a second program; when the instance can be
# neither made nor opened, or the command-line companion holds it, it must
# say so in a message box and end with status 1.
#   windows_instance.sh WINE_RUN STATE_DIR DLL_DIR ardvale-companion.exe answer_dialog.exe
#                       instance_holder.exe
# STATE_DIR holds a Wine prefix of the test's own, on a headless X server,
# and the DLLs of DLL_DIR that the program ships with.
set -euo pipefail
wine_run=$1 state=$2 dlls=$3 program=$4 answer=$5 holder=$6
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing (scripts/setup.sh installs xvfb)" >&2
  exit 1
fi
rm -rf "$state/logs" "$state/bin"
mkdir -p "$state/logs" "$state/bin"
cp "$dlls"/*.dll "$state/bin/"
export wine_run state program answer holder
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  set -u
  logs=$state/logs
  stop() { (. "$(dirname "$wine_run")/wine-env.sh" "$state"; wineserver -k 2>/dev/null) || true; }
  trap stop EXIT
  fail() { echo "FAIL: $*" >&2; for f in "$logs"/*; do echo "== $f" >&2; cat "$f" >&2; done; exit 1; }

  # Another copy whose mutex refuses this user.
  status=0
  "$wine_run" "$state" "$holder" deny "$program" 2>"$logs/deny.err" || status=$?
  [ "$status" = 0 ] || fail "beside a mutex it may not open, the launch ended with $status, not 0"
  grep -q "ardvale-companion: already running" "$logs/deny.err" ||
    fail "beside a mutex it may not open, the launch did not hand over"
  if grep -q "WebView2 Runtime" "$logs/deny.err"; then
    fail "beside a mutex it may not open, the launch went on to open its window"
  fi

  # The name taken by an object of another kind: nothing can be told.
  "$wine_run" "$state" "$holder" squat "$program" 2>"$logs/squat.err" &
  squatted=$!
  "$wine_run" "$state" "$answer" >"$logs/box.txt" 2>&1 || fail "no message box to answer"
  grep -q "could not check that Ardvale Companion is not already running, so it does not start" \
    "$logs/box.txt" || fail "the message box does not say why the program does not start"
  status=0
  wait $squatted || status=$?
  [ "$status" = 1 ] || fail "with the instance unknown, the launch ended with $status, not 1"
  grep -q "could not check that Ardvale Companion is not already running" "$logs/squat.err" ||
    fail "no log line of the unknown instance"
  # The command-line companion capturing for this user: the desktop start
  # says so, in a box too, and does not start.
  "$wine_run" "$state" "$holder" cli "$program" 2>"$logs/cli.err" &
  beside=$!
  "$wine_run" "$state" "$answer" >"$logs/cli-box.txt" 2>&1 || fail "no message box beside the command line"
  grep -q "the command-line companion (ardvale-cli run) is capturing for this user" "$logs/cli-box.txt" ||
    fail "the message box does not say the command-line companion is capturing"
  status=0
  wait $beside || status=$?
  [ "$status" = 1 ] || fail "beside the command-line companion, the launch ended with $status, not 1"
  echo "handed over beside a refusing mutex; refused to start with the instance unknown or the" \
    "command-line companion capturing"' windows_instance
