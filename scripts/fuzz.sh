#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan) and runs each for
# SECONDS (default 600). New inputs go to build/fuzz/corpus/<target>; crash
# inputs to fuzz/artifacts/. Inputs may be as long as four of the largest
# datagrams (the targets split them into at most 8 at a marker), and an input
# that takes longer than two seconds is a finding like a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
max_len=$((4 * 65536 + 3 * 8))  # four maximum datagrams and the markers between them
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_photon_packet fuzz_photon_values fuzz_decoder_feed
  fuzz_market_order_rewrite fuzz_queue_file)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}" >/dev/null
mkdir -p fuzz/artifacts
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target"
  echo "== $target for ${seconds}s"
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=2 \
    -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="fuzz/artifacts/$target-" \
    "build/fuzz/corpus/$target" "fuzz/corpus/$target" 2>&1 | grep -E '^(#[0-9]+.*DONE|stat::|==|SUMMARY)' || true
done
