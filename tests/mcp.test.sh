#!/usr/bin/env bash
# MCP end-to-end tests: the official TypeScript clients (the 1.x client, the
# v2 client and the Inspector's command-line client, which negotiate the
# revision first) and raw JSON-RPC lines against the built server binary.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ] ||
   [ ! -d "$here/node_modules/@modelcontextprotocol/inspector" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
cd "$here"
exec node --test --test-concurrency=1 mcp-interop.test.mjs mcp-wire.test.mjs mcp-negotiating.test.mjs
