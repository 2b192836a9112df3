#!/usr/bin/env bash
# ardvale-cli.exe under Wine, end to end, as a Windows user whose name is
# not plain ASCII (cmake/windows/wine-env.sh): linked to the local stand-in of the
# price service (the Linux program of the default build) on 127.0.0.1, then a
# replay of a sample capture delivers every batch (first kept, while the
# service refuses them, in the user's own queue folder), and decode reads the same
# file (no capture driver is installed in the prefix: neither needs one). The token in the Windows
# configuration file is sealed with DPAPI ("dpapi:"), never in the clear.
#   windows_end_to_end.sh WINDOWS_BUILD LINUX_BUILD SOURCE_DIR
set -euo pipefail
win=$1 linux=$2 source=$3
service_bin="$linux/tools/dev-service/dev-service"
capture_bin="$linux/tools/sample-capture/sample-capture"
for tool in "$service_bin" "$capture_bin"; do
  if [ ! -x "$tool" ]; then
    echo "$tool is missing: build the default preset first (scripts/build.sh default)" >&2
    exit 1
  fi
done
source "$source/scripts/lib/dev-service.sh"
work=$(mktemp -d)
run_pid=
trap '[ -z "$run_pid" ] || kill "$run_pid" 2>/dev/null; stop_dev_service; rm -rf "$work"' EXIT

cli() { "$source/cmake/windows/wine-run.sh" "$win" "$win/src/cli/ardvale-cli.exe" "$@"; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The program's own folder in the prefix's roaming application data, from a
# clean start.
cli --help >/dev/null
. "$source/cmake/windows/wine-env.sh" "$win"
config="$wine_profile/AppData/Roaming/ardvale"
echo "== as the Windows user $wine_user"
rm -rf "$config"
# Profiles of no user of the prefix that an earlier run of a program of this
# build left with its folder in them (a misspelt user name) would fail the
# check below for this run too.
find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 -not -name "$wine_user" -not -name Public \
  -exec test -d '{}/AppData/Roaming/ardvale' ';' -print -exec rm -rf '{}' ';'

start_dev_service "$linux" "$work/service.log"
echo "== link against $dev_service_url"
cli link --base-url "$dev_service_url"

echo "== the token as stored"
grep -o '"protected_token": *"dpapi:[A-Za-z0-9+/=]\{8\}' "$config/companion.json"
if grep -rq 'av_' "$config"; then
  echo "a clear token is in $config" >&2
  exit 1
fi

echo "== replay a sample capture of 3 market visits"
# In a folder whose name is not plain ASCII either.
capture="$work/Łukasz/visits.pcap"
mkdir -p "${capture%/*}"
"$capture_bin" "$capture" 3
# The service refuses batches for a while, so that they wait in the queue:
# in the user's own %APPDATA%\ardvale\market-queue, and nowhere else in the
# prefix, under no other spelling of the user's name.
curl -fsS -X POST -d '{"path": "/client/v2/market", "status": 503}' "$dev_service_url/admin/faults"
queue="$config/market-queue"
(cd "$work" && exec "$source/cmake/windows/wine-run.sh" "$win" "$win/src/cli/ardvale-cli.exe" run \
  --replay "$(windows_path "$capture")" --drain-timeout 60) >"$work/run.log" 2>&1 &
run_pid=$!
for _ in $(seq 600); do
  waiting=$(find "$queue" -name '*.json' 2>/dev/null | wc -l || true)
  [ "$waiting" -ge 3 ] && break
  if ! kill -0 "$run_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
echo "batches waiting in $queue: $waiting"
if [ "$waiting" -ne 3 ]; then
  cat "$work/run.log" >&2
  echo "the 3 batches do not wait in $queue; market-queue folders in the prefix:" >&2
  find "$WINEPREFIX" "$work" -type d -name 'market-queue*' >&2 || true
  exit 1
fi
# The prefix's temporary folders are left out: tests of the queue make and
# remove folders of that name there.
others=$(find "$WINEPREFIX" "$work" -type d -iname '*market-queue*' -not -path "$queue" \
  -not -path '*/AppData/Local/Temp/*')
if [ -n "$others" ]; then
  echo "queue folders besides $queue:" >&2
  echo "$others" >&2
  exit 1
fi
strangers=$(find "$WINEPREFIX/drive_c/users" -mindepth 1 -maxdepth 1 \
  -not -name "$wine_user" -not -name Public)
if [ -n "$strangers" ]; then
  echo "profile folders besides $wine_user's and Public:" >&2
  echo "$strangers" >&2
  exit 1
fi
curl -fsS -X DELETE "$dev_service_url/admin/faults"
wait "$run_pid"
run_pid=
tail -n 12 "$work/run.log"

echo "== decode the same capture"
events=$(cli decode "$(windows_path "$capture")" 2>/dev/null | grep -c '"kind":"market_batch"')
echo "decode found $events market batch(es)"
[ "$events" -eq 3 ]

received=$(curl -fsS "$dev_service_url/admin/market" | grep -o '"batch_id"' | wc -l)
echo "the service received $received batch(es)"
[ "$received" -eq 3 ]
left=$(find "$config/market-queue" -name '*.json' 2>/dev/null | wc -l)
echo "batches left in the queue: $left"
[ "$left" -eq 0 ]
