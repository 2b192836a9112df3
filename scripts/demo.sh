#!/usr/bin/env bash
# Sets up the machine, builds only the programs it runs, and runs the
# companion's main job without the game: a local stand-in of the Ardvale price
# service starts on 127.0.0.1, this computer is linked to it (approved at
# once), a synthetic capture of market visits is replayed through the
# companion's capture and delivery pipeline, and the batches the service
# received are shown. With a display (DISPLAY or WAYLAND_DISPLAY) the replay
# runs in the desktop program's window until the window is closed; without one
# in ardvale-cli. The demo keeps its own configuration in a temporary folder
# and leaves nothing running.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
window=false
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then window=true; fi
# Only what runs below: the command-line companion (it also links), the
# desktop program when there is a display, the local service and the capture
# writer; the tests are built by scripts/test.sh.
targets=(ardvale-cli dev-service sample-capture)
if $window; then targets+=(ardvale-companion); fi
scripts/build.sh default "${targets[@]}"

bin=build/default
work=$(mktemp -d)
source scripts/lib/dev-service.sh
cleanup() {
  stop_dev_service
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME="$work/config"  # never touches the user's own configuration
export XDG_STATE_HOME="$work/state"    # nor the user's own log
# The demo's link is sealed with a key of its own in that folder, which the
# program prefers to the desktop's keyring: the user's keyring is never asked
# (nor asks to be unlocked).
mkdir -m 700 -p "$XDG_CONFIG_HOME/ardvale"
(umask 077 && head -c 32 /dev/urandom > "$XDG_CONFIG_HOME/ardvale/token.key")

echo "== starting the local price service"
start_dev_service "$bin" "$work/service.log"
url=$dev_service_url
echo "listening on $url"

echo "== linking this computer to it"
"$bin/src/cli/ardvale-cli" link --base-url "$url"

echo "== writing the sample capture"
capture="$work/market-visits.pcap"
"$bin/tools/sample-capture/sample-capture" "$capture" 3

if $window; then
  echo "== replaying it in the companion's window (close the window to end the demo)"
  # What the service received is shown however the window ended.
  "$bin/src/shell/ardvale-companion" -replay "$capture" || echo "the program ended with status $?"
else
  echo "== replaying it through the companion"
  "$bin/src/cli/ardvale-cli" run --replay "$capture" --drain-timeout 60 | tail -n 16
fi

echo "== what the service received"
curl -fsS "$url/admin/market" |
  jq -r '.[] | .body | "batch \(.batch_id)  region \(.region)  \(.orders | length) orders  first price \(.orders[0].UnitPriceSilver)"'
left=$(find "$XDG_CONFIG_HOME/ardvale/market-queue" -name '*.json' 2>/dev/null | wc -l)
echo "batches still queued on disk: $left"
