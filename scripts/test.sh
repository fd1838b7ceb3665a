#!/usr/bin/env bash
# Runs the tests. Installs what they need first (packages, the committed npm
# lockfile); the CTest runs happen inside a private D-Bus session with a real,
# unlocked Secret Service (scripts/with-keyring.sh).
#
#   bash scripts/test.sh           the full run (the README's test command, CI)
#   bash scripts/test.sh --quick   the loop while working: one incremental
#                                  debug build, every unit test binary once,
#                                  the fast end-to-end tests
#
# The full run:
#   1. release: the installer's configuration (Release), with -Werror, of the
#      binary, and every end-to-end test against it, the installer's own
#      build path and client entry included; then every unit test, built in
#      that configuration with g++;
#   2. sanitizers: one clang build with AddressSanitizer and
#      UndefinedBehaviorSanitizer at -O1 that runs every unit and end-to-end
#      test, then every fuzz harness over its committed corpus and briefly
#      beyond it;
#   3. threads: the concurrent code under ThreadSanitizer.
# Steps that mostly wait run beside one that keeps the cores busy: the
# release end-to-end tests beside the sanitizer build, the ThreadSanitizer
# build beside the sanitizer tests and fuzzing. No two test runs overlap (they
# share the loopback sealing service's port).
#
# Tests that need a Secret Service fail when none is reachable; where none can
# run, VELMORIN_SKIP_SECRET_SERVICE=1 skips them instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: test.sh [--quick]" >&2; exit 2 ;;
esac

bash scripts/setup-deps.sh --tests
if [ ! -f tests/node_modules/.package-lock.json ] ||
   [ tests/package-lock.json -nt tests/node_modules/.package-lock.json ]; then
  (cd tests && npm ci --no-audit --no-fund --loglevel=error)
fi

# Every build goes through the compiler cache, also the installer's own build
# that the end-to-end tests start. Paths are hashed relative to the checkout,
# so another clone hits the same cache; the sanitizer builds' unity sources
# include their files by absolute path, so there only a clone at the same
# path does.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The cache's place is fixed here, for the same reason: the end-to-end tests
# run under temporary HOMEs (the keyring session's, the installer test's
# users'), where ccache would look for a cache of its own and find it empty,
# so the installer's build compiled every file anew.
CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)}
export CCACHE_DIR
# Every build here treats warnings as errors. The installer's build leaves
# them warnings unless told otherwise; told so, it compiles with the release
# stage's very flags and finds its objects in the compiler cache.
export VELMORIN_WERROR=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The recipe tests run programs they write or build, and the vault runs a
# program only when no directory on its path is writable by group or others,
# which rules out a checkout under /tmp. They put them here instead (a fresh
# private directory in HOME, removed at the end).
VELMORIN_TEST_PROGRAM_DIR=$(mktemp -d "$HOME/.velmorin-test-programs.XXXXXX")
export VELMORIN_TEST_PROGRAM_DIR
jobs=$(nproc)
started=$SECONDS

stage() { printf '\n== %s (%ds)\n' "$*" $((SECONDS - started)); }

# beside <name> <command...>: starts a step in the background, in a process
# group of its own, with its output kept in a log; await <name> waits for it,
# shows the log and fails the run if the step failed. A run that ends early
# stops what is still running beside it.
logs=$(mktemp -d /tmp/velmorin-test-logs.XXXXXX)
declare -A beside_pid=()
stop_beside() {
  local pid
  for pid in "${beside_pid[@]}"; do kill -- "-$pid" 2>/dev/null || true; done
  rm -rf "$logs" "$VELMORIN_TEST_PROGRAM_DIR"
}
trap stop_beside EXIT
beside() {
  local name=$1; shift
  stage "$name (beside the next step)"
  setsid -w "$@" >"$logs/$name.log" 2>&1 &
  beside_pid[$name]=$!
}
await() {
  local name=$1 status=0
  wait "${beside_pid[$name]}" || status=$?
  unset "beside_pid[$name]"
  stage "$name: its output"
  cat "$logs/$name.log"
  if ((status != 0)); then
    echo "test.sh: $name failed (status $status)" >&2
    exit "$status"
  fi
}

# configure <dir> <generator> <cmake args...>: a build whose binary talks to
# the loopback sealing service with a CA made at test time. A directory left
# by another generator is made anew.
configure() {
  local dir=$1 generator=$2; shift 2
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G "$generator" \
    -DVELMORIN_ENDPOINT="https://localhost:18443/v1/sealed-random" \
    -DVELMORIN_CA_FILE="$root/$dir/test-pki/ca.pem" -DVELMORIN_WERROR=ON "$@" >/dev/null
  bash scripts/test-pki.sh "$dir/test-pki"
}

if ((quick)); then
  stage "quick: debug build"
  configure build-quick Ninja -DCMAKE_BUILD_TYPE=Debug
  cmake --build build-quick -j "$jobs"
  stage "quick: unit tests, one process per test binary"
  mapfile -t binaries < <(find build-quick -name '*_tests' -type f -perm -u+x | sort)
  for b in "${binaries[@]}"; do
    echo "-- $b"
    VELMORIN_VAULT_BIN="$root/build-quick/vault/velmorin-vault" \
      bash scripts/with-keyring.sh "$b" --gtest_brief=1
  done
  stage "quick: fast end-to-end tests"
  bash scripts/with-keyring.sh ctest --test-dir build-quick --output-on-failure -j "$jobs" \
    -R '^e2e_(mcp|secret-hygiene|parallel-calls)$'
  stage "quick: done"
  exit 0
fi


stage "release: the installer's configuration"
# The installer's own generator too: the compiler runs in the same relative
# directories, so the installer's build that the end-to-end tests make finds
# every file but the two that carry the test endpoint in the compiler cache.
configure build "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs" --target velmorin-vault
# The unit tests under g++ at -O2 too: the optimiser finds warnings and
# undefined behaviour the debug and clang builds do not. They build while the
# end-to-end tests (which mostly wait) run, and run after them.
release_tests() {
  local status=0
  bash scripts/with-keyring.sh ctest --test-dir build --output-on-failure -j "$jobs" -R '^e2e_' &
  local e2e=$!
  nice cmake --build build -j "$jobs" || status=$?
  wait "$e2e" || status=$?
  ((status == 0)) || return "$status"
  bash scripts/with-keyring.sh ctest --test-dir build --output-on-failure -j $((jobs * 2)) -E '^e2e_'
}
export -f release_tests
export jobs
beside "release: end-to-end tests, and the unit tests built with g++ -O2" bash -c release_tests

stage "sanitizers: AddressSanitizer + UndefinedBehaviorSanitizer build (clang, -O1)"
read -r cc cxx < <(bash scripts/clang.sh)
# Line tables are all the sanitizers' reports need for their stack traces.
configure build-asan Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DVELMORIN_SANITIZE=ON -DVELMORIN_FUZZ=ON
cmake --build build-asan -j "$jobs"
await "release: end-to-end tests, and the unit tests built with g++ -O2"

beside "threads: ThreadSanitizer build" nice bash scripts/tsan.sh build
stage "sanitizers: every test"
# Twice as many tests as cores: many of them spend their time waiting (on
# deadlines, child processes, the keyring).
bash scripts/with-keyring.sh ctest --test-dir build-asan --output-on-failure -j $((jobs * 2))

stage "sanitizers: fuzz harnesses over their committed corpora, then ${VELMORIN_FUZZ_SECONDS:-5}s each"
VELMORIN_FUZZ_BUILD=build-asan bash scripts/fuzz.sh "${VELMORIN_FUZZ_SECONDS:-5}"

await "threads: ThreadSanitizer build"
stage "threads: ThreadSanitizer run"
bash scripts/tsan.sh run

stage "all tests passed"
