#!/usr/bin/env bash
# Installs what is missing, builds, and starts Parlivo. Without a Messages database in the
# user's home, it runs on a demo home generated under demo-home/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/build.sh

home_dir="${HOME:-}"
if [[ -z "$home_dir" || ! -f "$home_dir/Library/Messages/chat.db" ]]; then
  home_dir="$root/demo-home"
  if [[ ! -f "$home_dir/Library/Messages/chat.db" ]]; then
    ./build/parlivo-demo-home "$home_dir"
  fi
  echo "Pas de base Messages dans votre dossier personnel : démonstration sur $home_dir"
fi

if [[ -x build/parlivo ]]; then
  exec env HOME="$home_dir" ./build/parlivo
fi
exec env HOME="$home_dir" ./build/parlivo-invoke list_conversations
