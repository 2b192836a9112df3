#!/usr/bin/env bash
# ardvale-cli.exe under Wine, end to end, as a Windows user whose name is
# not plain ASCII (cmake/windows/wine-env.sh): linked to the local stand-in of the
# price service (the Linux program of the default build) on 127.0.0.1, then a
# replay of a sample capture delivers every batch, and decode reads the same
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
trap 'stop_dev_service; rm -rf "$work"' EXIT

cli() { "$source/cmake/windows/wine-run.sh" "$win" "$win/src/cli/ardvale-cli.exe" "$@"; }
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# The program's own folder in the prefix's roaming application data, from a
# clean start.
cli --help >/dev/null
. "$source/cmake/windows/wine-env.sh" "$win"
config="$wine_profile/AppData/Roaming/ardvale"
echo "== as the Windows user $wine_user"
rm -rf "$config"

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
cli run --replay "$(windows_path "$capture")" --drain-timeout 60 | tail -n 12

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
