#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the test variants (plain,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer, fuzzing) and runs them,
# the CTest runs inside a private D-Bus session with a real, unlocked Secret Service.
# Tests that need a Secret Service fail when none is reachable; where none can
# run, VELMORIN_SKIP_SECRET_SERVICE=1 skips them instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup-deps.sh
if [ -f tests/package-lock.json ]; then
  (cd tests && npm ci --no-audit --no-fund --loglevel=error)
fi

jobs=$(nproc)
# Test builds talk to the loopback sealing service with a CA made at test time.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORIN_ENDPOINT="https://localhost:18443/v1/sealed-random" \
    -DVELMORIN_CA_FILE="$root/$dir/test-pki/ca.pem" "$@" >/dev/null
  # The certificates of the loopback sealing service (the tests also make
  # them when missing).
  bash scripts/test-pki.sh "$dir/test-pki"
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The plain binary goes through every end-to-end test (the official MCP
# client, crash consistency, fault injection, secret hygiene, the installer).
echo "== end-to-end tests: plain build"
configure build
cmake --build build -j "$jobs" --target velmorin-vault
bash scripts/with-keyring.sh ctest --test-dir build --output-on-failure -j "$jobs" -R '^e2e_'

# Every unit test and end-to-end test again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
echo "== all tests: AddressSanitizer + UndefinedBehaviorSanitizer build"
configure build-asan -DVELMORIN_SANITIZE=ON
cmake --build build-asan -j "$jobs"
bash scripts/with-keyring.sh ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The server's concurrent code under ThreadSanitizer.
echo "== ThreadSanitizer"
bash scripts/tsan.sh

# Every fuzz harness for a bounded time, built with clang in build-fuzz; a
# crash or failed round-trip check fails the run.
echo "== fuzz"
bash scripts/fuzz.sh "${VELMORIN_FUZZ_SECONDS:-8}"
