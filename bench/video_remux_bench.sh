#!/usr/bin/env bash
# Movie benchmark: a QuickTime movie of about 1 GB (H.264 1080p at 20 Mb/s and AAC, turned by
# its display matrix, 7 minutes) moved into MPEG-4 as an export does (A: video_remux_bench,
# through the remuxer module, into a nameless scratch file), against `ffmpeg -c copy` of the same
# file into an MPEG-4 file (B), in turn, on the same warm page cache. Target: wall ratio <= 1.2.
# Then one export of a conversation holding that movie, with convertMedia, under /usr/bin/time:
# its peak memory must not grow with the movie (the archive holds the 1 GB MPEG-4 file).
#
#   bench/video_remux_bench.sh [WORK_FOLDER]   (needs about 4 GB free there; default /tmp)
# The movie is made once by ffmpeg (installed from Debian when missing) and kept for later runs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${PARLIVO_BUILD:-$root/build}"
work="${1:-/tmp}/parlivo-video-bench"
runs=${PARLIVO_BENCH_RUNS:-5}

if ! command -v ffmpeg >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q ffmpeg >/dev/null
fi
cmake --build "$build" --target video_remux_bench parlivo-invoke export_bench_home >/dev/null

mkdir -p "$work/scratch"
movie="$work/movie.mov"
if [[ ! -f "$movie" ]]; then
  # Thirty seconds with a texture that does not compress to nothing, repeated fourteen times
  # without re-encoding: the packet rate of a phone's recording, encoded quickly.
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=30,noise=alls=30:allf=t" \
    -f lavfi -i "sine=frequency=440:sample_rate=44100" -t 30 \
    -c:v libx264 -preset ultrafast -b:v 20M -maxrate 20M -bufsize 20M -pix_fmt yuv420p \
    -c:a aac -b:a 128k -f mov "$work/part.mov"
  ffmpeg -v error -y -stream_loop 13 -i "$work/part.mov" -map 0 -c copy \
    -metadata creation_time=2024-03-05T13:07:00Z -metadata:s:v rotate=90 -f mov "$movie"
  rm -f "$work/part.mov"
fi
echo "movie: $(du -m "$movie" | cut -f1) MB, $(nproc) cores"

cat >"$work/remux.sh" <<SCRIPT
exec "$build/video_remux_bench" "$movie" "$work/scratch" >/dev/null
SCRIPT
cat >"$work/ffmpeg-copy.sh" <<SCRIPT
exec ffmpeg -v error -y -i "$movie" -map 0:v -map 0:a -c copy -f mp4 "$work/scratch/copy.mp4"
SCRIPT

source "$(dirname "${BASH_SOURCE[0]}")/side_by_side.sh"

sh "$work/remux.sh" && sh "$work/ffmpeg-copy.sh"  # warms the page cache for both
echo "== remux as an export does (A) against ffmpeg -c copy (B)"
side_by_side "$runs" "$work/remux.sh" "$work/ffmpeg-copy.sh"
rm -f "$work/scratch/copy.mp4"

# A conversation of one message holding the movie: the bench home's attachment renamed.
rm -rf "$work/home" "$work/out"
mkdir -p "$work/out"
chat_id="$("$build/export_bench_home" "$work/home" 1 1 1)"
db="$work/home/Library/Messages/chat.db"
attachment="$(find "$work/home/Library/Messages/Attachments" -name '*.HEIC')"
ln "$movie" "${attachment%.HEIC}.MOV" 2>/dev/null || cp "$movie" "${attachment%.HEIC}.MOV"
rm "$attachment"
sqlite3 "$db" "UPDATE attachment SET filename = replace(filename, '.HEIC', '.MOV'),
  transfer_name = replace(transfer_name, '.HEIC', '.MOV'), mime_type = 'video/quicktime',
  uti = 'com.apple.quicktime-movie'"
echo "== export of the movie with convertMedia"
/usr/bin/time -f "wall %e s, cpu %U + %S s, peak %M KiB" env HOME="$work/home" TZ=UTC \
  "$build/parlivo-invoke" export_conversation \
  "{\"conversationId\":\"$chat_id\",\"conversationName\":\"Banc\",\"selfName\":\"Moi\",\"outputDirectory\":\"$work/out\",\"convertMedia\":true}" \
  >/dev/null
unzip -l "$work/out/"*.zip | grep -E '\.(mp4|MOV)$'
rm -rf "$work/out" "$work/home"
