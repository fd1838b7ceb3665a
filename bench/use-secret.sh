#!/usr/bin/env bash
# use_secret's round trip beside list_secrets and a C floor, on a journal of
# 10 records. The recipe runs a program that reads its standard input and
# exits 0 (cat, its output discarded), with one 32-byte secret on standard
# input. The C floor spawns the same program with the same input in a
# session of its own (as a run must), waits for it and makes the three
# flushed atomic writes a run makes (the approval's use count, the ledger's
# running and final records). Interleaved (one of each in turn); medians of
# RUNS (default 15). The last column sets the run
# against both floors together (list_secrets and the C floor of the same
# turn, summed): the round trip and journal read a run makes besides the
# spawn and the flushes.
# Usage: bench/use-secret.sh [server-binary] [scratch-dir]
#   SCALE_BIN, FLOOR_BIN (default: bench/bench_scale and
#   bench/bench_spawn_floor of the server's build).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${1:-"$root/build/vault/velmorin-vault"}
runs=${RUNS:-15}
[ -x "$bin" ] || { echo "no server binary at $bin (build the velmorin-vault target)" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
scale=${SCALE_BIN:-"$(dirname "$bin")/../bench/bench_scale"}
floor=${FLOOR_BIN:-"$(dirname "$bin")/../bench/bench_spawn_floor"}
[ -x "$scale" ] || { echo "no scale helper at $scale (build the bench_scale target)" >&2; exit 2; }
[ -x "$floor" ] || { echo "no floor at $floor (build the bench_spawn_floor target)" >&2; exit 2; }
# A recipe's program must sit in directories closed to group and others,
# which /tmp is not; the scratch directory only holds state.
scratch=${2:-"${TMPDIR:-/tmp}"}
field() { node -e 'const o = JSON.parse(process.argv[1]); console.log(o[process.argv[2]])' "$1" "$2"; }
ratio() { node -e 'console.log((Number(process.argv[1]) / Number(process.argv[2])).toFixed(2))' "$1" "$2"; }

work=$(mktemp -d "$scratch/velmorin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
mkdir -m 700 "$work/state" "$work/secrets" "$work/floor"
program=$(readlink -f "$(command -v cat)")
printf '{"recipes":[{"id":"bench","description":"Reads the secret on stdin","program":"%s","args":[],"params":{},"secrets":{"K":{"label":"bench_key","version":"latest"}},"stdin":"{{K:hex}}","fds":{},"env":{},"cwd":"/","timeout_s":30}]}' \
  "$program" >"$work/recipes.json"
chmod 600 "$work/recipes.json"
config="$work/config.json"
printf '{"state_dir":"%s","store":{"backend":"private_file","directory":"%s"},"label_prefix":"bench_","mode":"local_only","tools":["list_recipes","use_secret"],"recipes":"%s"}' \
  "$work/state" "$work/secrets" "$work/recipes.json" >"$config"
chmod 600 "$config"
# Nine records, and the secret the recipe reads is the tenth.
"$scale" populate "$work/state" 9 bench_

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
r=$(node "$here/mcp-bench.mjs" use-secret-ab "$runs" "$bin" "$config" "$work/state" "$work/recipes.json" "$floor" "$work/floor")
printf '%-8s %14s %14s %14s %16s %16s %16s\n' records use_secret list_secrets "C floor" "vs C floor" \
  "vs list floor" "vs list + C"
printf '%-8s %11.2f ms %11.2f ms %11.2f ms %15sx %15sx %15sx\n' "$(field "$r" entries)" "$(field "$r" ms)" \
  "$(field "$r" listMs)" "$(field "$r" floorMs)" \
  "$(ratio "$(field "$r" ms)" "$(field "$r" floorMs)")" "$(ratio "$(field "$r" ms)" "$(field "$r" listMs)")" \
  "$(ratio "$(field "$r" ms)" "$(field "$r" bothMs)")"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
