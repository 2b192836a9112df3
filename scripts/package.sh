#!/usr/bin/env bash
# Sets up the machine, builds the two programs and makes the Debian package
# build/default/ardvale-companion_<version>_amd64.deb from their install rules.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh default ardvale-companion ardvale-cli package_documents
cd build/default
cpack --config CPackConfig.cmake -B "$PWD/packaging" >/dev/null
deb=$(ls -t packaging/ardvale-companion_*_amd64.deb | head -n 1)
mv "$deb" .
echo "package: build/default/$(basename "$deb")"
