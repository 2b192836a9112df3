#!/usr/bin/env bash
# CPU time and peak memory of the headless companion, run by hand after
# `scripts/build.sh default`:
#   1. `ardvale-cli run --replay` over a synthetic capture of about 100,000
#      packets, delivering every batch to the dev service on 127.0.0.1;
#   2. a live run on every usable adapter for 60 s with no game traffic (needs
#      root or the capture capabilities).
# Everything lives in a temporary folder; nothing stays running.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/default
visits=${VISITS:-3847}  # 26 packets a visit
idle_seconds=${IDLE_SECONDS:-60}

work=$(mktemp -d)
source scripts/lib/dev-service.sh
cleanup() {
  stop_dev_service
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config"

summary() {  # the lines of /usr/bin/time -v worth reporting
  grep -E 'User time|System time|Elapsed|Maximum resident' "$1" | sed 's/^\s*/  /'
}

start_dev_service "$bin" "$work/service.log"
url=$dev_service_url
"$bin/src/cli/ardvale-cli" link --base-url "$url" >/dev/null

"$bin/tools/sample-capture/sample-capture" "$work/visits.pcap" "$visits" 2>&1
/usr/bin/time -v "$bin/src/cli/ardvale-cli" run --replay "$work/visits.pcap" --drain-timeout 600 \
  >/dev/null 2>"$work/replay.time"
echo "replay of $visits visits: $(curl -fsS "$url/admin/market" | jq length) batches delivered"
summary "$work/replay.time"

status=0
/usr/bin/time -v timeout -s TERM "$idle_seconds" "$bin/src/cli/ardvale-cli" run \
  >"$work/idle.out" 2>"$work/idle.time" || status=$?
echo "live idle run of $idle_seconds s (timeout status $status):"
grep -o 'Capture .*' "$work/idle.out" | tail -n 1 | sed 's/^/  /' || true
summary "$work/idle.time"
