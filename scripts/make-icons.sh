#!/usr/bin/env bash
# Regenerates the application icons in icons/ from icons/parlivo.svg (Debian's rsvg-convert and
# ImageMagick; icon.icns by tools/macos_bundle/icns.py).
# The generated files are committed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
icons="$root/icons"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --format png --output "$2" "$icons/parlivo.svg"; }

render 32 "$icons/32x32.png"
render 128 "$icons/128x128.png"
render 256 "$icons/128x128@2x.png"

for size in 16 32 48 64 128 256 512 1024; do render "$size" "$work/$size.png"; done
# Every size a Mac draws the icon at, 16 × 16 to 512 × 512 points at 1x and 2x, as PNG entries
# (icnsutils' png2icns cannot write the 2x types and stores the large sizes as JPEG 2000).
python3 -B "$root/tools/macos_bundle/icns.py" "$icons/icon.icns" "$work"
convert "$work"/{16,32,48,256}.png "$icons/icon.ico"
