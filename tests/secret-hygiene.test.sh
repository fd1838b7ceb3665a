#!/usr/bin/env bash
# Secrets and the API key stay out of every output and file but the store;
# a crash leaves no core file.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/secret_hygiene.py" "${VELMORIN_VAULT_BIN:?}"
