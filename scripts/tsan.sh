#!/usr/bin/env bash
# ThreadSanitizer run of the code that runs in parallel, built with
# -DVELMORIN_TSAN=ON in build-tsan/: one small test binary of the concurrent
# code (the server's request threads, their shared writer and the transport;
# the remote client against the loopback sealing service: concurrent fetches
# sharing the handle pool, cancellation from another thread, deadlines), then
# the end-to-end tests with many calls in flight through the server binary.
# Any report fails the run.
#
#   bash scripts/tsan.sh [build|run]   both by default; the full test run
#                                      builds beside other work, then runs
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
what=${1:-all}
case "$what" in
  all | build | run) ;;
  *) echo "usage: tsan.sh [build|run]" >&2; exit 2 ;;
esac
if [ "$what" != run ]; then
  # clang at -O1 with line tables: what the reports' stack traces need, built
  # in a quarter less time than g++ at -O2 with full debug information. A
  # directory left by another generator or compiler is made anew.
  read -r cc cxx < <(bash scripts/clang.sh)
  if [ -f build-tsan/CMakeCache.txt ] &&
     ! { grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build-tsan/CMakeCache.txt &&
         grep -Eq "^CMAKE_CXX_COMPILER:[A-Z]+=(.*/)?$cxx\$" build-tsan/CMakeCache.txt; }; then
    rm -rf build-tsan
  fi
  # The remote client's tests run only in a build that points at the loopback
  # service, with the CA made for it.
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORIN_TSAN=ON -DVELMORIN_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
    -DVELMORIN_ENDPOINT="https://localhost:18443/v1/sealed-random" \
    -DVELMORIN_CA_FILE="$root/build-tsan/test-pki/ca.pem" >/dev/null
  bash scripts/test-pki.sh build-tsan/test-pki
  cmake --build build-tsan -j "$(nproc)" --target velmorin-vault velmorin_concurrency_tests
fi
[ "$what" != build ] || exit 0
# halt_on_error makes the first report end the process with status 66, so a
# race fails the unit test run and leaves the server's standard error non-empty.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
echo "== tsan: the concurrent code (request threads, writer, transport, remote client)"
build-tsan/vault/velmorin_concurrency_tests --gtest_brief=1
echo "== tsan: parallel tool calls through the binary"
VELMORIN_VAULT_BIN=$root/build-tsan/vault/velmorin-vault python3 tests/parallel_calls.py \
  "$root/build-tsan/vault/velmorin-vault" 10
echo "== tsan: listings from a client that does not read, through the binary"
python3 tests/unread_listings.py "$root/build-tsan/vault/velmorin-vault"
