#!/usr/bin/env bash
# Live capture of the Windows build under Wine, in a network namespace that
# this script makes and removes: its loopback adapter also carries a game
# server's address, and market datagrams that the test program writes are
# sent to that address (so they come from it too) until the test is done.
# Nothing leaves the namespace. Wine's own wpcap.dll, which wraps this
# machine's libpcap, is placed in the prefix's Npcap folder, where the
# program loads it from.
# Needs root; exits 77 (skipped) otherwise.
#   wine_live_capture.sh WINDOWS_BUILD TEST_PROGRAM SOURCE_DIR
set -euo pipefail
win=$1 test_program=$2 source=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: live capture needs root (a network namespace, capture on its adapter)"
  exit 77
fi
player="ardv-wply-$$"
work=$(mktemp -d)
sender=
cleanup() {
  touch "$work/done"
  [ -n "$sender" ] && wait "$sender" 2>/dev/null || true
  ip netns del "$player" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$player"
ip -n "$player" link set lo up
ip -n "$player" addr add 5.188.125.10/32 dev lo

# The prefix exists once a program has run in it.
"$source/cmake/windows/wine-run.sh" "$win" "$test_program" --gtest_list_tests >/dev/null
system32="$win/wine-prefix/drive_c/windows/system32"
mkdir -p "$system32/Npcap"
cp "$system32/wpcap.dll" "$system32/Npcap/wpcap.dll"

(
  while [ ! -e "$work/datagram" ] && [ ! -e "$work/done" ]; do sleep 0.1; done
  while [ ! -e "$work/done" ]; do
    ip netns exec "$player" bash -c "cat '$work/datagram' > /dev/udp/5.188.125.10/5056" || true
    sleep 0.2
  done
) &
sender=$!

export ARDVALE_LIVE_DATAGRAM="Z:${work//\//\\}\\datagram"
export ARDVALE_LIVE_DONE="Z:${work//\//\\}\\done"
ip netns exec "$player" "$source/cmake/windows/wine-run.sh" "$win" "$test_program" \
  --gtest_filter='LiveCaptureWindows.*'
