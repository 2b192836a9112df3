#!/usr/bin/env bash
# Draws the installer's finish-page picture from the program's SVG icon: the
# icon on the page's dark background, at the size NSIS's pages take
# (164 x 314), as the uncompressed 24-bit BMP they read.
#   make-installer-picture.sh ICON.svg OUT.bmp
set -euo pipefail
svg=$1 bmp=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"${RSVG_CONVERT:-rsvg-convert}" --width 112 --height 112 --format png --output "$work/icon.png" "$svg"
"${CONVERT:-convert}" -size 164x314 "xc:#101114" "$work/icon.png" -gravity center -geometry +0-30 \
  -composite -alpha off -type TrueColor "BMP3:$bmp.part"
mv "$bmp.part" "$bmp"
