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
#   PARLIVO_BENCH_PHOTO=tests/export/media/iphone-arrow.heic bench/media_conversion_bench.sh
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

# Runs A and B in turn RUNS times, each under /usr/bin/time, and prints the medians of wall time,
# CPU time and peak memory of each side, then the median of the pair-by-pair ratios A/B (pairing
# keeps a ratio meaningful when a shared machine's speed drifts during the call).
side_by_side() {  # RUNS SCRIPT_A SCRIPT_B
  local runs="$1" pair
  : >"$work/pairs"
  for ((pair = 1; pair <= runs; ++pair)); do
    /usr/bin/time -f "%e %U %S %M" -o "$work/a.time" sh "$2"
    /usr/bin/time -f "%e %U %S %M" -o "$work/b.time" sh "$3"
    paste -d' ' "$work/a.time" "$work/b.time" >>"$work/pairs"
  done
  awk '
    function median(values, n,    i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) {
        t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
      }
      return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    {
      wall_a[NR] = $1; cpu_a[NR] = $2 + $3; peak_a[NR] = $4 / 1024
      wall_b[NR] = $5; cpu_b[NR] = $6 + $7; peak_b[NR] = $8 / 1024
      wall_r[NR] = $1 / $5; cpu_r[NR] = ($2 + $3) / ($6 + $7); peak_r[NR] = $4 / $8
    }
    END {
      printf "A: wall %.2f s, cpu %.2f s, peak %.0f MiB\n", median(wall_a, NR), median(cpu_a, NR), median(peak_a, NR)
      printf "B: wall %.2f s, cpu %.2f s, peak %.0f MiB\n", median(wall_b, NR), median(cpu_b, NR), median(peak_b, NR)
      printf "A/B (median of %d pairs): wall %.2f, cpu %.2f, peak %.2f\n", NR, median(wall_r, NR), median(cpu_r, NR), median(peak_r, NR)
    }' "$work/pairs"
}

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
