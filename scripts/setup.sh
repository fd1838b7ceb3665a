#!/usr/bin/env bash
# Sets velmorin-vault up for the current user: installs the packages the build
# and the program need, makes a release build, installs it (default prefix
# ~/.local, so the binary lands in ~/.local/bin) and runs its `init`, which
# writes the default configuration when there is none, prints the MCP client
# entry and then checks that entry: it starts the installed binary exactly as
# an MCP client would, with the client's stripped environment, and runs the
# MCP handshake and `check` there. An existing configuration or directory is
# never overwritten or loosened.
#
#   bash scripts/setup.sh [--prefix DIR]
#   bash scripts/setup.sh --deb     the same build as a Debian package instead
#                                   of an install; prints the apt line
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

prefix="${HOME:?HOME must be set}/.local"
deb=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a directory}; shift 2 ;;
    --deb) deb=1; shift ;;
    *) echo "usage: setup.sh [--prefix DIR] | --deb" >&2; exit 2 ;;
  esac
done
# The prefix ends up in the client entry, which a client resolves from its
# own working directory: it must be absolute.
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

step() { printf '\n==> %s\n' "$*"; }
fail() { printf 'setup: %s\n' "$*" >&2; exit 1; }

step "Packages (build and run time only)"
if [ "${VELMORIN_SKIP_PACKAGES:-}" = 1 ]; then
  echo "Skipped (VELMORIN_SKIP_PACKAGES=1)."
else
  bash "$root/scripts/setup-deps.sh"
fi

# VELMORIN_SETUP_BUILD_DIR installs from a build that already exists instead
# of making the release build. Compiler warnings stay warnings: a newer
# compiler than ours may warn about code ours accepts, and that must not stop
# an install. VELMORIN_WERROR=1 makes them errors, as in the test command's
# builds (whose compiler cache this build then shares).
build="${VELMORIN_SETUP_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$root/build-release"
  werror=OFF
  [ "${VELMORIN_WERROR:-}" = 1 ] && werror=ON
  step "Build (Release) in $build"
  log="$build/setup-build.log"
  mkdir -p "$build"
  if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORIN_TESTS=OFF \
       -DVELMORIN_WERROR="$werror" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "configuring the build failed; the whole log is in $log"
  fi
  # One progress line: the build's own output goes to the log.
  last=-1
  status=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$log"
    if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      pct=${BASH_REMATCH[1]}
      if [ -t 1 ]; then
        printf '\r  building: %3d%%' "$pct"
      elif ((pct / 25 > last / 25)); then
        printf '  building: %d%%\n' "$pct"
      fi
      last=$pct
    fi
  done < <(cmake --build "$build" -j "$(nproc)" 2>&1; echo "exit:$?")
  [ -t 1 ] && printf '\n'
  status=$(tail -n 1 "$log")
  if [ "$status" != "exit:0" ]; then
    grep -v '^exit:' "$log" | tail -n 40 >&2
    fail "the build failed; the whole log is in $log"
  fi
  echo "Built."
fi

if ((deb)); then
  step "Debian package"
  log="$build/setup-package.log"
  if ! (cd "$build" && cpack -G DEB --config CPackConfig.cmake) >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "making the package failed; the whole log is in $log"
  fi
  package=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log" | tail -n 1)
  [ -f "$package" ] || fail "no package in the log $log"
  echo "Package:  $package"
  echo
  echo "Install it (apt installs what it depends on, and replaces an older one):"
  echo "  sudo apt install $(printf '%q' "$package")"
  echo "Then, as each user who runs MCP clients (nothing runs as root for you):"
  echo "  velmorin-vault init"
  echo "Remove it with: sudo apt remove velmorin-vault (your configurations and secrets stay)."
  exit 0
fi

step "Install into $prefix"
bin="$prefix/bin/velmorin-vault"
# A server a client started before keeps running the binary it started
# with, deleted or not; after an upgrade the client must start it anew.
upgrade=0
[ -e "$bin" ] && upgrade=1
cmake --install "$build" --prefix "$prefix" >/dev/null
"$bin" --version >/dev/null || fail "the installed binary does not run: $bin"
echo "Binary:   $bin ($("$bin" --version))"
echo "Manual:   $prefix/share/man/man1/velmorin-vault.1"
echo "README:   $prefix/share/doc/velmorin-vault/README.md"
echo "Bash completion: $prefix/share/bash-completion/completions/velmorin-vault"
echo "zsh completion:  $prefix/share/zsh/site-functions/_velmorin-vault"
echo "fish completion: $prefix/share/fish/vendor_completions.d/velmorin-vault.fish"
case ":$PATH:" in
  *":$prefix/bin:"*) echo "PATH:     $prefix/bin is on your PATH." ;;
  *)
    echo "PATH:     $prefix/bin is not on your PATH. To run the owner commands by name, add"
    echo "          this line to ~/.profile (or your shell's start-up file) and log in again:"
    echo "            export PATH=\"$prefix/bin:\$PATH\""
    ;;
esac

# The same location the owner commands use when no --config is given.
if [ -n "${XDG_DATA_HOME:-}" ]; then
  config="$XDG_DATA_HOME/velmorin-vault/config.json"
else
  config="$HOME/.local/share/velmorin-vault/config.json"
fi

# The configuration, the client entry and the self-check are the binary's
# own first run, the same a package's user gets.
"$bin" init --config "$config" ||
  fail "the self-check failed; the entry above will not work as it is. For a full diagnosis run: $bin check --config $config"

step "Your vault"
"$bin" list --config "$config"
if ((upgrade)); then
  echo
  echo "Upgraded: restart your MCP client (or its velmorin-vault server) so it runs the new"
  echo "binary; a server it started before keeps running the old one."
fi
