#!/usr/bin/env bash
# Installs every Debian package the project needs, and a Node.js for the
# page's tools where the system's is too old (scripts/lib/node.sh). Safe to
# run again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/node.sh

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
apt_install() {
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

packages=$(cat scripts/apt-packages.txt frontend/apt-packages.txt 2>/dev/null | sed 's/#.*//' | xargs)
$SUDO apt-get update -qq
apt_install $packages
# Debian's npm is a package of its own; a Node from another archive brings its
# own npm, and Debian's would fight it.
if ! command -v npm >/dev/null; then apt_install npm; fi
echo "setup: packages installed"
ensure_page_node
if ! command -v dotnet >/dev/null; then
  echo "setup: no dotnet: the Windows build (scripts/test.sh) needs the .NET SDK, which Debian does not package"
fi
