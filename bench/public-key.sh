#!/usr/bin/env bash
# get_public_key beside list_secrets on the same journal. Both scan the whole
# journal under its lock; get_public_key then reads one secret from the store
# and derives its public key, list_secrets writes every record's metadata.
# Interleaved (one of each in turn) on journals of 100, 1000 and 10000
# records; medians of RUNS (default 15) each, and the first get_public_key
# of the secret (which records its key type in the state directory) apart.
# Usage: bench/public-key.sh [server-binary] [scratch-dir]
#   SCALE_BIN (default: bench/bench_scale of the server's build), SIZES.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${1:-"$root/build/vault/velmorin-vault"}
scratch=${2:-"${TMPDIR:-/tmp}"}
runs=${RUNS:-15}
[ -x "$bin" ] || { echo "no server binary at $bin (build the velmorin-vault target)" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
scale=${SCALE_BIN:-"$(dirname "$bin")/../bench/bench_scale"}
[ -x "$scale" ] || { echo "no scale helper at $scale (build the bench_scale target)" >&2; exit 2; }
bench="node $here/mcp-bench.mjs"
field() { node -e 'const o = JSON.parse(process.argv[1]); console.log(o[process.argv[2]])' "$1" "$2"; }
ratio() { node -e 'console.log((Number(process.argv[1]) / Number(process.argv[2])).toFixed(2))' "$1" "$2"; }

work=$(mktemp -d "$scratch/velmorin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
printf '%-10s %16s %16s %8s %22s\n' "records" "get_public_key" "list_secrets" "ratio" "first get_public_key"
for n in ${SIZES:-100 1000 10000}; do
  mkdir -m 700 "$work/state-$n" "$work/secrets-$n"
  config="$work/config-$n.json"
  printf '{"state_dir":"%s","store":{"backend":"private_file","directory":"%s"},"label_prefix":"bench_","mode":"local_only","tools":["get_public_key"]}' \
    "$work/state-$n" "$work/secrets-$n" >"$config"
  chmod 600 "$config"
  # One record fewer: the secret the keys are made of is the last.
  "$scale" populate "$work/state-$n" $((n - 1)) bench_
  r=$($bench public-key-ab "$runs" "$bin" "$config")
  printf '%-10s %13.2f ms %13.2f ms %7sx %19.2f ms\n' "$(field "$r" entries)" "$(field "$r" ms)" \
    "$(field "$r" listMs)" "$(ratio "$(field "$r" ms)" "$(field "$r" listMs)")" "$(field "$r" firstMs)"
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
