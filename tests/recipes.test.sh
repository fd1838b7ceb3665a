#!/usr/bin/env bash
# Recipes through the real binary: the owner approves in a terminal, the
# agent runs them through the MCP server, and a test program checks what it
# was given (standard input, a sealed file descriptor, its environment and
# argv) without ever printing it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/recipes_e2e.py" "${VELMORIN_VAULT_BIN:?}"
