#!/usr/bin/env bash
# Fails when a tracked C++ or Objective-C++ file differs from what clang-format 22 writes, or a
# page source from what the page's pinned Prettier writes. Fix with --fix.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

mapfile -t native < <(git ls-files '*.cpp' '*.hpp' '*.mm' '*.h')
if [[ "${1:-}" == --fix ]]; then
  clang-format-22 -i "${native[@]}"
  (cd ui && npx prettier --log-level warn --write .)
else
  clang-format-22 --dry-run --Werror "${native[@]}"
  (cd ui && npx prettier --log-level warn --check .)
fi
