#!/usr/bin/env bash
# Builds and runs the journal scan benchmark: Journal::records over 10000
# records against a plain open-and-read loop over the same files, same run.
# Usage: bench/journal-records.sh [build-dir] [scratch-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
scratch=${2:-"${TMPDIR:-/tmp}"}
cd "$root"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_WERROR=ON >/dev/null
fi
cmake --build "$build" --target bench_journal_records -j2 >/dev/null
"$build/bench/bench_journal_records" "$scratch"
