#!/usr/bin/env bash
# The states a power loss may leave after a new generate, a generate whose
# save fails, a delete, a prune and a recipe run, computed from their traced
# file-system calls, each checked by running the vault on it.
# CRASH_STATES_FULL=1 checks every operation.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/crash/crash_states.py" "${VELMORIN_VAULT_BIN:?}" ${CRASH_STATES_FULL:+--full}
