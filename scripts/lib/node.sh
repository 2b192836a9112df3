# The Node.js the page's tools run on. Vite, Vitest, happy-dom and
# playwright-core ask for Node ^20.19 or >=22.12; Debian 12's own is 18. Where
# the system's Node is older or missing, setup installs one from the npm
# registry (the node-linux-<arch> package, which carries the official binary)
# into build/node, and the scripts and the build put it first on PATH. The
# system's Node and npm are left as they are.

project_node_version=22.24.0
project_node_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/node"

# Whether the Node at $1 is one the page's tools support.
node_is_supported() {
  local version
  version=$("$1" --version 2>/dev/null) || return 1
  version=${version#v}
  local major=${version%%.*} rest=${version#*.}
  local minor=${rest%%.*}
  [[ "$major" =~ ^[0-9]+$ && "$minor" =~ ^[0-9]+$ ]] || return 1
  if [ "$major" -eq 20 ]; then [ "$minor" -ge 19 ]; else
    [ "$major" -gt 22 ] || { [ "$major" -eq 22 ] && [ "$minor" -ge 12 ]; }
  fi
}

# Puts the project's own Node first on PATH when setup installed one. That
# binary knows only its built-in certificate authorities: it is given the
# system's, as Debian's own Node uses them.
use_project_node() {
  if [ -x "$project_node_dir/bin/node" ]; then
    export PATH="$project_node_dir/bin:$PATH"
    if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
      export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
    fi
  fi
}

# Installs the project's Node when the system has no supported one. Needs npm.
ensure_page_node() {
  local system_node
  system_node=$(command -v node || true)
  if [ -n "$system_node" ] && node_is_supported "$system_node"; then
    rm -rf "$project_node_dir"
    echo "setup: the page's tools run on the system's Node $("$system_node" --version)"
    return
  fi
  local arch
  case "$(uname -m)" in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *) echo "setup: no Node.js package for $(uname -m); install Node.js 20.19 or newer" >&2; return 1 ;;
  esac
  local binary=$project_node_dir/package/node_modules/node-linux-$arch/bin/node
  if [ "$("$binary" --version 2>/dev/null)" != "v$project_node_version" ]; then
    rm -rf "$project_node_dir"
    mkdir -p "$project_node_dir/package" "$project_node_dir/bin"
    npm install --prefix "$project_node_dir/package" --no-audit --no-fund --no-save --loglevel=error \
      "node-linux-$arch@$project_node_version" >/dev/null
    ln -sfn "$binary" "$project_node_dir/bin/node"
  fi
  local found="none"
  if [ -n "$system_node" ]; then found=$("$system_node" --version); fi
  echo "setup: the page's tools run on Node v$project_node_version in build/node (the system's: $found)"
}
