#!/usr/bin/env bash
# Listings asked for by a client that does not read: one is built and waits
# on the writer, the others are answered vault_busy.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/unread_listings.py" "${VELMORIN_VAULT_BIN:?}"
