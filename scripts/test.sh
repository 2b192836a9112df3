#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the C++ suites in the
# default, AddressSanitizer+UBSan and ThreadSanitizer builds, and the page's
# tests in a real browser.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
for preset in default asan tsan; do
  echo "== $preset build"
  scripts/build.sh "$preset"
  echo "== $preset tests"
  ctest --preset "$preset" -j "$(nproc)"
done

if [ -f frontend/run-tests.sh ]; then
  echo "== page tests"
  bash frontend/run-tests.sh
fi
