#!/usr/bin/env bash
# Sets up the machine, builds everything, and runs the program's main job over
# the built-in sample: a capture of two market visits on a European game
# server, decoded into the events the companion acts on.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh default
sample=build/default/sample-market-visit.pcap
build/default/tools/sample-capture/sample-capture "$sample"
build/default/src/cli/ardvale-cli decode "$sample"
