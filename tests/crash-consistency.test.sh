#!/usr/bin/env bash
# Kills the server with SIGKILL at random moments over many rounds and checks
# the journal and the private files afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/crash_consistency.py" "${VELMORIN_VAULT_BIN:?}" "${CRASH_ROUNDS:-60}"
