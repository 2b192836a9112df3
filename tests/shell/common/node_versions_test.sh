#!/usr/bin/env bash
# Which Node.js versions the page's build takes: setup's check (which decides
# whether to install a Node of the project's own) and the build's own check
# must agree, with the page's tools (^20.19 or >=22.12).
set -euo pipefail
cd "$(dirname "$0")/../../.."
source scripts/lib/node.sh
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
ln -s "$(command -v cmake)" "$fake/cmake"
failed=0
while read -r version expected; do
  printf '#!/bin/sh\necho v%s\n' "$version" >"$fake/node"
  chmod +x "$fake/node"
  setup=no
  if node_is_supported "$fake/node"; then setup=yes; fi
  # The build's check stops at npm (absent here) once the version passed.
  build=$(PATH=$fake cmake -DFRONTEND=/nonexistent -DOUT_DIR="$fake" -P cmake/embed_page.cmake 2>&1 || true)
  if [[ "$build" == *"npm was not found"* ]]; then build=yes; else build=no; fi
  if [ "$setup" != "$expected" ] || [ "$build" != "$expected" ]; then
    echo "Node $version: expected $expected, setup said $setup, the build said $build"
    failed=1
  fi
done <<'CASES'
18.20.4 no
20.18.3 no
20.19.0 yes
20.20.2 yes
21.7.3 no
22.11.0 no
22.12.0 yes
22.24.0 yes
24.1.0 yes
garbage no
CASES
[ "$failed" -eq 0 ] && echo "node versions: setup and the build agree"
