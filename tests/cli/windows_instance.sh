#!/usr/bin/env bash
# ardvale-cli.exe under Wine while another copy holds the instance's mutex:
# `run` ends with status 1, says why and captures nothing; `decode` needs no
# instance.
#   windows_instance.sh WINDOWS_BUILD SOURCE_DIR instance_holder.exe
set -euo pipefail
win=$1 source=$2 holder=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
wine_run() { "$source/cmake/windows/wine-run.sh" "$win" "$@"; }
cli="$win/src/cli/ardvale-cli.exe"

wine_run "$cli" --help >/dev/null
. "$source/cmake/windows/wine-env.sh" "$win"
config="$wine_profile/AppData/Roaming/ardvale"
rm -rf "$config/market-queue"

status=0
wine_run "$holder" hold "$cli" run --replay 'Z:\nonexistent\visits.pcap' 2>"$work/run.err" ||
  status=$?
cat "$work/run.err"
if [ "$status" != 1 ]; then
  echo "beside a held instance, run ended with $status, not 1" >&2
  exit 1
fi
grep -q "Ardvale Companion is already running for this user; quit it first" "$work/run.err"
if [ -e "$config/market-queue" ]; then
  echo "beside a held instance, run made its queue folder" >&2
  exit 1
fi
echo "refused to run beside a held instance"
