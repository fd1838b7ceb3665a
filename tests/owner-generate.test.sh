#!/usr/bin/env bash
# The owner's generate command: a secret made as the tool makes one, in both
# stores (the Secret Service of a keyring session of its own), its receipt
# and journal record shaped as the tool's, its value on no output, and the
# --bytes refusals.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../scripts/with-keyring.sh" \
  python3 "$here/owner_generate.py" "${VELMORIN_VAULT_BIN:?}"
