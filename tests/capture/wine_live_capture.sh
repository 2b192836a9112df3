#!/usr/bin/env bash
# Live capture of the Windows build under Wine, on a veth pair between two
# network namespaces that this script makes and removes: the test program
# runs in the "player" namespace, and a "game server" namespace sends the
# market datagram it writes until it says it is done. Nothing leaves the
# namespaces. Wine's own wpcap.dll, which wraps this machine's libpcap, is
# placed in the prefix's Npcap folder, where the program loads it from.
# Needs root; exits 77 (skipped) otherwise.
#   wine_live_capture.sh WINDOWS_BUILD TEST_PROGRAM SOURCE_DIR
set -euo pipefail
win=$1 test_program=$2 source=$3
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: live capture needs root (network namespaces, capture on the veth pair)"
  exit 77
fi
server="ardv-wsrv-$$" player="ardv-wply-$$"
work=$(mktemp -d)
sender=
cleanup() {
  touch "$work/done"
  [ -n "$sender" ] && wait "$sender" 2>/dev/null || true
  ip netns del "$server" 2>/dev/null || true
  ip netns del "$player" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$server"
ip netns add "$player"
ip link add vgame0 netns "$player" type veth peer name vsrv0 netns "$server"
ip -n "$server" addr add 5.188.125.10/24 dev vsrv0
ip -n "$player" addr add 5.188.125.200/24 dev vgame0
ip -n "$server" link set vsrv0 up
ip -n "$player" link set vgame0 up
ip -n "$player" link set lo up

# The prefix exists once a program has run in it.
"$source/cmake/windows/wine-run.sh" "$win" "$test_program" --gtest_list_tests >/dev/null
system32="$win/wine-prefix/drive_c/windows/system32"
mkdir -p "$system32/Npcap"
cp "$system32/wpcap.dll" "$system32/Npcap/wpcap.dll"

(
  while [ ! -e "$work/datagram" ] && [ ! -e "$work/done" ]; do sleep 0.1; done
  while [ ! -e "$work/done" ]; do
    ip netns exec "$server" bash -c "cat '$work/datagram' > /dev/udp/5.188.125.200/5056" || true
    sleep 0.2
  done
) &
sender=$!

export ARDVALE_LIVE_DATAGRAM="Z:${work//\//\\}\\datagram"
export ARDVALE_LIVE_DONE="Z:${work//\//\\}\\done"
ip netns exec "$player" "$source/cmake/windows/wine-run.sh" "$win" "$test_program" \
  --gtest_filter='LiveCaptureWindows.*'
