#!/usr/bin/env bash
# Photo bombs and memory, two measures of the export with convertMedia (peak resident memory from
# /usr/bin/time, RUNS pairs side by side, medians):
#  1. one conversation of PHOTOS real iPhone photos (12 megapixels, grids of 512-pixel tiles,
#     tests/media/photo_and_voice) plus the three grid bombs (HEIF grids whose tiles all name one
#     coded tile: 1.1 KB for 8192² pixels, 2.6 KB for 16384², 8.5 KB for 32256²), against the same
#     conversation without the bombs. Target: ratio ≤ 1.1, the bombs copied as they are;
#  2. one conversation of LARGE photos of 50 megapixels (grids of 16 × 12 tiles), whose
#     conversion takes about 300 MB each: the conversions in flight keep to a budget of a
#     12-megapixel photo per core. Target: peak under 300 MB plus 96 MB per core. Given a
#     BASELINE_INVOKE (a build from before that budget), the same export side by side with it.
# Both homes' photos are made by parlivo-heif-grid (tools/fixtures).
#
#   bench/photo_bomb_memory.sh [WORK_FOLDER]   (default /tmp; needs about 150 MB there)
#   environment: PARLIVO_BUILD (default build), PARLIVO_BENCH_PHOTOS (30), PARLIVO_BENCH_LARGE
#   (30), PARLIVO_BENCH_RUNS (3), BASELINE_INVOKE
# Never give BASELINE_INVOKE a build from before the bombs were refused in part 1: the three
# decode to 10 GB (part 1 uses this build only).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PARLIVO_BUILD:-$root/build}"
work="${1:-/tmp}/parlivo-bomb-bench"
photos=${PARLIVO_BENCH_PHOTOS:-30}
large=${PARLIVO_BENCH_LARGE:-30}
runs=${PARLIVO_BENCH_RUNS:-3}
photo="$root/tests/media/photo_and_voice/iphone-arrow.heic"

cmake --build "$build" --target parlivo-invoke export_bench_home parlivo-heif-grid >/dev/null
rm -rf "$work"
mkdir -p "$work/out"
trap 'rm -rf "$work"' EXIT

# A home of COUNT photos, all copies of PHOTO; prints its conversation's id.
photo_home() {  # HOME COUNT [PHOTO]
  local chat_id
  chat_id="$("$build/export_bench_home" "$1" "$2" "$2" 1)"
  find "$1/Library/Messages/Attachments" -name '*.HEIC' -exec cp "${3:-$photo}" {} \;
  echo "$chat_id"
}
plain_id="$(photo_home "$work/plain" "$photos")"
bombs_id="$(photo_home "$work/bombs" $((photos + 3)))"
# The last three photos of the second home become the bombs (16, 32 and 63 tiles a side).
tiles=(16 32 63)
for n in 0 1 2; do
  index=$((photos + n))
  file="$(find "$work/bombs/Library/Messages/Attachments" -name "IMG_$index.HEIC")"
  "$build/parlivo-heif-grid" bomb "${tiles[$n]}" "$file"
done
echo "$photos photos of $(du -k "$photo" | cut -f1) kB, bombs of" \
  "$(find "$work/bombs" -name "IMG_$photos.HEIC" -o -name "IMG_$((photos + 1)).HEIC" \
     -o -name "IMG_$((photos + 2)).HEIC" | xargs du -b | cut -f1 | paste -sd' ') bytes;" \
  "$(nproc) cores"

# Peak resident memory in kB and wall time in seconds of one export of conversation CHAT of
# HOME, by INVOKE.
export_peak_kb() {  # HOME CHAT [INVOKE]
  rm -f "$work/out/"*.zip
  /usr/bin/time -f "%M %e" -o "$work/time" env HOME="$1" TZ=UTC "${3:-$build/parlivo-invoke}" \
    export_conversation \
    "{\"conversationId\":\"$2\",\"conversationName\":\"Bombes\",\"selfName\":\"Moi\",\"outputDirectory\":\"$work/out\",\"convertMedia\":true}" \
    >"$work/answer"
  grep -q '\.zip' "$work/answer" || { cat "$work/answer" >&2; exit 1; }
  cat "$work/time"
}

# Medians of the pairs of peaks and times in FILE (A then B), and of their ratios.
report() {  # FILE LABEL_A LABEL_B
  awk -v a="$2" -v b="$3" -v budget="$budget_mb" '
    function median(values, n,    i, j, t) {
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) {
        t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
      }
      return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
    }
    {
      first[NR] = $1 / 1024; second[NR] = $3 / 1024; ratio[NR] = $1 / $3
      wall_a[NR] = $2; wall_b[NR] = $4; wall_r[NR] = $2 / $4
    }
    END {
      printf "%s: peak %.0f MiB, wall %.2f s; %s: %.0f MiB, %.2f s (medians of %d runs)\n", a, median(first, NR), median(wall_a, NR), b, median(second, NR), median(wall_b, NR), NR
      printf "%s / %s (medians of the pairs): peak %.2f, wall %.2f\n", a, b, median(ratio, NR), median(wall_r, NR)
      printf "%s / budget of %d MB: %.2f\n", a, budget, median(first, NR) * 1.048576 / budget
    }' "$1"
}
budget_mb=$((300 + $(nproc) * 96))

echo "== 1. with the three bombs (A) against without them (B)"
: >"$work/pairs"
for ((pair = 1; pair <= runs; ++pair)); do
  echo "$(export_peak_kb "$work/bombs" "$bombs_id") $(export_peak_kb "$work/plain" "$plain_id")" \
    >>"$work/pairs"
done
export_peak_kb "$work/bombs" "$bombs_id" >/dev/null
# What the bombs became: each entry as it is, under its own name.
unzip -l "$work/out/"*.zip | grep -E "IMG_($photos|$((photos + 1))|$((photos + 2)))\." || true
report "$work/pairs" "with the bombs" "without"
rm -rf "$work/bombs" "$work/plain"

echo "== 2. $large photos of 50 megapixels (A)${BASELINE_INVOKE:+ against BASELINE_INVOKE (B)}"
"$build/parlivo-heif-grid" photo 16 12 "$work/large.heic"
large_id="$(photo_home "$work/large" "$large" "$work/large.heic")"
: >"$work/pairs"
for ((pair = 1; pair <= runs; ++pair)); do
  if [[ -n "${BASELINE_INVOKE:-}" ]]; then
    echo "$(export_peak_kb "$work/large" "$large_id") $(export_peak_kb "$work/large" "$large_id" "$BASELINE_INVOKE")" \
      >>"$work/pairs"
  else
    peak="$(export_peak_kb "$work/large" "$large_id")"
    echo "$peak $peak" >>"$work/pairs"
  fi
done
other="this build"
[[ -z "${BASELINE_INVOKE:-}" ]] || other="the baseline"
report "$work/pairs" "this build" "$other"
