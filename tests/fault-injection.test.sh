#!/usr/bin/env bash
# One injected system-call failure at a time (strace --inject) in a tool call
# and in the owner's list command; checks the codes and the state left. Then
# a SIGKILL at each step of a save, in a tool call and in the owner's add
# command, which must leave the same state.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v strace >/dev/null || { echo "strace is missing (scripts/setup-deps.sh)"; exit 1; }
exec python3 "$here/fault_injection.py" "${VELMORIN_VAULT_BIN:?}"
