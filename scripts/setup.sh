#!/usr/bin/env bash
# Sets velmorin-vault up for the current user: installs the packages the build
# and the program need, makes a release build, installs it (default prefix
# ~/.local, so the binary lands in ~/.local/bin), writes the default
# configuration when there is none, prints the MCP client entry and then
# checks that entry: it starts the installed binary exactly as an MCP client
# would, with the client's stripped environment, and lists the vault through
# MCP. An existing configuration or directory is never overwritten or loosened.
#
#   bash scripts/setup.sh [--prefix DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

prefix="${HOME:?HOME must be set}/.local"
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=${2:?--prefix needs a directory}; shift 2 ;;
    *) echo "usage: setup.sh [--prefix DIR]" >&2; exit 2 ;;
  esac
done
# The prefix ends up in the client entry, which a client resolves from its
# own working directory: it must be absolute.
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

step() { printf '\n==> %s\n' "$*"; }
fail() { printf 'setup: %s\n' "$*" >&2; exit 1; }

# JSON string of a path (paths are the one free-form value we write).
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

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

step "Install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
bin="$prefix/bin/velmorin-vault"
"$bin" --version >/dev/null || fail "the installed binary does not run: $bin"
echo "Binary:   $bin ($("$bin" --version))"
echo "Manual:   $prefix/share/man/man1/velmorin-vault.1"
echo "README:   $prefix/share/doc/velmorin-vault/README.md"
echo "Bash completion: $prefix/share/bash-completion/completions/velmorin-vault"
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
  data="$XDG_DATA_HOME/velmorin-vault"
else
  data="$HOME/.local/share/velmorin-vault"
fi
config="$data/config.json"

# New directories only: an existing one keeps its owner's choices.
make_private_dir() {
  [ -e "$1" ] || (umask 077 && mkdir -p "$1")
}

# The vault finds the session bus through DBUS_SESSION_BUS_ADDRESS or, when
# a client's stripped environment leaves that out, at the per-user socket.
uid=$(id -u)
default_bus="unix:path=/run/user/$uid/bus"
is_default_bus() {
  case "$1" in
    "$default_bus" | "$default_bus,"*) return 0 ;;
    *) return 1 ;;
  esac
}
secret_service_answers() {
  command -v dbus-send >/dev/null 2>&1 || return 1
  timeout 5 dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
# The per-user socket when a Secret Service answers there: the vault finds it
# without any address in the entry, and it lasts as long as the user's login.
# Otherwise the session bus of this shell, whose address the entry must carry.
if [ -S "/run/user/$uid/bus" ] && [ -O "/run/user/$uid/bus" ] && secret_service_answers "$default_bus"; then
  bus=$default_bus
else
  bus="${DBUS_SESSION_BUS_ADDRESS:-$default_bus}"
fi

step "Configuration"
if [ -e "$config" ] || [ -L "$config" ]; then
  echo "Keeping the existing configuration: $config"
else
  make_private_dir "$data"
  make_private_dir "$data/state"
  if secret_service_answers "$bus"; then
    store='{"backend":"linux_secret_service"}'
  else
    make_private_dir "$data/secrets"
    store="{\"backend\":\"private_file\",\"directory\":$(json_string "$data/secrets")}"
  fi
  tmp=$(umask 077 && mktemp "$data/.config.XXXXXX")
  cat >"$tmp" <<JSON
{
  "state_dir": $(json_string "$data/state"),
  "store": $store,
  "label_prefix": "agent-",
  "mode": "local_only",
  "tools": ["get_public_key"]
}
JSON
  chmod 600 "$tmp"
  # Never replace a configuration that appeared meanwhile.
  if ! ln "$tmp" "$config" 2>/dev/null; then
    echo "Keeping the existing configuration: $config"
  else
    echo "Wrote $config"
  fi
  rm -f "$tmp"
fi

# What the configuration in place uses, read back rather than remembered, so
# a kept configuration is described as it is.
env_json=""
env_pairs=()
if grep -q '"linux_secret_service"' "$config" 2>/dev/null; then
  if secret_service_answers "$bus"; then
    echo "Store:    linux_secret_service (a Secret Service answers on your session bus)."
  else
    echo "Store:    linux_secret_service, but no Secret Service answers on the session bus"
    echo "          ($bus) right now; start your keyring before the first secret is made."
  fi
  if ! is_default_bus "$bus"; then
    echo "          Your session bus is not at the per-user socket ($default_bus), and MCP"
    echo "          clients start servers without its address, so the entry passes it in \"env\"."
    echo "          The address changes when that bus restarts: run this installer again then."
    echo "          This address is only valid while that bus runs. Once it has ended, another"
    echo "          user can listen at its path; the vault refuses a bus or a Secret Service of"
    echo "          another user, so saves then fail with storage_failed until you run this"
    echo "          installer again with your new bus."
    env_json=$(printf ',\n      "env": { "DBUS_SESSION_BUS_ADDRESS": %s }' "$(json_string "$bus")")
    env_pairs=("DBUS_SESSION_BUS_ADDRESS=$bus")
  fi
elif grep -q '"private_file"' "$config" 2>/dev/null; then
  echo "Store:    private_file (one 0600 file per secret; no Secret Service answered on the session bus"
  echo "          when the configuration was written)."
else
  echo "Store:    as set in $config."
fi

step "MCP client entry"
cat <<SNIPPET
Add this to your MCP client's configuration (other clients' shapes are in
$prefix/share/doc/velmorin-vault/README.md):

{
  "mcpServers": {
    "velmorin-vault": {
      "command": $(json_string "$bin"),
      "args": ["--config", $(json_string "$config")]$env_json
    }
  }
}
SNIPPET

# The self-check: start the installed binary as the entry says, with only the
# variables the official MCP SDK passes (plus the entry's env), complete the
# handshake and call list_secrets. For the Secret Service the bus the binary
# will use is asked too, from that same environment.
step "Self-check (the entry above, started the way an MCP client starts it)"
client_env=()
for name in HOME LOGNAME PATH SHELL TERM USER; do
  [ -n "${!name:-}" ] && client_env+=("$name=${!name}")
done
client_env+=("${env_pairs[@]}")

self_check() {
  local err out
  err=$(mktemp)
  out=$(
    {
      printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"velmorin-vault-setup","version":"1"}}}'
      printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}'
      printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_secrets","arguments":{}}}'
      # Replies to calls still running when the input ends are dropped, so
      # the input stays open until the answer is in (or 10 seconds pass).
      for _ in $(seq 100); do
        [ -s "$err.done" ] && break
        sleep 0.1
      done
    } | env -i "${client_env[@]}" "$bin" --config "$config" 2>"$err" |
      while IFS= read -r line; do
        printf '%s\n' "$line"
        case "$line" in *'"id":2'*) echo done >"$err.done" ;; esac
      done
  ) || true
  if ! grep -q '"serverInfo"' <<<"$out"; then
    echo "FAILED: the server did not complete the MCP handshake."
    [ -s "$err" ] && echo "It said: $(cat "$err")"
    echo "Run it by hand to see why: $bin --config $config </dev/null"
    rm -f "$err" "$err.done"
    return 1
  fi
  if ! grep '"id":2' <<<"$out" | grep -q '"isError":false'; then
    echo "FAILED: list_secrets did not succeed. The server answered:"
    grep '"id":2' <<<"$out" || echo "(nothing)"
    [ -s "$err" ] && echo "It said: $(cat "$err")"
    rm -f "$err" "$err.done"
    return 1
  fi
  rm -f "$err" "$err.done"
  echo "ok: handshake and list_secrets through the installed binary"
  if grep -q '"linux_secret_service"' "$config"; then
    local entry_bus=$default_bus
    [ ${#env_pairs[@]} -gt 0 ] && entry_bus=$bus
    if env -i "${client_env[@]}" bash -c "$(declare -f secret_service_answers); secret_service_answers '$entry_bus'"; then
      echo "ok: the Secret Service answers on the bus the entry reaches ($entry_bus)"
    else
      echo "FAILED: no Secret Service answers on $entry_bus, the bus the entry reaches."
      echo "Start your keyring (for example gnome-keyring-daemon with the secrets component) in"
      echo "this session and run the installer again, or switch the configuration to the"
      echo "private_file store (see README.md)."
      return 1
    fi
  fi
}
self_check || fail "the self-check failed; the entry above will not work as it is. For a full diagnosis run: $bin check --config $config"

step "Your vault"
"$bin" list --config "$config"
