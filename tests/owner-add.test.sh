#!/usr/bin/env bash
# The owner's add command at an echoing terminal with job control (Ctrl-C,
# Ctrl-Z), into the Secret Service of a keyring session of its own (checked
# with secret-tool), and as list_secrets shows it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../scripts/with-keyring.sh" \
  python3 "$here/owner_add.py" "${VELMORIN_VAULT_BIN:?}"
