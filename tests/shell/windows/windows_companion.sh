#!/usr/bin/env bash
# The Windows desktop program under Wine, where the WebView2 runtime does not
# run: it must say so in a message box and a log line and end with status 1;
# a second launch meanwhile must hand over to it and end with status 0.
#   windows_companion.sh WINE_RUN STATE_DIR DLL_DIR ardvale-companion.exe answer_dialog.exe
# STATE_DIR holds a Wine prefix of the test's own, on a headless X server,
# and the DLLs of DLL_DIR that the program ships with.
set -euo pipefail
wine_run=$1 state=$2 dlls=$3 program=$4 answer=$5
if ! command -v xvfb-run >/dev/null; then
  echo "xvfb-run is missing (scripts/setup.sh installs xvfb)" >&2
  exit 1
fi
rm -rf "$state/logs" "$state/bin"
mkdir -p "$state/logs" "$state/bin"
cp "$dlls"/*.dll "$state/bin/"
export wine_run state program answer
exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" bash -c '
  set -u
  logs=$state/logs
  stop() { (. "$(dirname "$wine_run")/wine-env.sh" "$state"; wineserver -k 2>/dev/null) || true; }
  trap stop EXIT
  fail() { echo "FAIL: $*" >&2; for f in "$logs"/*; do echo "== $f" >&2; cat "$f" >&2; done; exit 1; }

  "$wine_run" "$state" "$program" 2>"$logs/first.err" &
  first=$!
  for _ in $(seq 600); do
    grep -q "WebView2 Runtime" "$logs/first.err" 2>/dev/null && break
    kill -0 $first 2>/dev/null || fail "the first launch ended before it told of the runtime"
    sleep 0.1
  done
  grep -q "needs the Microsoft Edge WebView2 Runtime" "$logs/first.err" || fail "no log line of the missing runtime"

  second=0
  "$wine_run" "$state" "$program" 2>"$logs/second.err" || second=$?
  [ "$second" = 0 ] || fail "the second launch ended with $second, not 0"
  grep -q "already running; its window was asked to come forward" "$logs/second.err" ||
    fail "the second launch did not hand over"
  for _ in $(seq 100); do
    grep -q "another launch asked to show the window" "$logs/first.err" && break
    sleep 0.1
  done
  grep -q "another launch asked to show the window" "$logs/first.err" ||
    fail "the first launch never heard the show request"

  "$wine_run" "$state" "$answer" >"$logs/box.txt" 2>&1 || fail "no message box to answer"
  grep -q "https://developer.microsoft.com/microsoft-edge/webview2/" "$logs/box.txt" ||
    fail "the message box does not give the runtime download address"
  status=0
  wait $first || status=$?
  [ "$status" = 1 ] || fail "the first launch ended with $status, not 1"
  echo "missing runtime reported, second launch handed over"' windows_companion
