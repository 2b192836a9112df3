#!/usr/bin/env bash
# The README's first command as a new user runs it: a clean clone of this
# checkout's commit in a bare Debian 12 root, `bash scripts/demo.sh` as root
# there (it sets up, builds and delivers), then the page built with the Node
# that root has after setup, and last, with Node.js and npm removed, the
# command-line program built while the page's build says what it needs.
# Needs root and Debian's archive
# (scripts/lib/debian-root.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$SECONDS
fail() { echo "bare Debian demo: FAILED: $*"; exit 1; }

source scripts/lib/debian-root.sh
make_debian_root
trap remove_debian_root EXIT
# The compiler's cache outlives the root, as apt's downloads do.
mkdir -p "$debian_cache/ccache"
mount_into_root "$debian_cache/ccache" /root/.cache/ccache

git clone --quiet --no-hardlinks "$PWD" "$root/root/ardvale"
log=$debian_cache/bare-demo.log
echo "== bash scripts/demo.sh in a bare Debian 12 root"
status=0
inside bash -c 'cd /root/ardvale && timeout 2400 bash scripts/demo.sh' >"$log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 30 "$log"; fail "the demo ended with status $status (log: $log)"; }
batches=$(grep -c '^batch ' "$log") || true
grep -q '^batches still queued on disk: 0$' "$log" && [ "$batches" -eq 3 ] ||
  { tail -n 30 "$log"; fail "$batches batches received (log: $log)"; }
grep '^setup: the page' "$log"
echo "demo: 3 batches delivered after $((SECONDS - started)) s"

echo "== the page's build there"
status=0
inside bash -c 'cd /root/ardvale && bash scripts/build.sh default ardvale-page' >>"$log" 2>&1 || status=$?
[ "$status" -eq 0 ] || { tail -n 30 "$log"; fail "the page's build ended with status $status"; }
[ -s "$root/root/ardvale/build/default/src/shell/linux_window/page/index.html" ] ||
  fail "the page's build left no index.html"
node=$(inside bash -c 'cd /root/ardvale && source scripts/lib/node.sh && use_project_node && command -v node && node --version' |
  paste -sd ' ')
echo "page built with $node"

echo "== without Node.js and npm: the command-line program builds, the page says what it needs"
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq npm nodejs >>"$log" 2>&1
inside bash -c 'cd /root/ardvale && rm -rf build/node &&
  cmake -S . -B build/no-node -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
  ninja -C build/no-node ardvale-cli >/dev/null' >>"$log" 2>&1 ||
  { tail -n 30 "$log"; fail "configuring or building ardvale-cli without Node.js failed"; }
page=$(inside bash -c 'cd /root/ardvale && ninja -C build/no-node ardvale-page 2>&1') &&
  fail "the page built without Node.js"
grep -q "the page's build needs Node.js 20.19 or newer" <<<"$page" ||
  { echo "$page" | tail -n 20; fail "the page's build without Node.js did not say what it needs"; }
echo "ardvale-cli built without Node.js; the page's build said: $(grep -m1 -o "the page's build needs[^;]*" <<<"$page")"
echo "bare Debian demo passed in $((SECONDS - started)) s"
