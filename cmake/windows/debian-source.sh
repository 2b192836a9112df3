#!/usr/bin/env bash
# Fetches and unpacks the Debian 12 source package NAME (with Debian's
# patches applied) into DEST, without touching the machine's own package
# lists: for the header-only libraries whose Debian binary package ships a
# compiled Linux library instead of the header the Windows build needs.
#   debian-source.sh NAME DEST
set -euo pipefail
name="$1"
dest="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/parts" "$work/lists/partial"
cat >"$work/parts/debian-source.sources" <<SOURCES
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
mkdir -p "$work/cache/archives/partial"
apt_options=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=true
  -o "APT::Sandbox::User=$(id -un)")
apt-get "${apt_options[@]}" -qq update
(cd "$work" && apt-get "${apt_options[@]}" -qq source --download-only "$name" >/dev/null)
rm -rf "$dest"
dpkg-source --no-check -x "$work/$name"_*.dsc "$dest" >/dev/null
