#!/usr/bin/env bash
# Cross-builds Parlivo.app for Apple silicon Macs (macOS 11 or later) on Debian 12, checks that it
# needs nothing outside itself and macOS, and zips it for download. The portable tests are built
# for the Mac as well (compiled and linked, not run), their warnings counted with the app's.
#
#   scripts/build-macos.sh SDK_DIR OUT_DIR
#
# SDK_DIR: a macOS SDK folder, 11.3 or later. OUT_DIR receives Parlivo.app, signed ad hoc with a
# sealed signature, and Parlivo-<version>-macos-arm64.zip. Intermediate builds are kept in
# build-macos/ (or $PARLIVO_MACOS_WORK); downloads (libc++ headers, source packages) once per
# machine in ~/.cache/parlivo/macos-cross (or $PARLIVO_MACOS_CACHE), shared by every clone.
set -euo pipefail

llvm_version=22

fail() {
  echo "build-macos: $*" >&2
  exit 1
}

if (($# != 2)); then
  cat >&2 <<'EOF'
Usage: scripts/build-macos.sh SDK_DIR OUT_DIR

SDK_DIR is a macOS SDK folder (11.3 or later), e.g. MacOSX11.3.sdk from Xcode or the folder root/
of github.com/hexops-graveyard/sdk-macos-11.3. OUT_DIR receives Parlivo.app and its zip.
EOF
  exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[[ -d "$1" ]] || fail "no macOS SDK folder at '$1'."
sdk="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
work="${PARLIVO_MACOS_WORK:-$root/build-macos}"
mkdir -p "$work"
work="$(cd "$work" && pwd)"
cache="${PARLIVO_MACOS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parlivo/macos-cross}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
jobs="$(nproc)"

# quietly LOG COMMAND...: runs COMMAND with its output in LOG, shown only when it fails.
quietly() {
  local log="$1"
  shift
  "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    fail "failed: $*"
  }
}

echo "==> Packages"
bash "$root/scripts/install-deps.sh" --macos-cross

echo "==> SDK: $sdk"
[[ -f "$sdk/SDKSettings.json" && -d "$sdk/System/Library/Frameworks/AppKit.framework" ]] ||
  fail "'$sdk' is not a macOS SDK (SDKSettings.json or AppKit.framework missing)."
sdk_version="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["Version"])' \
  "$sdk/SDKSettings.json")"
dpkg --compare-versions "$sdk_version" ge 11.3 || fail "SDK $sdk_version is too old: 11.3 or later is needed."
echo "macOS SDK $sdk_version"

# The downloads are shared by every clone on this machine: one run at a time fetches or adjusts
# them, the others waiting here until it has (the lock is released once the sources are ready).
exec {cache_lock}>"$cache/.lock"
flock "$cache_lock"

# Some copies of the SDK were made without symbolic links: each is a small file holding its
# target's path, and the compiler finds no framework header. A repaired copy (with links) is
# made once per machine and used instead; the SDK itself is left untouched.
if [[ -n "$(find "$sdk/System/Library/Frameworks" -maxdepth 3 -path '*.framework/Versions/Current' -type f -print -quit)" ]]; then
  repaired="$cache/sdk-$(printf '%s %s' "$sdk" "$sdk_version" | sha256sum | cut -c1-16)"
  if [[ ! -f "$repaired/.complete" ]]; then
    rm -rf "$repaired"
    cp -R "$sdk" "$repaired"
    chmod -R u+w "$repaired"
    python3 -B "$root/tools/macos_bundle/restore_links.py" "$repaired"
    touch "$repaired/.complete"
  fi
  echo "The SDK's links are stored as files: using the copy with links in $repaired"
  sdk="$repaired"
fi

# Some public copies of the SDK carry WebKit only as its Mac Catalyst build, whose public
# headers are the same (WKWebView.h has its NSView branch). A private copy of that framework,
# with its link stub retargeted to macOS, stands in for it; the SDK itself is left untouched.
frameworks=""
if [[ ! -d "$sdk/System/Library/Frameworks/WebKit.framework" ]]; then
  catalyst="$sdk/System/iOSSupport/System/Library/Frameworks/WebKit.framework"
  [[ -f "$catalyst/Versions/A/WebKit.tbd" ]] ||
    fail "the SDK has no WebKit.framework (neither the macOS nor the Mac Catalyst one)."
  echo "WebKit.framework taken from the SDK's Mac Catalyst copy, retargeted to macOS"
  frameworks="$work/frameworks"
  rm -rf "$frameworks"
  mkdir -p "$frameworks"
  cp -R "$catalyst" "$frameworks/"
  stub="$frameworks/WebKit.framework/Versions/A/WebKit.tbd"
  sed -i -e 's/-maccatalyst\b/-macos/g' -e 's#/System/iOSSupport/System/Library/#/System/Library/#g' \
    "$stub"
  rm -f "$frameworks/WebKit.framework/WebKit.tbd"
  ln -s Versions/Current/WebKit.tbd "$frameworks/WebKit.framework/WebKit.tbd"
  ln -sfn A "$frameworks/WebKit.framework/Versions/Current"
fi

# Source trees are reached through the work folder, where the library builds below look.
rm -rf "$work/src" "$work/apt"
mkdir -p "$cache/src"
ln -s "$cache/src" "$work/src"

# apt-get run by root downloads as root, not as its sandbox user, into these private folders.
as_root=()
[[ "$(id -u)" != 0 ]] || as_root=(-o "APT::Sandbox::User=root")

echo "==> libc++ headers for the target"
# The headers of the libc++ that matches the compiler, from Debian's package, extracted and
# never installed; configured for macOS as Xcode's are.
clang_package_version="$(dpkg-query -W -f='${Version}' "clang-$llvm_version")"
libcxx="$cache/libc++-${clang_package_version//[:~]/_}"
if [[ ! -f "$libcxx/.complete" ]]; then
  rm -rf "$libcxx"
  mkdir -p "$libcxx/download"
  (cd "$libcxx/download" && apt-get "${as_root[@]}" download -q "libc++-$llvm_version-dev=$clang_package_version")
  dpkg-deb -x "$libcxx"/download/*.deb "$libcxx/root"
  headers="$libcxx/root/usr/lib/llvm-$llvm_version/include/c++/v1"
  [[ -f "$headers/__config" && -f "$headers/__config_site" ]] || fail "no libc++ headers in $headers."
  mv "$headers/__config_site" "$libcxx/__config_site.debian"
  touch "$libcxx/.complete"
fi
libcxx_headers="$libcxx/root/usr/lib/llvm-$llvm_version/include/c++/v1"
# Debian's settings, except: the pthread thread API, Apple's availability markup (anything the
# macOS 11 libc++ lacks is refused at compile time) and the libdispatch backend of the parallel
# algorithms.
sed -e 's/^#define _LIBCPP_HAS_THREAD_API_PTHREAD 0$/#define _LIBCPP_HAS_THREAD_API_PTHREAD 1/' \
  -e 's/^#define _LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS 0$/#define _LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS 1/' \
  -e 's|^#define _LIBCPP_PSTL_BACKEND_STD_THREAD$|/* #undef _LIBCPP_PSTL_BACKEND_STD_THREAD */|' \
  -e 's|^/\* #undef _LIBCPP_PSTL_BACKEND_LIBDISPATCH \*/$|#define _LIBCPP_PSTL_BACKEND_LIBDISPATCH|' \
  "$libcxx/__config_site.debian" >"$work/__config_site"
for setting in '_LIBCPP_HAS_THREAD_API_PTHREAD 1' '_LIBCPP_HAS_VENDOR_AVAILABILITY_ANNOTATIONS 1' \
  '_LIBCPP_PSTL_BACKEND_LIBDISPATCH'; do
  grep -qx "#define $setting" "$work/__config_site" ||
    fail "Debian's __config_site has changed: cannot set $setting."
done
# Where Debian's was, next to __config.
cmp -s "$work/__config_site" "$libcxx_headers/__config_site" || cp "$work/__config_site" "$libcxx_headers/__config_site"

echo "==> Sources of libzip, Brotli, libdeflate, libogg, libplist and OpenSSL"
# apt-get source through deb-src entries derived from this machine's own apt sources (same
# addresses), kept with their indexes in a private folder: the system's apt set-up is untouched.
apt_dir="$cache/apt"
apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
)
apt_options+=("${as_root[@]}")
# Fetched once per run (fetch_source runs in a subshell: the mark is a file).
update_source_indexes() {
  [[ ! -f "$apt_dir/updated-by-$$" ]] || return 0
  rm -rf "$apt_dir"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local file name
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f "$file" ]] || continue
    name="$(basename "$file" .list)"
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$file" >"$apt_dir/sources.list.d/$name.list"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f "$file" ]] || continue
    sed -E 's/^Types:.*$/Types: deb-src/' "$file" >"$apt_dir/sources.list.d/$(basename "$file")"
  done
  # A source without source indexes (some third-party ones) is reported and skipped.
  apt-get "${apt_options[@]}" -q update || echo "build-macos: some source indexes could not be fetched" >&2
  touch "$apt_dir/updated-by-$$"
}

# fetch_source PACKAGE: unpacks the newest fetchable version of Debian's source package into
# $work/src/PACKAGE/tree and prints the version.
fetch_source() {
  local package="$1" folder="$cache/src/$1" version newest=""
  if [[ -f "$folder/version" && -d "$folder/tree" ]]; then
    cat "$folder/version"
    return
  fi
  update_source_indexes >&2
  local versions
  versions="$(apt-cache "${apt_options[@]}" showsrc --only-source "$package" |
    sed -n 's/^Version: //p' | sort -u)"
  [[ -n "$versions" ]] || fail "no source package '$package' in this machine's apt sources."
  # Newest first: an index may list a version whose files the mirror no longer serves.
  versions="$(for version in $versions; do echo "$version"; done |
    python3 -c 'import sys, functools, subprocess
def compare(a, b):
    return -1 if subprocess.call(["dpkg", "--compare-versions", a, "lt", b]) == 0 else 1
print("\n".join(sorted(sys.stdin.read().split(), key=functools.cmp_to_key(compare), reverse=True)))')"
  for version in $versions; do
    [[ -n "$newest" ]] || newest="$version"
    rm -rf "$folder"
    mkdir -p "$folder"
    if (cd "$folder" && apt-get "${apt_options[@]}" -q source "$package=$version" >&2); then
      [[ "$version" == "$newest" ]] ||
        echo "build-macos: $package $newest could not be fetched, using $version" >&2
      mv "$(find "$folder" -mindepth 1 -maxdepth 1 -type d | head -n 1)" "$folder/tree"
      echo "$version" >"$folder/version"
      echo "$version"
      return
    fi
  done
  fail "no version of the source package '$package' could be fetched."
}
libzip_version="$(fetch_source libzip)"
brotli_version="$(fetch_source brotli)"
libdeflate_version="$(fetch_source libdeflate)"
libogg_version="$(fetch_source libogg)"
libplist_version="$(fetch_source libplist)"
openssl_version="$(fetch_source openssl)"
echo "libzip $libzip_version, brotli $brotli_version, libdeflate $libdeflate_version, libogg $libogg_version"
echo "libplist $libplist_version, openssl $openssl_version"
flock -u "$cache_lock"

echo "==> Libraries for the target"
toolchain="$root/platform/macos/cross-toolchain.cmake"
prefix="$work/prefix"
# The folders the toolchain file points at (see its head).
target_folders=(
  -DPARLIVO_MACOS_SDK="$sdk"
  -DPARLIVO_MACOS_LIBCXX="$libcxx_headers"
  -DPARLIVO_MACOS_PREFIX="$prefix"
  -DPARLIVO_MACOS_FRAMEWORKS="$frameworks"
  -DPARLIVO_LLVM_VERSION="$llvm_version"
)
toolchain_options=(--toolchain "$toolchain" "${target_folders[@]}")
# What the libraries were built with: a change of any of it rebuilds them.
libraries_key="$(cat "$toolchain" "$work/__config_site" | sha256sum | cut -c1-16) $sdk $sdk_version"
libraries_key+=" libzip=$libzip_version brotli=$brotli_version libdeflate=$libdeflate_version"
libraries_key+=" libogg=$libogg_version"
# GoogleTest, for the tests built (not run) for the Mac: Debian's googletest package holds its
# sources in /usr/src/googletest.
googletest_version="$(dpkg-query -W -f='${Version}' googletest)"
libraries_key+=" googletest=$googletest_version"
libraries_key+=" libplist=$libplist_version openssl=$openssl_version"
if [[ "$(cat "$prefix/.key" 2>/dev/null)" != "$libraries_key" ]]; then
  rm -rf "$prefix" "$work/libzip-build" "$work/brotli-build" "$work/libogg-build" \
    "$work/googletest-build" "$work/libplist-build" "$work/openssl-build"
  mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"

  # Brotli: the decoder only, as static libraries with the names its pkg-config files give.
  quietly "$work/brotli-configure.log" \
    cmake -S "$work/src/brotli/tree" -B "$work/brotli-build" -G Ninja "${toolchain_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBROTLI_DISABLE_TESTS=ON
  quietly "$work/brotli-build.log" \
    cmake --build "$work/brotli-build" --parallel "$jobs" --target brotlidec-static brotlicommon-static
  cp "$work/brotli-build/libbrotlidec-static.a" "$prefix/lib/libbrotlidec.a"
  cp "$work/brotli-build/libbrotlicommon-static.a" "$prefix/lib/libbrotlicommon.a"
  cp "$work/brotli-build/libbrotlidec.pc" "$work/brotli-build/libbrotlicommon.pc" "$prefix/lib/pkgconfig/"
  cp -R "$work/src/brotli/tree/c/include/brotli" "$prefix/include/"

  # libzip: static, on the system's zlib, without encryption or other compressors.
  quietly "$work/libzip-configure.log" \
    cmake -S "$work/src/libzip/tree" -B "$work/libzip-build" -G Ninja "${toolchain_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  quietly "$work/libzip-build.log" cmake --build "$work/libzip-build" --parallel "$jobs"
  quietly "$work/libzip-install.log" cmake --install "$work/libzip-build"

  # libdeflate: the static library alone, built by its own Makefile in a copy of its tree (the
  # sources are shared with other runs) for the toolchain's target and oldest macOS, installed
  # with a pkg-config file like the one its install target writes.
  libdeflate_tree="$work/libdeflate-build"
  rm -rf "$libdeflate_tree"
  cp -R "$work/src/libdeflate/tree" "$libdeflate_tree"
  quietly "$work/libdeflate-build.log" make -C "$libdeflate_tree" -j "$jobs" libdeflate.a \
    CC="/usr/lib/llvm-$llvm_version/bin/clang" AR="/usr/lib/llvm-$llvm_version/bin/llvm-ar" \
    CFLAGS="--target=arm64-apple-macos11.0 -isysroot $sdk"
  cp "$libdeflate_tree/libdeflate.a" "$prefix/lib/"
  cp "$libdeflate_tree/libdeflate.h" "$prefix/include/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: libdeflate\nDescription: DEFLATE compression\nVersion: %s\nLibs: -L${libdir} -ldeflate\nCflags: -I${includedir}\n' \
    "$prefix" "${libdeflate_version%%-*}" >"$prefix/lib/pkgconfig/libdeflate.pc"

  # libogg: static; voice messages only need its page framing.
  quietly "$work/libogg-configure.log" \
    cmake -S "$work/src/libogg/tree" -B "$work/libogg-build" -G Ninja "${toolchain_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF
  quietly "$work/libogg-build.log" cmake --build "$work/libogg-build" --parallel "$jobs"
  quietly "$work/libogg-install.log" cmake --install "$work/libogg-build"

  # GoogleTest and GoogleMock: static, with their CMake package files.
  quietly "$work/googletest-configure.log" \
    cmake -S /usr/src/googletest -B "$work/googletest-build" -G Ninja "${toolchain_options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  quietly "$work/googletest-build.log" cmake --build "$work/googletest-build" --parallel "$jobs"
  quietly "$work/googletest-install.log" cmake --install "$work/googletest-build"

  # libplist and OpenSSL's libcrypto write the phone backups the backup tests read (the
  # application reads them with CoreFoundation and CommonCrypto): static, each built by its own
  # build system in a copy of its tree, for the toolchain's target and oldest macOS.
  target_flags="--target=arm64-apple-macos11.0 -isysroot $sdk"
  llvm_bin="/usr/lib/llvm-$llvm_version/bin"
  libplist_tree="$work/libplist-build"
  rm -rf "$libplist_tree"
  cp -R "$work/src/libplist/tree" "$libplist_tree"
  (cd "$libplist_tree" && quietly "$work/libplist-autogen.log" env NOCONFIGURE=1 ./autogen.sh)
  (cd "$libplist_tree" && quietly "$work/libplist-configure.log" ./configure \
    --host=aarch64-apple-darwin --prefix="$prefix" --disable-shared --enable-static --without-cython \
    CC="$llvm_bin/clang" CXX="$llvm_bin/clang++" AR="$llvm_bin/llvm-ar" RANLIB="$llvm_bin/llvm-ranlib" \
    CFLAGS="$target_flags" CXXFLAGS="$target_flags" LDFLAGS="$target_flags -fuse-ld=lld")
  quietly "$work/libplist-build.log" make -C "$libplist_tree" -j "$jobs"
  quietly "$work/libplist-install.log" make -C "$libplist_tree" install
  openssl_tree="$work/openssl-build"
  rm -rf "$openssl_tree"
  cp -R "$work/src/openssl/tree" "$openssl_tree"
  (cd "$openssl_tree" && quietly "$work/openssl-configure.log" ./Configure darwin64-arm64-cc \
    no-shared no-tests no-module no-engine --prefix="$prefix" --libdir=lib \
    CC="$llvm_bin/clang" AR="$llvm_bin/llvm-ar" RANLIB="$llvm_bin/llvm-ranlib" CFLAGS="$target_flags")
  quietly "$work/openssl-build.log" make -C "$openssl_tree" -j "$jobs" build_libs
  quietly "$work/openssl-install.log" make -C "$openssl_tree" install_dev

  # nlohmann-json is headers only: the build machine's copy serves, seen through the prefix so
  # that no other header of this machine is on the target's include path.
  ln -s /usr/include/nlohmann "$prefix/include/nlohmann"
  mkdir -p "$prefix/share/cmake"
  cp -R /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  echo "$libraries_key" >"$prefix/.key"
fi

echo "==> Page and page embedder (for this machine)"
(cd "$root/ui" && quietly "$work/page-build.log" npm run --silent build)
quietly "$work/host-configure.log" \
  cmake -S "$root" -B "$work/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPARLIVO_BUILD_TESTS=OFF \
  -DPARLIVO_BUILD_BENCHMARKS=OFF -DPARLIVO_BUILD_WINDOW=OFF
quietly "$work/host-build.log" \
  cmake --build "$work/host" --parallel "$jobs" --target parlivo-embed-assets

echo "==> Parlivo.app"
# The bundle version counts the commits: each build from main has a higher one than the last.
bundle_version="$(git -C "$root" rev-list --count HEAD 2>/dev/null || echo 0)"
[[ "$(git -C "$root" rev-parse --is-shallow-repository 2>/dev/null)" != true ]] ||
  echo "build-macos: a shallow clone: the bundle version $bundle_version is not the commit count" >&2
app_build="$work/app"
# Configured afresh each time: the SDK, the toolchain or the libraries may have changed.
rm -rf "$app_build/CMakeCache.txt" "$app_build/CMakeFiles"
# The macos-cross preset (CMakePresets.json) names the toolchain file and what is built.
quietly "$work/app-configure.log" \
  cmake -S "$root" --preset macos-cross -B "$app_build" "${target_folders[@]}" \
  -DPARLIVO_EMBED_ASSETS="$work/host/parlivo-embed-assets" -DPARLIVO_BUNDLE_VERSION="$bundle_version" \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_OBJCXX_COMPILER_LAUNCHER=ccache
# Everything is compiled again, the command harness, the developer tools and the tests too, so
# that the log holds the warnings of every translation unit; ccache replays them for the units it
# has already compiled, which keeps a run with few changes short.
cmake --build "$app_build" --target clean >/dev/null
if ! cmake --build "$app_build" --parallel "$jobs" 2>&1 | tee "$work/app-build.log"; then
  fail "the build failed: see above."
fi
warnings="$(grep -c 'warning:' "$work/app-build.log" || true)"

rm -rf "$out/Parlivo.app"
cp -a "$app_build/Parlivo.app" "$out/"
app="$out/Parlivo.app"

echo "==> Signature"
# The linker's signature seals nothing; a downloaded app needs its resources sealed and the
# bundle identifier in its signature for Gatekeeper to offer to open it.
# (-B, here and for the other bundle tools: their modules leave no compiled copies in the tree.)
python3 -B "$root/tools/macos_bundle/sign_bundle.py" "$app"

echo "==> Checks"
problems=0
checker=(python3 -B "$root/tools/macos_bundle/check_bundle.py" --sdk "$sdk")
[[ -z "$frameworks" ]] || checker+=(--frameworks "$frameworks")
"${checker[@]}" "$app" || problems=$((problems + 1))
echo "Compiler warnings: $warnings"
((warnings == 0)) || problems=$((problems + 1))

echo "==> Zip"
version="$(python3 -c 'import plistlib, sys; print(plistlib.load(open(sys.argv[1], "rb"))["CFBundleShortVersionString"])' \
  "$app/Contents/Info.plist")"
archive="$out/Parlivo-$version-macos-arm64.zip"
rm -f "$archive"
# Symbolic links are stored as links and the permissions (the executable bit) are kept, as the
# Finder's own compression does.
(cd "$out" && zip -q -r -y "$archive" Parlivo.app)
zipinfo "$archive"
# What a user unpacks must be the bundle that was checked: same files, links, modes and bytes.
unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
bsdtar -xf "$archive" -C "$unpacked"
listing() { (cd "$1" && find Parlivo.app -printf '%y %m %p -> %l\n' | sort); }
if ! diff <(listing "$out") <(listing "$unpacked") || ! diff -r --no-dereference "$app" "$unpacked/Parlivo.app"; then
  echo "  the zip, unpacked with bsdtar, differs from the bundle" && problems=$((problems + 1))
else
  echo "Unpacked with bsdtar: the same bundle, links and modes included"
fi

if ((problems)); then
  fail "$problems check(s) failed: see above."
fi
echo "Done: $app and $archive"
