#!/usr/bin/env bash
# Regenerates the application icons in icons/ from icons/parlivo.svg (Debian's rsvg-convert,
# png2icns from icnsutils and ImageMagick). The generated files are committed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$icons/parlivo.svg"; }

render 32 "$icons/32x32.png"
render 128 "$icons/128x128.png"
render 256 "$icons/128x128@2x.png"

for size in 16 32 48 128 256 512; do render "$size" "$work/icon_$size.png"; done
# png2icns picks each image's slot from its size; 48 has no icns slot, so it is left out.
png2icns "$icons/icon.icns" "$work"/icon_{16,32,128,256,512}.png >/dev/null
convert "$work"/icon_{16,32,48,256}.png "$icons/icon.ico"
