#!/usr/bin/env bash
# One injected system-call failure at a time (strace --inject) in a tool call
# and in the owner's list command; checks the codes and the state left.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "strace is missing (scripts/setup-deps.sh)"; exit 1; }
exec python3 "$here/fault_injection.py" "${VELMORIN_VAULT_BIN:?}"
