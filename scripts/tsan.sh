#!/usr/bin/env bash
# ThreadSanitizer run of the code that handles tool calls in parallel: the
# server's unit tests (request threads, the shared writer, the transport) and
# the end-to-end test with many calls in flight, against a binary built with
# -DVELMORIN_TSAN=ON in build-tsan/. Any report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -f build-tsan/CMakeCache.txt ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build-tsan/CMakeCache.txt; then
  rm -rf build-tsan
fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIN_TSAN=ON >/dev/null
cmake --build build-tsan -j "$(nproc)" --target velmorin-vault velmorin_vault_tests
# halt_on_error makes the first report end the process with status 66, so a
# race fails the unit test run and leaves the server's standard error non-empty.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
echo "== tsan: vault unit tests"
build-tsan/vault/velmorin_vault_tests --gtest_brief=1
echo "== tsan: parallel tool calls through the binary"
VELMORIN_VAULT_BIN=$root/build-tsan/vault/velmorin-vault python3 tests/parallel_calls.py \
  "$root/build-tsan/vault/velmorin-vault" 10
