#!/usr/bin/env bash
# Export benchmark: one conversation of 100,000 messages with 2,000 incompressible attachments
# (about 500 MB), exported with parlivo-invoke, against the sum of the same work done by stock
# tools on the same machine in the same run: sqlite3 stepping through the same message query,
# `cp -r` of the media, `zip -q -r -0` of the copy, `sync`. Target: ratio <= 0.55, peak memory
# < 300 MB whatever the media size.
#
#   bench/export_bench.sh [WORK_FOLDER]             (about 1.6 GB free there; default /tmp)
#   bench/export_bench.sh --prepare [WORK_FOLDER]   (the home and the two one-run scripts only)
#
# PARLIVO_BENCH_MESSAGES, PARLIVO_BENCH_ATTACHMENTS (0: text only), PARLIVO_BENCH_BYTES (each
# attachment's size) shape the home; PARLIVO_BENCH_ROUNDS runs the comparison that many times in
# turn. PARLIVO_BENCH_BEFORE names the parlivo-invoke of an earlier build: its export is run in
# turn with this one's on the same home, and the after/before ratios are printed.
# PARLIVO_BENCH_JOBS bounds the build's parallel jobs (default 2).
#
# --prepare keeps WORK_FOLDER/parlivo-export-bench with the home and two scripts that each do one
# run and clean up after it, for any tool that times two commands side by side:
#   export-once.sh PARLIVO_INVOKE   one export into a new folder, removed afterwards
#   baseline-once.sh                the stock tools' run
set -euo pipefail
prepare_only=false
if [[ "${1:-}" == "--prepare" ]]; then
  prepare_only=true
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp}/parlivo-export-bench"
build="$root/build-bench"
messages=${PARLIVO_BENCH_MESSAGES:-100000}
attachments=${PARLIVO_BENCH_ATTACHMENTS:-2000}
bytes=${PARLIVO_BENCH_BYTES:-262144}
rounds=${PARLIVO_BENCH_ROUNDS:-1}
before=${PARLIVO_BENCH_BEFORE:-}

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "${PARLIVO_BENCH_JOBS:-2}" \
  --target parlivo-invoke export_bench_home >/dev/null

rm -rf "$work"
mkdir -p "$work"
home="$work/home"
chat_id="$("$build/export_bench_home" "$home" "$messages" "$attachments" "$bytes")"
database="$home/Library/Messages/chat.db"
media="$home/Library/Messages/Attachments"
# Without attachments the folder is empty, not missing: the stock tools' run stays the same.
mkdir -p "$media"
echo "home: $messages messages, $attachments attachments, $(du -sm "$media" | cut -f1) MB of media"

cat >"$work/export-once.sh" <<SCRIPT
#!/usr/bin/env bash
# One export with the parlivo-invoke given, into a new folder (kept when a second argument
# names it, removed otherwise).
set -euo pipefail
out="\${2:-\$(mktemp -d "$work/out.XXXXXX")}"
mkdir -p "\$out"
HOME="$home" TZ=Europe/Paris "\$1" export_conversation \\
  "{\"conversationId\":\"$chat_id\",\"conversationName\":\"Banc d’essai\",\"selfName\":\"Moi\",\"outputDirectory\":\"\$out\"}" \\
  >"\$out.answer"
grep -q '"ok"' "\$out.answer" || { cat "\$out.answer" >&2; exit 1; }
[[ -n "\${2:-}" ]] || rm -rf "\$out" "\$out.answer"
SCRIPT

cat >"$work/query.sql" <<SQL
.parameter set ?1 '$chat_id'
SELECT m.text, m.attributedBody, m.date, m.is_from_me, COALESCE(h.id, ''),
                 a.filename, a.transfer_name, a.mime_type, m.ROWID
         FROM message m
         JOIN chat_message_join cmj ON cmj.message_id = m.ROWID
         LEFT JOIN handle h ON h.ROWID = m.handle_id
         LEFT JOIN message_attachment_join maj ON maj.message_id = m.ROWID
         LEFT JOIN attachment a ON a.ROWID = maj.attachment_id
         WHERE cmj.chat_id = ?1
           AND COALESCE(m.associated_message_type, 0) NOT BETWEEN 2000 AND 3999
           AND (m.text IS NOT NULL OR m.attributedBody IS NOT NULL OR a.ROWID IS NOT NULL)
         ORDER BY m.date ASC, m.ROWID ASC, maj.attachment_id ASC;
SQL

cat >"$work/baseline-once.sh" <<SCRIPT
#!/usr/bin/env bash
# The stock tools' run; prints the seconds of its three steps. The archive is made durable, as
# the export does with its own.
set -euo pipefail
seconds() { date +%s.%N; }
base="\$(mktemp -d "$work/baseline.XXXXXX")"
start=\$(seconds)
sqlite3 -readonly "$database" <"$work/query.sql" >/dev/null
query=\$(seconds)
cp -r "$media" "\$base/media"
copy=\$(seconds)
(cd "\$base" && zip -q -r -0 media.zip media && sync media.zip)
zip=\$(seconds)
awk -v a="\$start" -v b="\$query" -v c="\$copy" -v d="\$zip" \\
  'BEGIN { printf "%.3f %.3f %.3f\n", b - a, c - b, d - c }'
rm -rf "\$base"
SCRIPT
chmod +x "$work/export-once.sh" "$work/baseline-once.sh"

# Same page cache for both sides: read everything once before measuring.
cat "$database" >/dev/null
find "$media" -type f -exec cat {} + >/dev/null
sync

if $prepare_only; then
  echo "prepared in $work: export-once.sh PARLIVO_INVOKE, baseline-once.sh"
  exit 0
fi

seconds() { date +%s.%N; }
elapsed_since() { awk -v start="$1" -v now="$(seconds)" 'BEGIN { printf "%.3f", now - start }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# The compressed size of the archive's `_chat.txt`, in bytes.
transcript_size() { unzip -v "$1" | awk '/_chat\.txt$/ { print $3 }'; }

# Times one export; leaves its archive in $work/kept-$2 and its peak RSS in $work/$2.time.
timed_export() {
  rm -rf "$work/kept-$2"
  local start
  start=$(seconds)
  /usr/bin/time -v -o "$work/$2.time" "$work/export-once.sh" "$1" "$work/kept-$2"
  elapsed_since "$start"
}

: >"$work/ratios"
: >"$work/before-ratios"
for ((round = 1; round <= rounds; ++round)); do
  export_time=$(timed_export "$build/parlivo-invoke" after)
  read -r query_time copy_time zip_time < <("$work/baseline-once.sh")
  baseline_time=$(awk -v a="$query_time" -v b="$copy_time" -v c="$zip_time" 'BEGIN { printf "%.3f", a + b + c }')
  ratio=$(awk -v a="$export_time" -v b="$baseline_time" 'BEGIN { printf "%.3f", a / b }')
  echo "$ratio" >>"$work/ratios"
  rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/after.time")
  printf 'round %d: export %.2f s (peak RSS %d MB); sqlite3 %.2f s, cp -r %.2f s, zip -0 + sync %.2f s = %.2f s; ratio %.3f\n' \
    "$round" "$export_time" "$((rss_kb / 1024))" "$query_time" "$copy_time" "$zip_time" \
    "$baseline_time" "$ratio"
  if [[ -n "$before" ]]; then
    before_time=$(timed_export "$before" before)
    before_ratio=$(awk -v a="$export_time" -v b="$before_time" 'BEGIN { printf "%.3f", a / b }')
    echo "$before_ratio" >>"$work/before-ratios"
    printf '         earlier build %.2f s; after / before %.3f\n' "$before_time" "$before_ratio"
  fi
done

archive=("$work"/kept-after/*.zip)
printf 'archive %d MB; _chat.txt deflated to %d bytes\n' "$(du -sm "${archive[0]}" | cut -f1)" \
  "$(transcript_size "${archive[0]}")"
printf 'median ratio against the stock tools %.3f' "$(median <"$work/ratios")"
((attachments > 0)) && printf '  (target <= 0.55)'
echo
if [[ -n "$before" ]]; then
  earlier=("$work"/kept-before/*.zip)
  printf 'median after / before %.3f; _chat.txt after / before %.3f\n' \
    "$(median <"$work/before-ratios")" \
    "$(awk -v a="$(transcript_size "${archive[0]}")" -v b="$(transcript_size "${earlier[0]}")" \
       'BEGIN { printf "%.3f", a / b }')"
fi

rm -rf "$work"
