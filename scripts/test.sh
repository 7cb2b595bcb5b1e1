#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the native unit and
# integration tests (CTest), then the page's tests (Vitest).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/build.sh

if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent typecheck && npm test --silent)
fi

(cd build && ctest --output-on-failure --parallel "$(nproc)" --timeout 600)
