#!/usr/bin/env bash
# Draws the program's SVG icon at the sizes Windows picks from (the shell,
# the taskbar, high-DPI screens) and packs them into one .ico; the largest
# is stored as PNG, which keeps the file small.
#   make-icon.sh ICON.svg OUT.ico
set -euo pipefail
svg=$1 ico=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=()
for size in 16 24 32 48 64 256; do
  "${RSVG_CONVERT:-rsvg-convert}" --width "$size" --height "$size" --format png --output "$work/$size.png" "$svg"
  if [ "$size" -eq 256 ]; then pngs+=(--raw="$work/$size.png"); else pngs+=("$work/$size.png"); fi
done
"${ICOTOOL:-icotool}" --create --output "$ico.part" "${pngs[@]}"
mv "$ico.part" "$ico"
