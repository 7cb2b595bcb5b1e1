#!/usr/bin/env bash
# Peak memory of an export (parlivo-invoke, /usr/bin/time), on two conversations:
#   - 1,000,000 messages of 100 bytes (100 MB of text);
#   - 300 messages from a contact whose handle is 1 MB long.
# Each peak is printed in MB and as a ratio to the conversation's text (the texts, and the
# handle once per message, since every line of the transcript names its sender). Given a
# second parlivo-invoke (an earlier build), it exports the same homes with it, one after the
# other, and prints the ratio of the two peaks.
#
#   bench/export_memory.sh [BUILD_DIR [BASELINE_INVOKE]]   (default build dir: build)
#   environment: PARLIVO_BENCH_WORK (default /tmp), PARLIVO_BENCH_MESSAGES (1000000)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
baseline="${2:-}"
work="${PARLIVO_BENCH_WORK:-/tmp}/parlivo-memory-bench"
messages=${PARLIVO_BENCH_MESSAGES:-1000000}

cmake --build "$build" --parallel 2 --target parlivo-invoke memory_bench_home >/dev/null
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

# Peak resident memory in kB of one export of chat $2 of home $1 with invoke $3.
export_peak_kb() {
  local home="$1" chat_id="$2" invoke="$3" out="$work/out"
  rm -rf "$out"
  mkdir -p "$out"
  /usr/bin/time -v -o "$work/time" env HOME="$home" TZ=Europe/Paris "$invoke" \
    export_conversation \
    "{\"conversationId\":\"$chat_id\",\"conversationName\":\"Mémoire\",\"selfName\":\"Moi\",\"outputDirectory\":\"$out\"}" \
    >"$work/answer"
  grep -q '\.zip' "$work/answer" || { cat "$work/answer" >&2; exit 1; }
  awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time"
}

# One case: its name, message count, text size, handle size.
measure() {
  local name="$1" count="$2" text_bytes="$3" handle_bytes="$4" home="$work/home-$1"
  local chat_id
  chat_id="$("$build/memory_bench_home" "$home" "$count" "$text_bytes" "$handle_bytes")"
  local text_mb
  text_mb=$(awk -v n="$count" -v t="$text_bytes" -v h="$handle_bytes" \
    'BEGIN { printf "%.1f", (n * t + n * h) / 1048576 }')
  local ours
  ours=$(export_peak_kb "$home" "$chat_id" "$build/parlivo-invoke")
  awk -v name="$name" -v kb="$ours" -v text="$text_mb" 'BEGIN {
    printf "%s: text %.1f MB, peak %.1f MB (%.2f× the text)\n", name, text, kb / 1024, kb / 1024 / text }'
  if [[ -n "$baseline" ]]; then
    local theirs
    theirs=$(export_peak_kb "$home" "$chat_id" "$baseline")
    awk -v name="$name" -v ours="$ours" -v theirs="$theirs" 'BEGIN {
      printf "%s: baseline peak %.1f MB; this build / baseline = %.2f\n", name, theirs / 1024, ours / theirs }'
  fi
  rm -rf "$home"
}

measure "1,000,000 messages of 100 bytes" "$messages" 100 12
measure "1 MB handle on 300 messages" 300 100 1048576
