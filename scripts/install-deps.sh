#!/usr/bin/env bash
# Installs every Debian package the build, the application and the tests need,
# then the page's npm packages. Safe to run again: it only installs what is missing.
# With --macos-cross, also the tools of the macOS cross-build (scripts/build-macos.sh).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libsqlite3-dev sqlite3 zlib1g-dev nlohmann-json3-dev libbrotli-dev libzip-dev libdeflate-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libplist-dev
  libheif-dev libturbojpeg0-dev libpng-dev libogg-dev libheif-examples libopusfile-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libgtk-4-dev libwebkitgtk-6.0-dev webkit2gtk-driver
  libphonenumber-dev libprotobuf-dev libicu-dev
  nodejs npm clang-format-22
  xvfb xdotool x11-utils xauth dbus-x11 imagemagick librsvg2-bin icnsutils
  unzip zip libarchive-tools python3 time xdg-utils tzdata dosfstools exfat-fuse exfatprogs
)
if [[ "${1:-}" == --macos-cross ]]; then
  # LLVM's compiler, linker (ld64.lld) and Mach-O tools; dpkg-source unpacks the libraries'
  # Debian source packages; ccache keeps the compiled units between runs; googletest holds
  # GoogleTest's sources, built for the Mac's tests; autoconf, automake and libtool prepare
  # libplist's build.
  packages+=(clang-22 lld-22 llvm-22 dpkg-dev ccache googletest autoconf automake libtool)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

# node and npm may come from elsewhere than Debian (a newer node is fine).
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for package in "${missing[@]}"; do
    [[ "$package" == nodejs || "$package" == npm ]] || filtered+=("$package")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ "$(id -u)" == 0 ]] || sudo_cmd=(sudo)
  echo "Installation des paquets manquants : ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ -f "$root/ui/package-lock.json" ]]; then
  if [[ ! -d "$root/ui/node_modules" || "$root/ui/package-lock.json" -nt "$root/ui/node_modules/.package-lock.json" ]]; then
    (cd "$root/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
