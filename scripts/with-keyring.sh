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
# The daemon's own chatter (it stays attached to the stderr it was started
# with) goes to a log that is shown only when the keyring cannot be started.
# No exec: the trap above must still remove the temporary folder.
status=0
dbus-run-session -- bash -c '
  log=$1; shift
  if ! printf "%s" "velmorin-test-keyring" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>>"$log" ||
    # The daemon may not own the bus name yet; --start waits until it does.
    ! gnome-keyring-daemon --start --components=secrets >/dev/null 2>>"$log"; then
    echo "with-keyring.sh: gnome-keyring could not be started:" >&2
    cat "$log" >&2
    exit 1
  fi
  exec "$@"
' with-keyring "$tmp/keyring.log" "$@" 2> >(grep -v "Failed to set fd limit" >&2) || status=$?
exit "$status"
