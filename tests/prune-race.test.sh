#!/usr/bin/env bash
# prune stopped right after taking the journal's lock, its state directory
# swapped for a link meanwhile: it must prune only the directory it locked.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "strace is missing (scripts/setup-deps.sh)"; exit 1; }
exec python3 "$here/prune_race.py" "${VELMORIN_VAULT_BIN:?}"
