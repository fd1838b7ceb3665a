#!/usr/bin/env bash
# The Secret Service store refuses a bus or a provider of another user: a
# throwaway second account is made for the test (as root) and removed
# afterwards. The test makes its own buses and keyrings.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/bus_owner.py" "${VELMORIN_VAULT_BIN:?}"
