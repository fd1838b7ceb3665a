#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, ASan + UBSan, build-fuzz/) and runs
# each: first over every input of its committed corpus (fuzz/corpus/<harness>/),
# then fuzzing for a bounded time: scripts/fuzz.sh [seconds per harness,
# default 20] [harness...]. New inputs go to build-fuzz/corpus/<harness>/, the
# committed corpus is only read. A crash or failed check leaves its input in
# build-fuzz/artifacts/ and fails the script. The number of executions per
# harness is written to build-fuzz/fuzz-summary.txt.
# VELMORIN_FUZZ_BUILD names another build directory that is already configured
# with -DVELMORIN_FUZZ=ON (the test command's sanitizer build).
#
# scripts/fuzz.sh --campaign [harness...] is the long run, kept out of CI: each
# harness fuzzes until 10 million executions or one hour, whichever comes
# first (VELMORIN_FUZZ_RUNS and VELMORIN_FUZZ_SECONDS change the two bounds;
# VELMORIN_FUZZ_TIMEOUT the seconds one input may take, default 10, which a
# campaign at low priority on a busy machine needs raised: libFuzzer counts
# wall time, so a starved process reports inputs that run in milliseconds),
# then its grown corpus is minimised (-merge=1) into fuzz/corpus/<harness>/,
# ready to commit. Figures go to build-fuzz/fuzz-summary.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
campaign=0
runs=()
if [ "${1:-}" = --campaign ]; then
  campaign=1
  shift
  seconds=${VELMORIN_FUZZ_SECONDS:-3600}
  runs=(-runs="${VELMORIN_FUZZ_RUNS:-10000000}")
else
  seconds=${1:-20}
  shift || true
fi

build=${VELMORIN_FUZZ_BUILD:-build-fuzz}
if [ -z "${VELMORIN_FUZZ_BUILD:-}" ]; then
  cc=${CC:-} cxx=${CXX:-}
  [ -n "$cxx" ] || read -r cc cxx < <(bash scripts/clang.sh)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_TESTS=OFF -DVELMORIN_FUZZ=ON \
    -DVELMORIN_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
fi
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  mapfile -t harnesses < <(sed -n 's/^velmorin_fuzzer(\([a-z_]*\).*/\1/p' fuzz/CMakeLists.txt | sort)
fi
cmake --build "$build" -j "$(nproc)" --target "${harnesses[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/artifacts"
summary=$build/fuzz-summary.txt
((campaign)) || : >"$summary"
# fuzz_one <harness>: its committed corpus once, then fuzzing for the time
# set; in a campaign, the new inputs minimised into the committed corpus.
fuzz_one() {
  local h=$1 work=$build/corpus/$1 log=$build/fuzz-$1.log max_len=()
  mkdir -p "$work"
  case $h in
    line_reader) max_len=(-max_len=8197) ;;
    mcp_line|config) max_len=(-max_len=16384) ;;
  esac
  echo "== fuzz_$h: the committed corpus, then ${seconds}s"
  # Every committed input once, the corpus left as it is.
  if ! "$build"/fuzz/fuzz_"$h" -runs=0 "${max_len[@]}" "fuzz/corpus/$h" >"$log" 2>&1; then
    echo "fuzz_$h FAILED on its committed corpus; last lines of $log:"
    tail -n 40 "$log"
    return 1
  fi
  local started=$SECONDS
  if "$build"/fuzz/fuzz_"$h" -max_total_time="$seconds" "${runs[@]}" -timeout="${VELMORIN_FUZZ_TIMEOUT:-10}" -print_final_stats=1 \
       -dict=fuzz/json.dict -artifact_prefix="$build/artifacts/$h-" "${max_len[@]}" \
       "$work" "fuzz/corpus/$h" >"$log" 2>&1; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$h ${executed:-?} executions in $((SECONDS - started))s, corpus $(ls "$work" | wc -l) inputs" | tee -a "$summary"
    if ((campaign)); then
      # The committed inputs (named, they document the format) plus the
      # fewest of this run's inputs that add coverage.
      merged=$build/merged/$h
      rm -rf "$merged" && mkdir -p "$(dirname "$merged")" && cp -r "fuzz/corpus/$h" "$merged"
      "$build"/fuzz/fuzz_"$h" -merge=1 "${max_len[@]}" "$merged" "$work" \
        >"$build/merge-$h.log" 2>&1
      rm -rf "fuzz/corpus/$h" && cp -r "$merged" "fuzz/corpus/$h"
      echo "$h corpus minimised to $(ls "fuzz/corpus/$h" | wc -l) inputs" | tee -a "$summary"
    fi
  else
    echo "fuzz_$h FAILED; last lines of $log:"
    tail -n 40 "$log"
    return 1
  fi
}

# One harness per core at a time (each fuzzes on one thread), so the time box
# of each is the same as when they ran one after another; their reports are
# shown in order.
parallel=${VELMORIN_FUZZ_JOBS:-$(nproc)}
pids=()
for h in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  fuzz_one "$h" >"$build/fuzz-$h.out" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!harnesses[@]}"; do
  wait "${pids[$i]}" || failed=1
  cat "$build/fuzz-${harnesses[$i]}.out"
done
exit "$failed"
