# A throw-away Debian 12 root, for tests that install or build the way a new
# user would: a copy of a bare root (debootstrap --variant=minbase) with the
# system's /proc and /dev, its name servers and certificate authorities (so
# that package clients inside reach what the machine reaches), and Debian's
# archive as its only source. Needs root. The bare root and apt's downloads are
# kept in build/package-test for the next run.
# Source it from the project's root folder; then:
#   make_debian_root; trap remove_debian_root EXIT; inside CMD...

debian_mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
debian_cache=$PWD/build/package-test
root=""
mounted=()

# Binds the folder $1 onto $2 inside the root, undone by remove_debian_root.
mount_into_root() {
  mkdir -p "$root$2"
  mount --bind "$1" "$root$2"
  mounted+=("$root$2")
}

make_debian_root() {
  mkdir -p "$debian_cache"
  local base=$debian_cache/bookworm
  if [ ! -e "$base/.complete" ]; then
    echo "== making a bare Debian 12 root (once)"
    rm -rf "$base"
    debootstrap --variant=minbase bookworm "$base" "$debian_mirror" >"$debian_cache/debootstrap.log" 2>&1 ||
      { tail -n 20 "$debian_cache/debootstrap.log"; return 1; }
    touch "$base/.complete"
  fi
  root=$(mktemp -d "$debian_cache/root.XXXXXX")
  cp -a "$base/." "$root/"
  mkdir -p "$debian_cache/archives/partial"
  local dir
  for dir in proc dev dev/pts; do mount_into_root "/$dir" "/$dir"; done
  mount_into_root "$debian_cache/archives" /var/cache/apt/archives
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # The machine's own authorities: its bundle now, and its local ones for
  # when ca-certificates is installed inside and makes the bundle anew.
  mkdir -p "$root/etc/ssl/certs" "$root/usr/local/share/ca-certificates"
  if [ -r /etc/ssl/certs/ca-certificates.crt ]; then
    cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/"
  fi
  cp -r /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
  cat >"$root/etc/apt/sources.list" <<SOURCES
deb $debian_mirror bookworm main
deb $debian_mirror bookworm-updates main
deb ${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security} bookworm-security main
SOURCES
}

# The processes running inside the root (whose root is its folder), one
# "PID NAME" a line.
root_processes() {
  [ -n "$root" ] || return 0
  local real proc
  real=$(realpath "$root")
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$real" ] || continue
    echo "${proc#/proc/} $(cat "$proc/comm" 2>/dev/null)"
  done
}

remove_debian_root() {
  [ -n "$root" ] || return 0
  local i pid
  # A process left inside would keep its mounts busy.
  while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done < <(root_processes)
  for _ in $(seq 50); do [ -z "$(root_processes)" ] && break; sleep 0.1; done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" 2>/dev/null || true; done
  # The system's own /dev, /proc and X sockets are mounted inside: never
  # delete through a mount that is still there.
  if findmnt -rn -o TARGET | grep -q "^$root/"; then
    echo "left $root in place: something is still mounted inside it" >&2
    return
  fi
  rm -rf "$root"
}

# Runs a command as root inside, with a clean environment.
inside() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
