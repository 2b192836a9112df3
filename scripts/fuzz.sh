#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan, every finding fatal)
# and runs each for SECONDS (default 600):
#   scripts/fuzz.sh [SECONDS [target...]]
# New inputs go to build/fuzz/corpus/<target>; inputs that found something to
# fuzz/artifacts/<target>-<kind>-<hash>. Inputs may be as long as four of the
# largest datagrams (the targets split them into at most 8 at a marker), and
# an input that takes longer than two seconds is a finding like a crash.
# Every target runs even after another found something; the script then ends
# with status 1 and names each finding, so none can scroll past.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
max_len=$((4 * 65536 + 3 * 8))  # four maximum datagrams and the markers between them
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_photon_packet fuzz_photon_values fuzz_decoder_feed
  fuzz_market_order_rewrite fuzz_queue_file fuzz_service_replies fuzz_update_manifest
  fuzz_capture_file)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" >/dev/null
mkdir -p fuzz/artifacts build/fuzz/logs
findings=()
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  log="build/fuzz/logs/$target.log"
  before=$(ls fuzz/artifacts | grep -c "^$target-" || true)
  echo "== $target for ${seconds}s"
  status=0
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=2 \
    -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="fuzz/artifacts/$target-" \
    "build/fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added|SUMMARY|==[0-9]+==ERROR)' \
    "$log" || true
  after=$(ls fuzz/artifacts | grep -c "^$target-" || true)
  if [ "$status" -ne 0 ] || [ "$after" -ne "$before" ] || grep -q 'runtime error:' "$log"; then
    artefact=$(grep -oE "fuzz/artifacts/$target-[^ ]*" "$log" | tail -n 1 || true)
    findings+=("$target: exit $status, ${artefact:-no artefact written}; log $log")
  fi
done

if [ ${#findings[@]} -gt 0 ]; then
  echo "== findings"
  printf '%s\n' "${findings[@]}"
  exit 1
fi
echo "== no findings"
