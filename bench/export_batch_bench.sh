#!/usr/bin/env bash
# Several conversations in one go: every conversation of a home of 2,000 conversations and
# 200,000 messages exported one ZIP each, in one export_conversations call as the window does for
# a selection of several, against the same messages and media exported as one conversation.
# Target: ratio <= 1.3.
#
#   bench/export_batch_bench.sh [WORK_FOLDER]            (about 1.5 GB free there; default /tmp)
#   bench/export_batch_bench.sh --prepare [WORK_FOLDER]  (the homes and the two one-run scripts)
#
# PARLIVO_BENCH_MESSAGES, PARLIVO_BENCH_CONVERSATIONS, PARLIVO_BENCH_ATTACHMENTS and
# PARLIVO_BENCH_BYTES (each attachment's size) shape the homes; PARLIVO_BENCH_ROUNDS runs the
# comparison that many times in turn; PARLIVO_BENCH_JOBS bounds the build's parallel jobs.
#
# --prepare keeps WORK_FOLDER/parlivo-batch-bench with the homes and two scripts that each do one
# run, for any tool that times two commands side by side:
#   each-once.sh        one ZIP per conversation of the home of many conversations, one call
#   one-once.sh         the same messages and media as one conversation
#   each-alone-once.sh  one ZIP per conversation, one export_conversation call each (as before)
# Each run leaves its ZIPs in WORK_FOLDER/parlivo-batch-bench/outputs (about 270 MB a pair of
# runs), removed at the end of a measurement, never between runs: removing 2,000 files within
# a run would time the removal, and on a file system without a journal (ext4 made without one) the files
# created in the next few minutes are slower to create beside the ones just removed.
set -euo pipefail
prepare_only=false
if [[ "${1:-}" == "--prepare" ]]; then
  prepare_only=true
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp}/parlivo-batch-bench"
build="$root/build-bench"
messages=${PARLIVO_BENCH_MESSAGES:-200000}
conversations=${PARLIVO_BENCH_CONVERSATIONS:-2000}
attachments=${PARLIVO_BENCH_ATTACHMENTS:-2000}
bytes=${PARLIVO_BENCH_BYTES:-65536}
rounds=${PARLIVO_BENCH_ROUNDS:-3}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "${PARLIVO_BENCH_JOBS:-2}" \
  --target export_each_bench export_bench_home >/dev/null

rm -rf "$work"
mkdir -p "$work/outputs"
"$build/export_bench_home" "$work/many" "$messages" "$attachments" "$bytes" "$conversations" \
  >"$work/many.ids"
"$build/export_bench_home" "$work/one" "$messages" "$attachments" "$bytes" >"$work/one.ids"
echo "homes: $messages messages and $attachments attachments of $bytes bytes," \
  "in $(wc -l <"$work/many.ids") conversations and in one"

for side in many one; do
  name=$([[ $side == many ]] && echo each || echo one)
  # The selection of many as the window exports it, in one call; the one conversation by its own
  # export.
  mode=$([[ $side == many ]] && echo --batch || true)
  cat >"$work/$name-once.sh" <<SCRIPT
#!/usr/bin/env bash
# Exports the conversations of $work/$side into a new folder of $work/outputs.
set -euo pipefail
out="\$(mktemp -d "$work/outputs/out.XXXXXX")"
HOME="$work/$side" TZ=Europe/Paris "$build/export_each_bench" $mode "$work/$side.ids" "\$out" >/dev/null
SCRIPT
  chmod +x "$work/$name-once.sh"
  if [[ $side == many ]]; then
    # The same conversations exported one call each, as the window did before the batch call.
    sed 's/ --batch / /' "$work/each-once.sh" >"$work/each-alone-once.sh"
    chmod +x "$work/each-alone-once.sh"
  fi
  # Same page cache for both sides: read everything once before measuring.
  find "$work/$side" -type f -exec cat {} + >/dev/null
done
sync

if $prepare_only; then
  echo "prepared in $work: each-once.sh, one-once.sh, each-alone-once.sh"
  exit 0
fi

seconds() { date +%s.%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# Runs one script; prints its seconds and its peak RSS in MB.
timed() {
  local start
  start=$(seconds)
  /usr/bin/time -v -o "$work/run.time" "$1"
  awk -v start="$start" -v now="$(seconds)" \
    -v kb="$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/run.time")" \
    'BEGIN { printf "%.3f %d\n", now - start, kb / 1024 }'
}

: >"$work/ratios"
for ((round = 1; round <= rounds; ++round)); do
  read -r each_time each_rss < <(timed "$work/each-once.sh")
  read -r one_time one_rss < <(timed "$work/one-once.sh")
  ratio=$(awk -v a="$each_time" -v b="$one_time" 'BEGIN { printf "%.3f", a / b }')
  echo "$ratio" >>"$work/ratios"
  printf 'round %d: one ZIP each %.2f s (peak RSS %d MB); as one conversation %.2f s (%d MB); ratio %.3f\n' \
    "$round" "$each_time" "$each_rss" "$one_time" "$one_rss" "$ratio"
done
printf 'median ratio one ZIP each / as one conversation %.3f  (target <= 1.3)\n' "$(median <"$work/ratios")"

rm -rf "$work"
