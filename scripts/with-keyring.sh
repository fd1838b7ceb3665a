#!/usr/bin/env bash
# Runs a command inside a throwaway D-Bus session bus with a real gnome-keyring
# Secret Service (secrets component only), unlocked with a throwaway password,
# under a temporary HOME. The session and the daemon end with the command.
set -euo pipefail
if [ $# -eq 0 ]; then
  echo "usage: with-keyring.sh COMMAND [ARGS...]" >&2
  exit 2
fi
tmp=$(mktemp -d /tmp/velmorin-keyring.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/runtime"
chmod 700 "$tmp" "$tmp/home" "$tmp/data" "$tmp/runtime"
export VELMORIN_REAL_HOME="${HOME:-}"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/runtime"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY
exec dbus-run-session -- bash -c '
  set -e
  printf "%s" "velmorin-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  # The daemon may not own the bus name yet; --start waits until it does.
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec "$@"
' with-keyring "$@" 2> >(grep -v "Failed to set fd limit" >&2)
