#!/usr/bin/env bash
# Wake-ups and CPU of an idle live capture, run by hand as root:
# `ardvale-cli run` captures on one end of a veth pair inside a network
# namespace of its own (no traffic ever reaches it), linked to the dev service in the same
# namespace. After a few seconds of start-up it counts, over the measured
# window, every thread's context switches (voluntary_ctxt_switches and
# nonvoluntary_ctxt_switches) and CPU time (schedstat), and prints them per
# thread and in total. Everything it starts is stopped and removed.
#   bench/idle_capture.sh [bin-dir=build/default] [seconds=60]
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/default}")
seconds=${2:-60}
ns="ardvale-idle-$$"
work=$(mktemp -d)
service_pid=
run_pid=

cleanup() {
  for pid in $run_pid $service_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

inside() { ip netns exec "$ns" "$@"; }
ip netns add "$ns"
inside sysctl -q net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
inside ip link set lo up
inside ip link add idle0 type veth peer name idle1
inside ip addr add 192.0.2.1/24 dev idle0
inside ip link set idle0 up
inside ip link set idle1 up

export XDG_CONFIG_HOME="$work/config"
ip netns exec "$ns" "$bin/tools/dev-service/dev-service" --port 0 --auto-approve >"$work/service.log" 2>&1 &
service_pid=$!
url=
for _ in $(seq 100); do
  url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$work/service.log" || true)
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || { cat "$work/service.log" >&2; exit 1; }
inside "$bin/src/cli/ardvale-cli" link --base-url "$url" >/dev/null

ip netns exec "$ns" "$bin/src/cli/ardvale-cli" run </dev/null >"$work/run.out" 2>&1 &
run_pid=$!
sleep 5

# One line per thread: id, name, context switches, CPU nanoseconds.
snapshot() {
  for task in /proc/"$run_pid"/task/*; do
    local id=${task##*/} name switches cpu
    name=$(cat "$task/comm" 2>/dev/null) || continue
    switches=$(awk '/ctxt_switches/ {n += $2} END {print n}' "$task/status" 2>/dev/null) || continue
    cpu=$(awk '{print $1}' "$task/schedstat" 2>/dev/null) || continue
    echo "$id $name $switches $cpu"
  done
}

snapshot >"$work/before"
sleep "$seconds"
snapshot >"$work/after"
kill -0 "$run_pid" 2>/dev/null || { echo "ardvale-cli ended early:" >&2; cat "$work/run.out" >&2; exit 1; }

echo "idle live capture on a veth adapter, $seconds s, $(wc -l <"$work/after") threads:"
join "$work/before" "$work/after" | awk -v s="$seconds" '
  { dsw = $6 - $3; dcpu = $7 - $4; sw += dsw; cpu += dcpu
    printf "  thread %-8s %-16s %8.2f wake-ups/s %10.4f %% of a core\n", $1, $2, dsw / s, dcpu / s / 1e7 }
  END { printf "  total                             %8.2f wake-ups/s %10.4f %% of a core\n", sw / s, cpu / s / 1e7 }'
grep -o 'Capture .*' "$work/run.out" | tail -n 1 | sed 's/^/  /' || true
