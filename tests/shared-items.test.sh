#!/usr/bin/env bash
# A second keyring item under one of the vault's entries: what the owner
# commands and check say about it. Runs in a keyring session of its own.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../scripts/with-keyring.sh" \
  python3 "$here/shared_items.py" "${VELMORIN_VAULT_BIN:?}"
