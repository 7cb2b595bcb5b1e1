#!/usr/bin/env bash
# Fails when the documentation (README.md, CONTRIBUTING.md, docs/*.md) names a file or folder of
# the repository that is not there, or links to a document or a heading that is not there.
#
# Checked: every backticked name that contains "/" or ends with a source extension, looked for
# from the repository's root, then from the document's folder, then as the end of a tracked path
# (so that "media/" beside "platform/linux/" or a bare "vcard.cpp" still counts); and every
# relative Markdown link, with its "#heading". Names of what the build, the user or the system
# makes (build/…, ui/dist, demo-home/…, ~/…, /usr/…, Médias/, patterns with < > … * or {}) are not paths
# of the repository and are skipped.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

python3 -B - README.md CONTRIBUTING.md docs/*.md <<'EOF'
import os
import re
import subprocess
import sys

tracked = subprocess.run(["git", "ls-files"], capture_output=True, text=True,
                         check=True).stdout.split()
folders = {os.path.dirname(path) for path in tracked}
for path in list(folders):
    while path:
        path = os.path.dirname(path)
        folders.add(path)
names = set(tracked) | {folder + "/" for folder in folders if folder}

# A bare name (no "/") is taken for a file of the repository only with an extension of code; one
# such as "added-backups.json" names what the program writes.
code_extensions = (".cpp", ".hpp", ".h", ".mm", ".sh", ".py", ".cmake", ".ts", ".tsx", ".mjs")
not_repository = ("~", "$", "/", "../shared", "build", "demo-home", "OUT_DIR", "http", "ui/dist",
                  "parlivo://", "x-apple", "Médias", "Library/", "Contents/", "root/", "-",
                  "HomeDomain", "MediaDomain")


def exists(name, document):
    bare = name.rstrip("/")
    if os.path.exists(bare) or os.path.exists(os.path.join(os.path.dirname(document), bare)):
        return True
    wanted = name if name.endswith("/") else bare
    return any(entry == wanted or entry.endswith("/" + wanted) for entry in names)


def slug(heading):
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as file:
        return {slug(line.lstrip("#")) for line in file if line.startswith("#")}


missing = []
for document in sys.argv[1:]:
    if not os.path.exists(document):
        continue
    with open(document, encoding="utf-8") as file:
        text = file.read()
    # Fenced blocks hold commands, not names.
    prose = re.sub(r"```.*?```", "", text, flags=re.S)
    for span in re.findall(r"`([^`\n]+)`", prose):
        if re.search(r"\s|[<>…*{}=|\"']", span) or span.startswith(not_repository):
            continue
        if "/" not in span and not span.endswith(code_extensions):
            continue
        if not exists(span, document):
            missing.append(f"{document}: `{span}` is not in the repository")
    for target in re.findall(r"\]\(([^)\s]+)\)", prose):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(os.path.dirname(document), path)) if path \
            else document
        if not os.path.exists(resolved):
            missing.append(f"{document}: link to {target}: no {resolved}")
        elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
            missing.append(f"{document}: link to {target}: no heading #{anchor}")

for line in missing:
    print(line)
if missing:
    sys.exit(1)
print("Every path and link of the documentation is there.")
EOF
