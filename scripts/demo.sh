#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the program's main job over
# the built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh default
echo "build complete"
