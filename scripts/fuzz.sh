#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan, build-fuzz/) and runs
# each for a bounded time: scripts/fuzz.sh [seconds per harness, default 20]
# [harness...]. New inputs go to build-fuzz/corpus/<harness>/, the committed
# seeds in fuzz/corpus/<harness>/ are only read. A crash or failed check
# leaves its input in build-fuzz/artifacts/ and fails the script. The number
# of executions per harness is written to build-fuzz/fuzz-summary.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-20}
shift || true

# std::expected in libstdc++ 12 needs clang 16 or later.
cc=${CC:-} cxx=${CXX:-}
if [ -z "$cxx" ]; then
  for v in 19 18 17 16; do
    if command -v "clang++-$v" >/dev/null; then cc=clang-$v cxx=clang++-$v; break; fi
  done
fi
[ -n "$cxx" ] || { echo "fuzz.sh: clang 16 or later is needed (package clang-16)" >&2; exit 1; }

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_TESTS=OFF -DVELMORIN_FUZZ=ON \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  mapfile -t harnesses < <(cmake --build build-fuzz --target help | sed -n 's/^\.\.\. fuzz_\(.*\)$/\1/p' | sort)
fi
cmake --build build-fuzz -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/artifacts
summary=build-fuzz/fuzz-summary.txt
: >"$summary"
failed=0
for h in "${harnesses[@]}"; do
  work=build-fuzz/corpus/$h
  mkdir -p "$work"
  max_len=()
  case $h in
    line_reader) max_len=(-max_len=8197) ;;
    mcp_line|config) max_len=(-max_len=16384) ;;
  esac
  log=build-fuzz/fuzz-$h.log
  echo "== fuzz_$h: ${seconds}s"
  if build-fuzz/fuzz/fuzz_"$h" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
       -dict=fuzz/json.dict -artifact_prefix="build-fuzz/artifacts/$h-" "${max_len[@]}" \
       "$work" "fuzz/corpus/$h" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$h ${runs:-?} executions in ${seconds}s, corpus $(ls "$work" | wc -l) inputs" | tee -a "$summary"
  else
    failed=1
    echo "fuzz_$h FAILED; last lines of $log:"
    tail -n 40 "$log"
  fi
done
exit "$failed"
