#!/usr/bin/env bash
# Export benchmark: one conversation of 100,000 messages with 2,000 incompressible attachments
# (about 500 MB), exported with parlivo-invoke, against the sum of the same work done by stock
# tools on the same machine in the same run: sqlite3 stepping through the same message query,
# `cp -r` of the media, `zip -q -r -0` of the copy. Target: ratio <= 0.55, peak memory < 300 MB
# whatever the media size (PARLIVO_BENCH_BYTES sets the size of each attachment).
#
#   bench/export_bench.sh [WORK_FOLDER]   (needs about 1.6 GB free there; default /tmp)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="${1:-/tmp}/parlivo-export-bench"
build="$root/build-bench"
messages=${PARLIVO_BENCH_MESSAGES:-100000}
attachments=${PARLIVO_BENCH_ATTACHMENTS:-2000}
bytes=${PARLIVO_BENCH_BYTES:-262144}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target parlivo-invoke export_bench_home >/dev/null

rm -rf "$work"
mkdir -p "$work/out" "$work/baseline"
home="$work/home"
chat_id="$("$build/export_bench_home" "$home" "$messages" "$attachments" "$bytes")"
database="$home/Library/Messages/chat.db"
media="$home/Library/Messages/Attachments"
echo "home: $messages messages, $attachments attachments, $(du -sm "$media" | cut -f1) MB of media"

# Same page cache for both sides: read everything once before measuring.
cat "$database" >/dev/null
find "$media" -type f -exec cat {} + >/dev/null
sync

seconds() { date +%s.%N; }
elapsed_since() { awk -v start="$1" -v now="$(seconds)" 'BEGIN { printf "%.3f", now - start }'; }

start=$(seconds)
/usr/bin/time -v -o "$work/export.time" env HOME="$home" TZ=Europe/Paris \
  "$build/parlivo-invoke" export_conversation \
  "{\"conversationId\":\"$chat_id\",\"conversationName\":\"Banc d’essai\",\"selfName\":\"Moi\",\"outputDirectory\":\"$work/out\"}" \
  >"$work/export.answer"
export_time=$(elapsed_since "$start")
export_rss_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/export.time")
archive_mb=$(du -sm "$work/out" | cut -f1)
cat "$work/export.answer"

query_file="$work/query.sql"
cat >"$query_file" <<SQL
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
start=$(seconds)
sqlite3 -readonly "$database" <"$query_file" >/dev/null
query_time=$(elapsed_since "$start")

start=$(seconds)
cp -r "$media" "$work/baseline/media"
copy_time=$(elapsed_since "$start")

start=$(seconds)
# The archive is made durable, as the export does with its own.
(cd "$work/baseline" && zip -q -r -0 media.zip media && sync media.zip)
zip_time=$(elapsed_since "$start")

baseline_time=$(awk -v a="$query_time" -v b="$copy_time" -v c="$zip_time" 'BEGIN { printf "%.3f", a + b + c }')
ratio=$(awk -v a="$export_time" -v b="$baseline_time" 'BEGIN { printf "%.3f", a / b }')
printf 'export          %8.2f s  (peak RSS %d MB, archive %d MB)\n' "$export_time" \
  "$((export_rss_kb / 1024))" "$archive_mb"
printf 'sqlite3 query   %8.2f s\n' "$query_time"
printf 'cp -r           %8.2f s\n' "$copy_time"
printf 'zip -q -r -0    %8.2f s\n' "$zip_time"
printf 'baseline sum    %8.2f s\n' "$baseline_time"
printf 'ratio           %8.3f  (target <= 0.55)\n' "$ratio"

rm -rf "$work"
