#!/usr/bin/env bash
# Photo bombs and memory: the peak memory of an export, with convertMedia, of one conversation of
# PHOTOS real iPhone photos (12 megapixels, grids of 512-pixel tiles, tests/export/media) plus
# the three grid bombs (HEIF grids whose tiles all name one coded tile: 1.1 KB for 8192²
# pixels, 2.6 KB for 16384², 8.5 KB for 32256², made by parlivo-heif-bomb), against the export of
# the same conversation without the bombs, side by side, RUNS pairs. Target: ratio ≤ 1.1 (the
# bombs are copied as they are, never decoded), and either peak under 300 MB plus a decoded
# 12-megapixel photo per core (72 MB each), the budget the conversion queue keeps to.
#
#   bench/photo_bomb_memory.sh [WORK_FOLDER]   (default /tmp; needs about 100 MB there)
#   environment: PARLIVO_BUILD (default build), PARLIVO_BENCH_PHOTOS (30), PARLIVO_BENCH_RUNS (3)
# Do not give it a build from before the bombs were refused: the three decode to 10 GB.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PARLIVO_BUILD:-$root/build}"
work="${1:-/tmp}/parlivo-bomb-bench"
photos=${PARLIVO_BENCH_PHOTOS:-30}
runs=${PARLIVO_BENCH_RUNS:-3}
photo="$root/tests/export/media/iphone-arrow.heic"

cmake --build "$build" --target parlivo-invoke export_bench_home parlivo-heif-bomb >/dev/null
rm -rf "$work"
mkdir -p "$work/out"
trap 'rm -rf "$work"' EXIT

# A home of COUNT photos, all the real one; prints its conversation's id.
photo_home() {  # HOME COUNT
  local chat_id
  chat_id="$("$build/export_bench_home" "$1" "$2" "$2" 1)"
  find "$1/Library/Messages/Attachments" -name '*.HEIC' -exec cp "$photo" {} \;
  echo "$chat_id"
}
plain_id="$(photo_home "$work/plain" "$photos")"
bombs_id="$(photo_home "$work/bombs" $((photos + 3)))"
# The last three photos of the second home become the bombs (16, 32 and 63 tiles a side).
tiles=(16 32 63)
for n in 0 1 2; do
  index=$((photos + n))
  file="$(find "$work/bombs/Library/Messages/Attachments" -name "IMG_$index.HEIC")"
  "$build/parlivo-heif-bomb" "${tiles[$n]}" "$file"
done
echo "$photos photos of $(du -k "$photo" | cut -f1) kB, bombs of" \
  "$(find "$work/bombs" -name "IMG_$photos.HEIC" -o -name "IMG_$((photos + 1)).HEIC" \
     -o -name "IMG_$((photos + 2)).HEIC" | xargs du -b | cut -f1 | paste -sd' ') bytes;" \
  "$(nproc) cores"

# Peak resident memory in kB of one export of conversation CHAT of HOME.
export_peak_kb() {  # HOME CHAT
  rm -f "$work/out/"*.zip
  /usr/bin/time -f "%M" -o "$work/time" env HOME="$1" TZ=UTC "$build/parlivo-invoke" \
    export_conversation \
    "{\"conversationId\":\"$2\",\"conversationName\":\"Bombes\",\"selfName\":\"Moi\",\"outputDirectory\":\"$work/out\",\"convertMedia\":true}" \
    >"$work/answer"
  grep -q '\.zip' "$work/answer" || { cat "$work/answer" >&2; exit 1; }
  cat "$work/time"
}

: >"$work/pairs"
for ((pair = 1; pair <= runs; ++pair)); do
  echo "$(export_peak_kb "$work/bombs" "$bombs_id") $(export_peak_kb "$work/plain" "$plain_id")" \
    >>"$work/pairs"
done
# What the bombs became: each entry as it is, under its own name.
unzip -l "$work/out/"*.zip >/dev/null
export_peak_kb "$work/bombs" "$bombs_id" >/dev/null
unzip -l "$work/out/"*.zip | grep -E "IMG_($photos|$((photos + 1))|$((photos + 2)))\." || true

budget_mb=$((300 + $(nproc) * 72))
awk -v budget="$budget_mb" '
  function median(values, n,    i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && values[j - 1] > values[j]; --j) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
    }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  { bombs[NR] = $1 / 1024; plain[NR] = $2 / 1024; ratio[NR] = $1 / $2 }
  END {
    printf "with the bombs: peak %.0f MiB; without: %.0f MiB (medians of %d runs)\n", median(bombs, NR), median(plain, NR), NR
    printf "with / without (median of the pairs): %.2f\n", median(ratio, NR)
    printf "peak with the bombs / budget of %d MB: %.2f\n", budget, median(bombs, NR) / budget
  }' "$work/pairs"
