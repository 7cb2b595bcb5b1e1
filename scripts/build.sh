#!/usr/bin/env bash
# Installs what is missing, then builds the page and the native code into build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh

if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent build)
fi

# The dev preset (CMakePresets.json) builds into build/; ccache, when this machine has it, keeps
# the compiled units between builds.
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --preset dev "${launchers[@]}" >/dev/null
cmake --build --preset dev --parallel "$(nproc)"
