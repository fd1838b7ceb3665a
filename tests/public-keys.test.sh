#!/usr/bin/env bash
# Key pairs from stored 32-byte secrets, checked against the tools that use
# them: ssh-keygen, wg and age read the private keys reveal prints and agree
# with the public keys get_public_key and public-key give.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in ssh-keygen wg age age-keygen; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (bash scripts/setup-deps.sh --tests)"; exit 77; }
done
exec python3 "$here/public_keys.py" "${VELMORIN_VAULT_BIN:?}"
