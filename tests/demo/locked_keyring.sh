#!/usr/bin/env bash
# The demo in a desktop session whose keyring has no unlocked collection and
# no one to unlock it: it must never ask that keyring, and still deliver its
# batches. Run inside a private session bus: dbus-run-session -- bash $0
set -euo pipefail
cd "$(dirname "$0")/../.."
home=$(mktemp -d)
keyring=
cleanup() {
  [ -n "$keyring" ] && kill "$keyring" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
# The keyring keeps its files here; without --unlock it has nothing unlocked.
HOME=$home XDG_DATA_HOME=$home/data gnome-keyring-daemon --foreground --components=secrets \
  </dev/null >/dev/null 2>&1 &
keyring=$!
for _ in $(seq 100); do
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
    grep -q true && break
  sleep 0.1
done
status=0
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 300 bash scripts/demo.sh 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  echo "$out" | tail -20
  echo "demo: FAILED (status $status)"
  exit 1
fi
batches=$(echo "$out" | grep -c '^batch ') || true
if [ "$batches" -ne 3 ] || ! echo "$out" | grep -q '^batches still queued on disk: 0$'; then
  echo "$out" | tail -20
  echo "demo: FAILED: $batches batches received"
  exit 1
fi
echo "demo: 3 batches delivered without asking the desktop's keyring"
