#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset of CMakePresets.json: clang-22 with ASan and
# UBSan, in build-fuzz/) and runs each one for a while.
#
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#
# SECONDS per target (default 60); JOBS targets at a time (default 1), each under nice. Targets:
# fuzz_attributed_body, fuzz_attachments, fuzz_vcard, fuzz_bridge_message, fuzz_file_names,
# fuzz_caf, fuzz_photo_plan (all by default). Each corpus grows in build-fuzz/corpus/<target>,
# started from the seeds that parlivo-fuzz-seeds writes (plus the captured message bodies of
# PARLIVO_BODY_SAMPLES, by default ../shared/fixtures/attributed-body, when that folder exists,
# and the real voice messages and photo of tests/media/photo_and_voice). An input that breaks
# something is kept in build-fuzz/findings/<target>/; each run's log is
# build-fuzz/logs/<target>.log. Ends with one line per target (executions, coverage, findings);
# the status is 1 when any was found.
#
# Debian's default clang cannot compile the project against libstdc++ 12's <expected>, so this
# script installs clang-22 and its libFuzzer runtime; the default build never needs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds=60
jobs=1
while getopts "t:j:" option; do
  case "$option" in
    t) seconds="$OPTARG" ;;
    j) jobs="$OPTARG" ;;
    *) sed -n '5,6p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_attributed_body fuzz_attachments fuzz_vcard fuzz_bridge_message fuzz_file_names
    fuzz_caf fuzz_photo_plan)
fi

bash scripts/install-deps.sh
fuzz_packages=(clang-22 libclang-rt-22-dev llvm-22)
missing=()
for package in "${fuzz_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  sudo_cmd=()
  [[ "$(id -u)" == 0 ]] || sudo_cmd=(sudo)
  echo "Installation des paquets manquants : ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"

build="$root/build-fuzz"
seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz/parlivo-fuzz-seeds" "$seeds"
samples="${PARLIVO_BODY_SAMPLES:-$root/../shared/fixtures/attributed-body}"
if [[ -d "$samples" ]]; then
  find "$samples" -maxdepth 1 -name '*.bin' -exec cp {} "$seeds/fuzz_attributed_body/" \;
fi
cp "$root"/tests/media/photo_and_voice/*.caf "$seeds/fuzz_caf/"
cp "$root"/tests/media/photo_and_voice/*.heic "$seeds/fuzz_photo_plan/"

mkdir -p "$build/logs"
# Scratch databases and media folders of the targets live in memory when /dev/shm exists.
scratch="$(mktemp -d "$( [[ -d /dev/shm ]] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/parlivo-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

run_target() {
  local target="$1"
  mkdir -p "$build/corpus/$target" "$build/findings/$target"
  (cd "$build" && TMPDIR="$scratch" \
    ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-22)" \
    nice -n 10 "fuzz/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="findings/$target/" \
      "corpus/$target" "seeds/$target" >"logs/$target.log" 2>&1) || true
}

for target in "${targets[@]}"; do
  [[ -x "$build/fuzz/$target" ]] || { echo "Cible inconnue : $target" >&2; exit 2; }
done

running=0
for target in "${targets[@]}"; do
  run_target "$target" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

found=0
for target in "${targets[@]}"; do
  log="$build/logs/$target.log"
  executions="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)"
  coverage="$(grep -o ' cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)"
  corpus="$(find "$build/corpus/$target" -type f | wc -l)"
  findings="$(find "$build/findings/$target" -type f | wc -l)"
  found=$((found + findings))
  echo "$target: ${executions:-?} exécutions,${coverage:- cov: ?} corpus: $corpus, trouvailles: $findings"
done
((found == 0))
