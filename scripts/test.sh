#!/usr/bin/env bash
# Runs every test: installs what the tests need, builds the test variant and an
# AddressSanitizer + UndefinedBehaviorSanitizer variant, and runs CTest for both
# inside a private D-Bus session with a real, unlocked Secret Service.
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
build_variant() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORIN_ENDPOINT="https://localhost:18443/v1/sealed-random" \
    -DVELMORIN_CA_FILE="$root/$dir/test-pki/ca.pem" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The certificates of the loopback sealing service (the tests also make
  # them when missing).
  bash scripts/test-pki.sh "$dir/test-pki"
}

build_variant build
build_variant build-asan -DVELMORIN_SANITIZE=ON

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for dir in build build-asan; do
  echo "== tests: $dir"
  bash scripts/with-keyring.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done

# Every fuzz harness for a bounded time (about two minutes in all), built with
# clang in build-fuzz; a crash or failed round-trip check fails the run.
echo "== fuzz"
bash scripts/fuzz.sh "${VELMORIN_FUZZ_SECONDS:-8}"
