#!/usr/bin/env bash
# Installs what is missing, builds everything, checks the formatting (scripts/check-format.sh:
# clang-format 22 over the C++, the page's pinned Prettier over the page) and runs every test:
# the native unit and integration tests (CTest), then the page's tests (Vitest), then the native
# suite again, window included, under AddressSanitizer and UndefinedBehaviorSanitizer
# (scripts/sanitize.sh, in build-sanitize/: a leak, an overflow or any undefined behaviour fails
# the run). Then, when the team's copy of the macOS SDK sits beside the repository
# (../shared/macos-sdk), cross-builds, signs and checks the Mac app and builds the portable tests
# for the Mac: its real target is built on every change, its compiler warnings failing the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/build.sh

bash scripts/check-format.sh

if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent typecheck && npm test --silent)
fi

(cd build && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)

bash scripts/sanitize.sh

macos_sdk="$root/../shared/macos-sdk/MacOSX11.3.sdk"
if [[ -d "$macos_sdk" ]]; then
  bash scripts/build-macos.sh "$macos_sdk" build-macos/dist
else
  echo "Mac app not built: no macOS SDK at ../shared/macos-sdk/MacOSX11.3.sdk."
fi
