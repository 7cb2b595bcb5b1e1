#!/usr/bin/env bash
# Media conversion benchmark: the export, with convertMedia, of one conversation of 50 HEIC
# photos of 12 megapixels, against libheif's heif-convert turning the same 50 files into JPEG
# one after another (quality 90 on both sides). Target: ratio <= 0.6 on two cores. Given a
# BASELINE_INVOKE (a parlivo-invoke of the main branch, say), two more pairs time the export
# against that build's: with the option (the peak memory ratio shows what a change to the
# conversion saves), and without it (the option left out, the export must not be slower).
#
#   bench/media_conversion_bench.sh [WORK_FOLDER]   (needs about 200 MB free there; default /tmp)
#   BASELINE_INVOKE=/path/to/parlivo-invoke bench/media_conversion_bench.sh
#   PARLIVO_BENCH_PHOTO=tests/media/photo_and_voice/iphone-arrow.heic bench/media_conversion_bench.sh
# The generated photo is one HEVC picture; a phone's is a grid of small tiles, which libheif
# decodes one by one: PARLIVO_BENCH_PHOTO gives such a file to copy under every name instead.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PARLIVO_BUILD:-$root/build}"
work="${1:-/tmp}/parlivo-conversion-bench"
photos=${PARLIVO_BENCH_PHOTOS:-50}
runs=${PARLIVO_BENCH_RUNS:-3}

cmake --build "$build" --target parlivo-invoke export_bench_home >/dev/null

rm -rf "$work/home" "$work/out" "$work/jpeg"
mkdir -p "$work/out" "$work/jpeg"
# One 4000 × 3000 picture with the texture of a photo (it must not compress to nothing), encoded
# once (kept for the next runs: encoding is slow) and copied under every photo's name, so that
# each file costs the same to decode.
photo="${PARLIVO_BENCH_PHOTO:-$work/photo.heic}"
if [[ -z "${PARLIVO_BENCH_PHOTO:-}" && ! -f "$photo" ]]; then
  [[ -f "$work/photo.png" ]] || convert -size 4000x3000 plasma:fractal -blur 0x1 "$work/photo.png"
  heif-enc -q 80 -p preset=ultrafast -o "$photo" "$work/photo.png" >/dev/null
fi
home="$work/home"
chat_id="$("$build/export_bench_home" "$home" "$photos" "$photos" 1)"
find "$home/Library/Messages/Attachments" -name '*.HEIC' -exec cp "$photo" {} \;
echo "home: $photos photos of $(du -k "$photo" | cut -f1) kB, $(nproc) cores"

source "$(dirname "${BASH_SOURCE[0]}")/side_by_side.sh"

# Each side is one small script, run as a plain command.
write_export() {  # SCRIPT INVOKE EXTRA_JSON
  cat >"$1" <<SCRIPT
rm -f "$work/out/"*.zip
exec env HOME="$home" TZ=UTC "$2" export_conversation '{"conversationId":"$chat_id","conversationName":"Banc","selfName":"Moi","outputDirectory":"$work/out"$3}' >/dev/null
SCRIPT
}
write_export "$work/export-converting.sh" "$build/parlivo-invoke" ',"convertMedia":true'
cat >"$work/heif-convert-all.sh" <<SCRIPT
for photo in \$(find "$home/Library/Messages/Attachments" -name '*.HEIC'); do
  heif-convert -q 90 "\$photo" "$work/jpeg/photo.jpg" >/dev/null || exit 1
done
SCRIPT

echo "== export with conversion (A) against heif-convert one after another (B)"
side_by_side "$runs" "$work/export-converting.sh" "$work/heif-convert-all.sh"
unzip -l "$work/out/"*.zip | tail -1

if [[ -n "${BASELINE_INVOKE:-}" ]]; then
  write_export "$work/export-baseline-converting.sh" "$BASELINE_INVOKE" ',"convertMedia":true'
  echo "== export with conversion (A) against BASELINE_INVOKE's (B)"
  side_by_side "$runs" "$work/export-converting.sh" "$work/export-baseline-converting.sh"

  write_export "$work/export-plain.sh" "$build/parlivo-invoke" ''
  write_export "$work/export-baseline.sh" "$BASELINE_INVOKE" ''
  echo "== export without the option (A) against BASELINE_INVOKE (B)"
  sh "$work/export-plain.sh" && sh "$work/export-baseline.sh"  # warm the page cache for both
  side_by_side "$runs" "$work/export-plain.sh" "$work/export-baseline.sh"
fi
