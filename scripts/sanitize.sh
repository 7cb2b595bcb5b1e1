#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer (the "sanitize" preset of
# CMakePresets.json, in build-sanitize/) and runs the whole native suite under them, the window's
# end-to-end test included. Any ASan report, any undefined behaviour (UBSan stops at the first)
# or any leak fails the test it happens in; leaks that belong to WebKit, fontconfig or Mesa only
# are suppressed by tests/sanitizers/lsan.supp. The one exception is UBSan's vptr check, which is
# reported and goes on: WebKit's JavaScript engine, built without type information, releases
# shared pointers through our executable's instrumented copy of libstdc++'s release code, and
# GCC's UBSan ignores suppressions for that check. Extra arguments go to ctest (e.g. -R store).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent build)
fi

cmake --preset sanitize >/dev/null
cmake --build --preset sanitize --parallel "$(nproc)"
ctest --preset sanitize --parallel "$(nproc)" "$@"
