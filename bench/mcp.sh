#!/usr/bin/env bash
# MCP server benchmark. Every figure is printed with the floor it is held
# against and the ratio of the two; each pair is measured in the same run,
# alternating one measurement of each (A, B, A, B ...), and the medians are
# quoted:
#   - process start to the initialize answer against spawning /bin/true, and
#     against the reference Node server (server-everything);
#   - one local-only get_random_bytes against the file and directory flushes
#     it must do (two atomic record writes, one secret file);
#   - list_secrets over 10000 records, to the last byte of the reply, against
#     a C loop that lists, stats, opens and reads the same files; the
#     server's peak RSS after those calls, and with 64 list_secrets from a
#     client that does not read (one listing is built and waits on the
#     writer, the others are answered vault_busy);
#   - get_random_bytes with 9999 records in the journal against that read
#     floor plus the flush floor;
#   - with the Secret Service store, RUNS get_random_bytes calls through one
#     server against as many `secret-tool store` processes of the same size,
#     taking turns (the median of each; the server's first call, which also
#     connects to the bus and opens the encrypted session, is shown apart).
# Usage: bench/mcp.sh [server-binary] [scratch-dir]
#   RUNS (default 30; 15 for the scale figures: SCALE_RUNS), SCALE_BIN
#   (default: bench/bench_scale of the server's build), SKIP_SS=1 leaves out
#   the Secret Service figure, GROWTH=1 adds list and generate over 100 and
#   1000 records, to show how the cost grows with the journal.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${1:-"$root/build/vault/velmorin-vault"}
scratch=${2:-"${TMPDIR:-/tmp}"}
runs=${RUNS:-30}
scale_runs=${SCALE_RUNS:-15}
[ -x "$bin" ] || { echo "no server binary at $bin (build the velmorin-vault target)" >&2; exit 2; }
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
scale=${SCALE_BIN:-"$(dirname "$bin")/../bench/bench_scale"}
[ -x "$scale" ] || { echo "no scale helper at $scale (build the bench_scale target)" >&2; exit 2; }
if [ ! -d "$here/node_modules/@modelcontextprotocol/server-everything" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi
bench="node $here/mcp-bench.mjs"
field() { node -e 'const o = JSON.parse(process.argv[1]); console.log(o[process.argv[2]])' "$1" "$2"; }
ratio() { node -e 'console.log((Number(process.argv[1]) / Number(process.argv[2])).toFixed(2))' "$1" "$2"; }
row() {  # work ours floor target
  printf '%-44s %10.2f ms %10.2f ms %7sx   %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"
}

work=$(mktemp -d "$scratch/velmorin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"
config_for() {  # store-json name
  mkdir -m 700 -p "$work/state-$2" "$work/secrets"
  printf '{"state_dir":"%s","store":%s,"label_prefix":"bench_","mode":"local_only"}' \
    "$work/state-$2" "$1" > "$work/config-$2.json"
  chmod 600 "$work/config-$2.json"
  echo "$work/config-$2.json"
}
file_config=$(config_for "{\"backend\":\"private_file\",\"directory\":\"$work/secrets\"}" file)
mkdir -m 700 -p "$work/secrets-scale"
list_config=$(config_for "{\"backend\":\"private_file\",\"directory\":\"$work/secrets-scale\"}" list)
gen_config=$(config_for "{\"backend\":\"private_file\",\"directory\":\"$work/secrets-scale\"}" gen)
"$scale" populate "$work/state-list" 10000 bench_
"$scale" populate "$work/state-gen" 9999 bench_

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
start=$($bench startup-ab "$runs" "$bin" "$file_config" \
  "$here/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
call=$($bench roundtrip-ab "$runs" "$bin" "$file_config" "$work")
list=$($bench list-ab "$scale_runs" "$bin" "$list_config" "$scale" "$work/state-list")
unread=$($bench unread 64 "$bin" "$list_config")
gen=$($bench generate-ab "$scale_runs" "$bin" "$gen_config" "$scale" "$work/state-gen" \
  "$work/secrets-scale" "$work")
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"

echo
printf '%-44s %13s %13s %8s   %s\n' "work (medians, interleaved A,B)" "ours" "floor" "ratio" "target"
row "start to initialize answer (vs /bin/true)" "$(field "$start" ms)" "$(field "$start" floorMs)" "<= 1.3x"
printf '%-44s %10.2f ms %10s    %7sx   %s\n' "  reference Node server, same start" "$(field "$start" nodeMs)" "" \
  "$(ratio "$(field "$start" nodeMs)" "$(field "$start" ms)")" "ours >= 100x faster"
printf '%-44s %10s KiB (Node server: %s KiB)\n' "  peak RSS at the initialize answer" "$(field "$start" rssKib)" \
  "$(field "$start" nodeRssKib)"
row "one local-only get_random_bytes (vs flush)" "$(field "$call" ms)" "$(field "$call" floorMs)" "<= 1.2x"
row "list_secrets, $(field "$list" entries) records (vs C read loop)" "$(field "$list" ms)" \
  "$(field "$list" floorMs)" "<= 1.5x"
printf '%-44s %10s KiB %27s\n' "  peak RSS after those list_secrets" "$(field "$list" rssKib)" "<= 16384 KiB"
printf '%-44s %10s bytes\n' "  reply size" "$(field "$list" replyBytes)"
printf '%-44s %10s KiB %27s\n' "  peak RSS, 64 list_secrets unread" "$(field "$unread" rssKib)" \
  "<= 16384 KiB"
printf '%-44s %10s answered, %s vault_busy, %s threads waiting\n' "" "$(field "$unread" ok)" \
  "$(field "$unread" busy)" "$(field "$unread" threads)"
row "get_random_bytes, 9999 records (read+flush)" "$(field "$gen" ms)" "$(field "$gen" floorMs)" "<= 1.3x"
printf '%-44s read floor %.2f ms + flush floor %.2f ms\n' "" "$(field "$gen" readFloorMs)" "$(field "$gen" flushFloorMs)"

if [ "${GROWTH:-0}" = 1 ]; then
  echo
  printf '%-44s %13s %13s %8s\n' "growth with records (medians, interleaved)" "ours" "floor" "ratio"
  for n in 100 1000; do
    mkdir -m 700 -p "$work/secrets-$n"
    lc=$(config_for "{\"backend\":\"private_file\",\"directory\":\"$work/secrets-$n\"}" "list-$n")
    gc=$(config_for "{\"backend\":\"private_file\",\"directory\":\"$work/secrets-$n\"}" "gen-$n")
    "$scale" populate "$work/state-list-$n" "$n" bench_
    "$scale" populate "$work/state-gen-$n" $((n - 1)) bench_
    l=$($bench list-ab "$scale_runs" "$bin" "$lc" "$scale" "$work/state-list-$n")
    g=$($bench generate-ab "$scale_runs" "$bin" "$gc" "$scale" "$work/state-gen-$n" "$work/secrets-$n" "$work")
    row "list_secrets, $n records" "$(field "$l" ms)" "$(field "$l" floorMs)" "(peak RSS $(field "$l" rssKib) KiB)"
    row "get_random_bytes, $((n - 1)) records" "$(field "$g" ms)" "$(field "$g" floorMs)" ""
  done
fi

[ "${SKIP_SS:-0}" = 1 ] && exit 0
echo
echo "== Secret Service: $runs get_random_bytes through one server, interleaved with $runs secret-tool store (medians, private keyring session)"
ss_config=$(config_for '{"backend":"linux_secret_service"}' ss)
ss=$(bash "$root/scripts/with-keyring.sh" $bench interleaved "$runs" "$bin" "$ss_config")
printf 'get_random_bytes    %8.2f ms  (first call %.2f ms)\n' "$(field "$ss" ms)" "$(field "$ss" first)"
printf 'secret-tool store   %8.2f ms  (32 bytes, one process each)\n' "$(field "$ss" storeMs)"
echo "ratio get_random_bytes / secret-tool store: $(ratio "$(field "$ss" ms)" "$(field "$ss" storeMs)")"
