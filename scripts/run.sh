#!/usr/bin/env bash
# Installs what is missing, builds, and starts Parlivo. Without a Messages database in the
# user's home, it runs on a demo home generated under demo-home/, with the demo's own address
# book, stored answers and page data inside it (its XDG data and configuration folders).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/build.sh

home_dir="${HOME:-}"
if [[ -z "$home_dir" || ! -f "$home_dir/Library/Messages/chat.db" ]]; then
  home_dir="$root/demo-home"
  # A demo home from an older version may lack the address book: written again with it.
  if [[ ! -f "$home_dir/Library/Messages/chat.db" ||
        ! -f "$home_dir/.local/share/parlivo/contacts/demo.vcf" ]]; then
    ./build/parlivo-demo-home "$home_dir"
  fi
  echo "Pas de base Messages dans votre dossier personnel : démonstration sur $home_dir"
  # The demo's address book and answers, never the user's own.
  export XDG_DATA_HOME="$home_dir/.local/share" XDG_CONFIG_HOME="$home_dir/.config"
fi

if [[ -x build/parlivo ]]; then
  exec env HOME="$home_dir" ./build/parlivo
fi
exec env HOME="$home_dir" ./build/parlivo-invoke list_conversations
