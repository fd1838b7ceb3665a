#!/usr/bin/env bash
# One Secret Service connection and session for a server's life, and its
# recovery when the keyring daemon restarts. Runs in a keyring session of its
# own: the test stops and restarts that session's daemon.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../scripts/with-keyring.sh" \
  python3 "$here/secret_service_session.py" "${VELMORIN_VAULT_BIN:?}"
