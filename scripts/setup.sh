#!/usr/bin/env bash
# Sets velmorin-vault up for the current user: installs the packages it needs,
# builds a release binary, installs it (default prefix ~/.local, so the binary
# lands in ~/.local/bin) and, when there is none yet, writes the default
# configuration where the owner commands look for it. An existing
# configuration or directory is never overwritten or loosened.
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

if [ "${VELMORIN_SKIP_PACKAGES:-}" != 1 ]; then
  bash "$root/scripts/setup-deps.sh"
fi

# VELMORIN_SETUP_BUILD_DIR installs from a build that already exists (the
# tests use their own) instead of making a release build.
build="${VELMORIN_SETUP_BUILD_DIR:-}"
if [ -z "$build" ]; then
  build="$root/build-release"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORIN_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null
fi
cmake --install "$build" --prefix "$prefix" >/dev/null
bin="$prefix/bin/velmorin-vault"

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

# JSON string of a path (paths are the one free-form value we write).
json_string() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  printf '"%s"' "$s"
}

secret_service_answers() {
  command -v dbus-send >/dev/null 2>&1 || return 1
  timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

if [ -e "$config" ] || [ -L "$config" ]; then
  echo "Keeping the existing configuration: $config"
else
  make_private_dir "$data"
  make_private_dir "$data/state"
  if secret_service_answers; then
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
  "mode": "local_only"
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

cat <<SNIPPET

Installed $bin
Add this to your MCP client's configuration:

{
  "mcpServers": {
    "velmorin-vault": {
      "command": $(json_string "$bin"),
      "args": ["--config", $(json_string "$config")]
    }
  }
}

SNIPPET
"$bin" list --config "$config"
