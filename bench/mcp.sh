#!/usr/bin/env bash
# MCP server benchmark. Each figure is printed with its ratio to a floor
# measured in the same run:
#   - process start to the initialize answer, and peak resident memory, of our
#     server against the reference Node server (server-everything) and against
#     spawning /bin/true;
#   - one local-only get_random_bytes round trip against the file and
#     directory flushes it must do (two atomic record writes, one secret file)
#     on the same file system;
#   - with the Secret Service store, RUNS get_random_bytes calls through one
#     server against as many `secret-tool store` processes of the same size,
#     taking turns (the median of each; the server's first call, which also
#     connects to the bus and opens the encrypted session, is shown apart).
# Usage: bench/mcp.sh [server-binary] [scratch-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${1:-"$root/build/vault/velmorin-vault"}
scratch=${2:-"${TMPDIR:-/tmp}"}
runs=${RUNS:-30}
[ -x "$bin" ] || { echo "no server binary at $bin (build the velmorin-vault target)" >&2; exit 2; }
if [ ! -d "$here/node_modules/@modelcontextprotocol/server-everything" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
bench="node $here/mcp-bench.mjs"
field() { node -e 'const o = JSON.parse(process.argv[1]); console.log(o[process.argv[2]])' "$1" "$2"; }
ratio() { node -e 'console.log((Number(process.argv[1]) / Number(process.argv[2])).toFixed(2))' "$1" "$2"; }

work=$(mktemp -d "$scratch/velmorin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
config_for() {  # store-json
  mkdir -m 700 -p "$work/state-$2" "$work/secrets"
  printf '{"state_dir":"%s","store":%s,"label_prefix":"bench_","mode":"local_only"}' \
    "$work/state-$2" "$1" > "$work/config-$2.json"
  chmod 600 "$work/config-$2.json"
  echo "$work/config-$2.json"
}
file_config=$(config_for "{\"backend\":\"private_file\",\"directory\":\"$work/secrets\"}" file)

echo "== start to initialize answer (median of $runs)"
ours=$($bench startup "$runs" "$bin" --config "$file_config")
theirs=$($bench startup "$runs" node "$here/node_modules/@modelcontextprotocol/server-everything/dist/index.js" stdio)
truth=$($bench spawn "$runs" /bin/true)
printf 'velmorin-vault      %8.2f ms  peak RSS %7s KiB\n' "$(field "$ours" ms)" "$(field "$ours" rssKib)"
printf 'server-everything   %8.2f ms  peak RSS %7s KiB\n' "$(field "$theirs" ms)" "$(field "$theirs" rssKib)"
printf '/bin/true spawn     %8.2f ms\n' "$(field "$truth" ms)"
echo "ratio velmorin-vault / /bin/true:        $(ratio "$(field "$ours" ms)" "$(field "$truth" ms)")"
echo "ratio server-everything / velmorin-vault: $(ratio "$(field "$theirs" ms)" "$(field "$ours" ms)") (time), $(ratio "$(field "$theirs" rssKib)" "$(field "$ours" rssKib)") (peak RSS)"

echo "== local-only get_random_bytes (median of $runs, file system of $work)"
call=$($bench roundtrip "$runs" "$bin" "$file_config")
flush=$($bench floor "$runs" "$work")
printf 'get_random_bytes    %8.2f ms\n' "$(field "$call" ms)"
printf 'flush floor         %8.2f ms  (2 atomic records + 1 secret file, each fsync + dir fsync)\n' "$(field "$flush" ms)"
echo "ratio get_random_bytes / floor: $(ratio "$(field "$call" ms)" "$(field "$flush" ms)")"

echo "== Secret Service: $runs get_random_bytes through one server, interleaved with $runs secret-tool store (medians, private keyring session)"
ss_config=$(config_for '{"backend":"linux_secret_service"}' ss)
ss=$(bash "$root/scripts/with-keyring.sh" $bench interleaved "$runs" "$bin" "$ss_config")
printf 'get_random_bytes    %8.2f ms  (first call %.2f ms)\n' "$(field "$ss" ms)" "$(field "$ss" first)"
printf 'secret-tool store   %8.2f ms  (32 bytes, one process each)\n' "$(field "$ss" storeMs)"
echo "ratio get_random_bytes / secret-tool store: $(ratio "$(field "$ss" ms)" "$(field "$ss" storeMs)")"
