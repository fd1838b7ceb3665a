#!/usr/bin/env bash
# Tool calls in flight at once on one connection (also the ThreadSanitizer
# run of scripts/tsan.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/parallel_calls.py" "${VELMORIN_VAULT_BIN:?}"
