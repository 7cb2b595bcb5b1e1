#!/usr/bin/env bash
# The archive of an encrypted phone backup: one conversation whose 256 movies of 4 MiB of random
# (incompressible) bytes, 1 GiB in all, are stored in the archive as they are, exported from its
# encrypted backup by one `parlivo-invoke --session` (the backup unlocked, then the conversation
# exported), against `openssl enc -d -aes-256-cbc` over the same encrypted bytes followed by the
# export of the same conversation from a Mac home holding the movies as plain files. The backup's
# manifest also lists 100,000 files of no conversation, as a phone's lists its photos' and other
# applications' files. Target: ratio <= 1.3.
#
#   bench/backup_archive_bench.sh [WORK_FOLDER]            (about 10 GB free there; default /tmp)
#   bench/backup_archive_bench.sh --prepare [WORK_FOLDER]  (the homes and the one-run scripts)
#
# PARLIVO_BENCH_ATTACHMENTS, PARLIVO_BENCH_BYTES (each movie's size) and
# PARLIVO_BENCH_OTHER_FILES (the manifest's files of no conversation) shape the homes;
# PARLIVO_BENCH_ROUNDS runs each comparison that many times in turn; PARLIVO_BENCH_JOBS bounds
# the build's parallel jobs.
#
# The backup's keybag is derived with one iteration (a phone's takes ten million, seconds of
# PBKDF2 that would be timed instead of the archive). Two baselines, as openssl can be run:
#   decrypt-each-once.sh  one `openssl enc -d` per stored file (its key, a zero IV, PKCS#7
#                         padding checked), each into /dev/null, then the plain export: the
#                         start of 256 openssl processes (a few milliseconds each) is timed too;
#   decrypt-once-once.sh  one `openssl enc -d -nopad` over the 256 stored files laid end to end
#                         (the same bytes, one key), into /dev/null, then the plain export: the
#                         decryption's own cost, the stricter baseline.
#   encrypted-once.sh     the encrypted backup's export (side A of both).
#   plain-once.sh         the plain export alone, to show what the decryption adds.
# --prepare keeps WORK_FOLDER/parlivo-backup-archive-bench with the homes and these scripts, for
# any tool that times two commands side by side. Each run leaves its archive (1 GiB) in
# WORK_FOLDER/parlivo-backup-archive-bench/outputs, removed at the end of a comparison, never
# within a run; after --prepare, remove that folder yourself.
set -euo pipefail
prepare_only=false
if [[ "${1:-}" == "--prepare" ]]; then
  prepare_only=true
  shift
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
parent="${1:-/tmp}"
work="$parent/parlivo-backup-archive-bench"
build="$root/build-bench"
attachments=${PARLIVO_BENCH_ATTACHMENTS:-256}
bytes=${PARLIVO_BENCH_BYTES:-4194304}
other_files=${PARLIVO_BENCH_OTHER_FILES:-100000}
rounds=${PARLIVO_BENCH_ROUNDS:-3}

# The movies three times (the Mac home, the backup, the stored files end to end), and the
# archives of one comparison's runs.
total_kib=$((attachments * bytes / 1024))
needed_kib=$((total_kib * (3 + 2 * rounds) + 1048576))
free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if ((free_kib < needed_kib)); then
  echo "backup_archive_bench: $((needed_kib / 1048576)) GiB free needed in $parent," \
    "$((free_kib / 1048576)) GiB there" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build" --parallel "${PARLIVO_BENCH_JOBS:-2}" \
  --target parlivo-invoke backup_bench_home >/dev/null

rm -rf "$work"
mkdir -p "$work/outputs"
chat_id="$("$build/backup_bench_home" "$work" "$attachments" "$bytes" 1 "$other_files")"
stored="$work/stored-attachments.txt"
while read -r _ path; do cat "$path"; done <"$stored" >"$work/end-to-end.bin"
first_key="$(head -n 1 "$stored" | cut -d' ' -f1)"
zero_iv=00000000000000000000000000000000
echo "homes: $attachments movies of $bytes bytes ($((total_kib / 1024)) MiB), one conversation;" \
  "the backup encrypted, its keybag derived with one iteration, $other_files other files listed"

# The export's arguments, within single quotes in a script: its output folder is that run's $out.
export_json() {  # [SOURCE_MEMBER]
  printf '{%s"conversationId":"%s","conversationName":"Banc","selfName":"Moi","outputDirectory":"%s"}' \
    "${1:-}" "$chat_id" "'\"\$out\"'"
}
encrypted_json="$(export_json '"sourceId":"backup:bench",')"
plain_json="$(export_json)"
# Each side is one POSIX shell script; every run exports into a new folder of outputs/.
cat >"$work/encrypted-once.sh" <<SCRIPT
#!/bin/sh
# Unlocks the encrypted backup and exports its conversation, in one session.
set -e
out="\$(mktemp -d "$work/outputs/encrypted.XXXXXX")"
printf '%s\n' '{"command":"unlock_source","args":{"sourceId":"backup:bench","password":"banc d’essai"}}' \\
  '{"command":"export_conversation","args":$encrypted_json}' |
  env HOME="$work/phone" TZ=Europe/Paris "$build/parlivo-invoke" --session >"\$out.answers"
SCRIPT
cat >"$work/plain-once.sh" <<SCRIPT
#!/bin/sh
# Exports the conversation from the Mac home, its movies plain files.
set -e
out="\$(mktemp -d "$work/outputs/plain.XXXXXX")"
env HOME="$work/mac" TZ=Europe/Paris "$build/parlivo-invoke" export_conversation \\
  '$plain_json' >"\$out.answers"
SCRIPT
cat >"$work/decrypt-each-once.sh" <<SCRIPT
#!/bin/sh
# Decrypts each stored file of the backup with its own key, then exports the plain home.
set -e
while read -r key path; do
  openssl enc -d -aes-256-cbc -K "\$key" -iv $zero_iv -in "\$path" -out /dev/null
done <"$stored"
exec sh "$work/plain-once.sh"
SCRIPT
cat >"$work/decrypt-once-once.sh" <<SCRIPT
#!/bin/sh
# Decrypts the stored files laid end to end in one process, then exports the plain home.
set -e
openssl enc -d -aes-256-cbc -nopad -K $first_key -iv $zero_iv -in "$work/end-to-end.bin" \\
  -out /dev/null
exec sh "$work/plain-once.sh"
SCRIPT
chmod +x "$work"/*-once.sh

# Same page cache for both sides: everything read once, then each side run once and its archive
# checked (the same entries, sizes and CRCs from the backup as from the plain files).
find "$work/mac" "$work/phone" -type f -exec cat {} + >/dev/null
cat "$work/end-to-end.bin" >/dev/null
for side in encrypted decrypt-each decrypt-once; do sh "$work/$side-once.sh"; done
entries() { unzip -lv "$1" | awk '$1 ~ /^[0-9]+$/ && NF >= 8 { print $1, $7, $NF }'; }
encrypted_zip="$(ls "$work"/outputs/encrypted.*/*.zip)"
for plain_zip in "$work"/outputs/plain.*/*.zip; do
  if ! cmp -s <(entries "$encrypted_zip") <(entries "$plain_zip"); then
    echo "backup_archive_bench: the archive from the backup differs from the plain one" >&2
    exit 1
  fi
done
echo "archives: $(entries "$encrypted_zip" | grep -c '\.mov$') movies, $(du -m "$encrypted_zip" | cut -f1) MB, the same from both homes"
rm -rf "$work/outputs"/*

if $prepare_only; then
  echo "prepared in $work: encrypted-once.sh, decrypt-each-once.sh, decrypt-once-once.sh, plain-once.sh"
  exit 0
fi

source "$(dirname "${BASH_SOURCE[0]}")/side_by_side.sh"
compare() {  # TITLE SCRIPT_A SCRIPT_B
  echo "== $1"
  side_by_side "$rounds" "$work/$2" "$work/$3"
  rm -rf "$work/outputs"/*
}
compare "encrypted backup (A) against one openssl per stored file + plain export (B)" \
  encrypted-once.sh decrypt-each-once.sh
compare "encrypted backup (A) against one openssl over the same bytes + plain export (B)" \
  encrypted-once.sh decrypt-once-once.sh
compare "encrypted backup (A) against the plain export alone (B)" \
  encrypted-once.sh plain-once.sh
echo "target: A/B <= 1.3 against openssl + plain export"

rm -rf "$work"
