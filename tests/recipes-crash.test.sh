#!/usr/bin/env bash
# The runs ledger and the approvals under SIGKILL of the server at random
# moments of use_secret calls.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/recipes_crash.py" "${VELMORIN_VAULT_BIN:?}"
