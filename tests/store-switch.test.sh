#!/usr/bin/env bash
# The owner switches a configuration's store (private directory, Secret
# Service): reveal and delete refuse an old record instead of using another
# vault's secret of the same name; a moved private directory is made good
# with relocate.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/store_switch.py" "${VELMORIN_VAULT_BIN:?}"
