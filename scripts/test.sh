#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the C++ suites in the
# default, AddressSanitizer+UBSan and ThreadSanitizer builds, the Windows
# build's suites under Wine, the page's tests in a real browser, the Debian
# package, and the demo on a bare Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# The queue's size-bound tests fill a 50 MiB folder and parse it; they check
# single-threaded bookkeeping and take many minutes under the sanitizers, so
# they run in the default build only.
sanitizer_skip='QueueTest\.(SizeBoundCountsJsonFilesOnly|SingleBatchOverTheBoundIsDeletedRightAway)'

for preset in default asan tsan; do
  echo "== $preset build"
  scripts/build.sh "$preset"
  echo "== $preset tests"
  if [ "$preset" = default ]; then
    ctest --preset "$preset" -j "$(nproc)" --timeout 900
  else
    ctest --preset "$preset" -j "$(nproc)" --timeout 900 -E "$sanitizer_skip"
  fi
done

# The Windows programs, cross-built, their tests run under Wine in a prefix
# inside the build folder.
echo "== windows build"
scripts/build.sh windows
echo "== windows tests"
# A test that fails under Wine is run once more before it counts: a rare
# run fails there for a reason not yet found (seen: Decoder.LocationTracking,
# once in many runs, passing on its own since). A failure that repeats still
# fails the run.
ctest --preset windows -j "$(nproc)" --timeout 300 --repeat until-pass:2

# The README's first command, in a session whose keyring nobody unlocks.
echo "== demo"
dbus-run-session -- bash tests/demo/locked_keyring.sh

if [ -f frontend/run-tests.sh ]; then
  echo "== page tests"
  bash frontend/run-tests.sh
fi

# The Debian package: lintian, then installed, run and removed in a throw-away
# Debian 12 root (its bare root and downloads are kept in build/package-test).
if [ "$(id -u)" -eq 0 ]; then
  echo "== package test"
  bash scripts/package-test.sh
else
  echo "== package test skipped: it makes a Debian root and needs root"
fi

# The README's first command on a bare Debian 12, from a clean clone, and the
# page built there with the Node that root gets.
if [ "$(id -u)" -eq 0 ]; then
  echo "== demo on a bare Debian 12"
  bash tests/demo/bare_debian.sh
else
  echo "== demo on a bare Debian 12 skipped: it makes a Debian root and needs root"
fi
