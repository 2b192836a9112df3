#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, and installs it the way a
# player would: with apt into a throw-away Debian 12 root (debootstrap), the
# dependencies resolved from Debian's own archive. There it checks the capture
# right on both programs, runs them as an ordinary user, removes and purges the
# package and checks that nothing it installed remains while the user's files
# stay. Needs root and Debian's archive (scripts/lib/debian-root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/package.sh
scripts/build.sh default sample-capture >/dev/null
deb=$(ls -t build/default/ardvale-companion_*_amd64.deb | head -n 1)

echo "== lintian"
lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'root privileges' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || { echo "lintian found errors or warnings"; exit 1; }

source scripts/lib/debian-root.sh
make_debian_root
trap remove_debian_root EXIT
cache=$debian_cache
player=(chroot --userspec=player:player "$root" env -i PATH=/usr/bin:/bin HOME=/home/player LANG=C.UTF-8)
as_player() { "${player[@]}" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

echo "== installing $(basename "$deb") with apt"
cp "$deb" "$root/tmp/"
inside apt-get update -qq
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/tmp/$(basename "$deb")" \
  >"$root/tmp/install.log" 2>&1 || { tail -n 30 "$root/tmp/install.log"; fail "apt-get install"; }
grep -E '^Setting up ardvale-companion' "$root/tmp/install.log"
inside dpkg-query -L ardvale-companion >"$root/tmp/installed-files"

echo "== the capture right"
for program in ardvale-companion ardvale-cli; do
  caps=$(inside getcap "/usr/bin/$program")
  echo "$caps"
  [[ "$caps" == *"cap_net_admin,cap_net_raw=ep"* ]] || fail "$program has no capture right"
done

echo "== the installed programs as an ordinary user"
inside useradd --create-home player
"build/default/tools/sample-capture/sample-capture" "$root/tmp/visits.pcap" 3 >/dev/null
chmod 644 "$root/tmp/visits.pcap"
events=$(as_player ardvale-cli decode /tmp/visits.pcap 2>/dev/null | wc -l)
echo "ardvale-cli decode: $events events"
[ "$events" -gt 0 ] || fail "ardvale-cli decode printed no events"
# Not linked, so the replayed batches wait in the user's queue: files the
# package must never remove.
as_player ardvale-cli run --replay /tmp/visits.pcap --drain-timeout 1 >/dev/null 2>&1 || true
queued=$(find "$root/home/player/.config/ardvale/market-queue" -name '*.json' | wc -l)
echo "batches queued for player: $queued"
[ "$queued" -gt 0 ] || fail "no batches were queued"
usage=$(as_player ardvale-companion --help 2>&1 | head -n 1)
echo "ardvale-companion --help: $usage"
[[ "$usage" == "usage: ardvale-companion"* ]] || fail "ardvale-companion --help did not answer"
grep -q '^Exec=ardvale-companion$' "$root/usr/share/applications/ardvale-companion.desktop" ||
  fail "the menu entry does not start the program"

# The window of the installed program, started as the player would from the
# menu, in a headless X server: the first-run guide's welcome, then its
# capture step, which finds the right the package gave.
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null && command -v import >/dev/null; then
  echo "== the installed program's window"
  n=90
  while [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  mkdir -p "$root/tmp/.X11-unix" "$root/tmp/player-runtime"
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  mount_into_root /tmp/.X11-unix /tmp/.X11-unix
  inside chown player:player /tmp/player-runtime
  chmod 700 "$root/tmp/player-runtime"
  # In a session of its own, and chroot and env become the program itself:
  # the PID here is the program's, and its process group all it started.
  setsid "${player[@]}" DISPLAY=":$n" XDG_RUNTIME_DIR=/tmp/player-runtime \
    "$(grep -m1 '^Exec=' "$root/usr/share/applications/ardvale-companion.desktop" | cut -d= -f2)" \
    >"$cache/installed-window.log" 2>&1 &
  program=$!
  shots=$cache
  # The window comes first, the page a moment later (longer at the first start
  # in a fresh root): a screen of a few colours is a page not drawn yet.
  drawn=false
  if DISPLAY=":$n" timeout 60 xdotool search --sync --name 'Ardvale Companion' >/dev/null; then
    for _ in $(seq 60); do
      DISPLAY=":$n" import -window root "$shots/installed-welcome.png"
      if [ "$(identify -format '%k' "$shots/installed-welcome.png")" -gt 100 ]; then
        drawn=true
        break
      fi
      sleep 1
    done
  fi
  if $drawn; then
    sleep 1
    DISPLAY=":$n" import -window root "$shots/installed-welcome.png"
    DISPLAY=":$n" xdotool mousemove 655 495 click 1
    sleep 3
    DISPLAY=":$n" import -window root "$shots/installed-capture-step.png"
    echo "screenshots: $cache/installed-welcome.png, $cache/installed-capture-step.png"
  else
    kill -KILL -- "-$program" "$xvfb" 2>/dev/null || true
    cat "$cache/installed-window.log"
    fail "the installed program showed no window or its page did not draw"
  fi
  [ "$(basename "$(readlink "/proc/$program/exe")")" = ardvale-companion ] ||
    fail "the process the test would end is $(readlink "/proc/$program/exe"), not the program"
  # As the session's end does: the program ends in order, its window with it,
  # before its X server goes.
  kill -TERM "$program"
  # The shell reaps its children as they end, so an ended one is gone.
  for _ in $(seq 300); do
    kill -0 "$program" 2>/dev/null || break
    sleep 0.1
  done
  ended=true
  if kill -0 "$program" 2>/dev/null; then ended=false; fi
  kill -KILL -- "-$program" 2>/dev/null || true
  status=0
  wait "$program" || status=$?
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  $ended || { cat "$cache/installed-window.log"; fail "the program did not end within 30 s of SIGTERM"; }
  [ "$status" -eq 0 ] || { cat "$cache/installed-window.log"; fail "the program ended with status $status"; }
  echo "the program ended in order on SIGTERM"
  grep -q ' started on ' "$root/home/player/.local/state/ardvale/companion.log" ||
    fail "the program's log file holds no start line"
fi

echo "== removing and purging the package"
inside apt-get remove -y -qq ardvale-companion >/dev/null
# It has no configuration files, so removing leaves nothing to purge; a purge
# must still succeed.
inside dpkg --purge ardvale-companion >/dev/null
status=$(inside dpkg-query -W -f '${db:Status-Status}' ardvale-companion 2>/dev/null || true)
[ -z "$status" ] || [ "$status" = not-installed ] || fail "the package is still $status"
left=0
while read -r path; do
  [ -d "$root$path" ] && continue
  if [ -e "$root$path" ]; then echo "left behind: $path"; left=1; fi
done <"$root/tmp/installed-files"
[ "$left" -eq 0 ] || fail "files of the package remain"
[ ! -e "$root/usr/share/doc/ardvale-companion" ] || fail "the documentation folder remains"
after=$(find "$root/home/player/.config/ardvale/market-queue" -name '*.json' | wc -l)
[ "$after" -eq "$queued" ] || fail "the user's queue changed: $queued batches before, $after after"
echo "nothing of the package remains; the user's $after queued batches stay"
left=$(root_processes)
[ -z "$left" ] || fail "processes of the throw-away root still run: $(echo "$left" | tr '\n' ' ')"
echo "package test passed in $((SECONDS - started)) s"
