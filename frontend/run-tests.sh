#!/usr/bin/env bash
# Installs, builds and tests the front end: Vitest unit tests, then the
# browser tests in Debian's Chromium (headless) against the built page.
# Needs the Debian packages in apt-packages.txt and the npm registry.
# Ends with a line "frontend: N passed, N failed"; exits non-zero on any failure.
set -uo pipefail

cd "$(dirname "$0")"
source ../scripts/lib/node.sh
use_project_node
export CI="${CI:-true}"
export NO_COLOR=1 FORCE_COLOR=0
export CHROMIUM_PATH="${CHROMIUM_PATH:-/usr/bin/chromium}"

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT

status=0
step() {
  echo "== $1"
  shift
  "$@" || { echo "frontend: step failed: $*" >&2; status=1; return 1; }
}

summary() {
  node -e '
    const fs = require("fs");
    let passed = 0, failed = 0;
    for (const file of process.argv.slice(1)) {
      if (!fs.existsSync(file)) continue;
      const r = JSON.parse(fs.readFileSync(file, "utf8"));
      passed += r.numPassedTests || 0;
      // A test file that could not run has no failed test of its own.
      failed += (r.numFailedTests || 0) || (r.numFailedTestSuites || 0);
    }
    console.log(`${passed} ${failed}`);
  ' "$reports/unit.json" "$reports/browser.json"
}

step "npm ci" npm ci --no-audit --no-fund || { echo "frontend: 0 passed, 1 failed"; exit 1; }
step "build" npx vite build || { echo "frontend: 0 passed, 1 failed"; exit 1; }
# The Windows program's page, for the browser tests of its texts.
step "build for Windows" env VITE_ARDVALE_PLATFORM=windows npx vite build --outDir dist-windows \
  || { echo "frontend: 0 passed, 1 failed"; exit 1; }

if [ ! -x "$CHROMIUM_PATH" ]; then
  echo "frontend: Chromium not found at $CHROMIUM_PATH (install the packages in apt-packages.txt)" >&2
fi

rm -rf test-artifacts
step "unit tests" npx vitest run --reporter=default --reporter=json --outputFile.json="$reports/unit.json"
step "browser tests" npx vitest run --config vitest.browser.config.js --reporter=default --reporter=json --outputFile.json="$reports/browser.json"

read -r passed failed < <(summary)
# A step that failed without reporting a test (a crash, a missing browser) still counts.
if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then failed=1; fi
echo "frontend: ${passed} passed, ${failed} failed"
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ]
