#!/usr/bin/env bash
# Checks the resources each Windows program of this build carries: the icon
# group (every size the shell picks from), a well-formed manifest that asks
# for the UTF-8 code page and per-monitor DPI awareness, and the version in
# both the numeric and the text version information.
#   windows_resources.sh VERSION PROGRAM.exe...
set -euo pipefail
version=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$(basename "$program"): $*" >&2
  exit 1
}

check() {
  echo "== $(basename "$program"): icon"
  wrestool --extract --type=14 --name=1 "$program" >"$work/icon.ico" || fail "no icon group 1"
  sizes=$(icotool --list "$work/icon.ico" | sed -n 's/.*--width=\([0-9]*\).*/\1/p' | sort -n | xargs)
  echo "sizes: $sizes"
  [ "$sizes" = "16 24 32 48 64 256" ] || fail "icon sizes are '$sizes'"

  echo "== $(basename "$program"): manifest"
  wrestool --extract --raw --type=24 --name=1 "$program" >"$work/manifest.xml" || fail "no manifest"
  python3 - "$work/manifest.xml" <<'PY' || fail "manifest is not what Windows needs"
import sys
import xml.etree.ElementTree as ET

root = ET.parse(sys.argv[1]).getroot()
settings = {el.tag.split('}')[1]: el.text for el in root.iter() if el.tag.endswith(('}activeCodePage', '}dpiAwareness'))}
print(settings)
assert settings == {'activeCodePage': 'UTF-8', 'dpiAwareness': 'PerMonitorV2'}, settings
PY

  echo "== $(basename "$program"): version"
  wrestool --extract --raw --type=16 --name=1 "$program" >"$work/version.bin" || fail "no version information"
  python3 - "$work/version.bin" "$version" <<'PY' || fail "version information is not $version"
import re
import struct
import sys

data = open(sys.argv[1], 'rb').read()
expected = [int(part) for part in sys.argv[2].split('.')] + [0]
# The fixed part starts with its signature; then the structure version and
# the file version as two 32-bit halves.
at = data.index(struct.pack('<I', 0xFEEF04BD))
ms, ls = struct.unpack_from('<II', data, at + 8)
fixed = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
# The texts: UTF-16 names and values, padded with zeros between them.
text = data.decode('utf-16-le', errors='replace')
strings = {}
for name in ('FileVersion', 'ProductVersion'):
    found = re.search(name + '\0+([^\0]*)', text)
    strings[name] = found.group(1) if found else None
print('fixed', fixed, 'strings', strings)
assert fixed == expected, fixed
for name in ('FileVersion', 'ProductVersion'):
    assert strings.get(name) == sys.argv[2], (name, strings)
PY
}

for program in "$@"; do check; done
