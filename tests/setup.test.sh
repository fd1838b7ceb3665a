#!/usr/bin/env bash
# The installer as a new user runs it, in temporary HOMEs: its own Release
# build path, the install, the default configuration, its self-check, and the
# client entry it prints, run unchanged through the official MCP SDK client
# with the SDK's stripped environment, for both stores:
# - the Secret Service on a session bus that is not the per-user socket (the
#   private keyring session these tests run in), so the entry must carry the
#   bus address, with the warning that it lasts only as long as that bus;
# - the same Secret Service also at the per-user socket, which the installer
#   then prefers: no address in the entry;
# - private files where no Secret Service answers.
# - a locked keyring, which fails the install with check's fix.
# Then: a second run keeps the configuration and says to restart the client,
# and a relative --prefix ends up absolute in the entry.
set -euo pipefail
: "${VELMORIN_SOURCE_DIR:?}"
here=$(cd "$(dirname "$0")" && pwd)

tmp=$(mktemp -d /tmp/velmorin-setup.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
unset XDG_DATA_HOME

fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }

# setup <home> [args...]: runs the installer with that HOME, output in $home.out.
setup() {
  local home=$1; shift
  mkdir -p "$home"
  if ! HOME="$home" bash "$VELMORIN_SOURCE_DIR/scripts/setup.sh" "$@" >"$home.out" 2>&1; then
    cat "$home.out" >&2
    fail "setup failed (HOME=$home)"
  fi
}
has() { grep -qF -- "$2" "$1.out" || { cat "$1.out" >&2; fail "installer output lacks: $2"; }; }

if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

# 1. The Secret Service, reached through a bus address the entry must carry.
if [ "${VELMORIN_SKIP_SECRET_SERVICE:-}" != 1 ]; then
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || fail "no session bus: run inside scripts/with-keyring.sh"
  home="$tmp/keyring"
  setup "$home"
  has "$home" "Store:    linux_secret_service (a Secret Service answers on your session bus)."
  has "$home" '"DBUS_SESSION_BUS_ADDRESS"'
  has "$home" "ok: handshake and list_secrets through the installed binary"
  has "$home" "ok: the Secret Service answers on the bus the entry reaches"
  has "$home" "This address is only valid while that bus runs. Once it has ended, another"
  has "$home" "user can listen at its path; the vault refuses a bus or a Secret Service of"
  grep -q '"linux_secret_service"' "$home/.local/share/velmorin-vault/config.json" || fail "not the Secret Service"
  (cd "$here" && node setup-entry.mjs "$home.out" agent-setup-keyring) || fail "entry with the Secret Service"
fi

# 1b. The same Secret Service also answers at the per-user socket: the entry
# then carries no address, however the shell reaches its bus. A private mount
# namespace gives the test a /run/user of its own holding the keyring
# session's socket.
unshare_flags=-m
[ "$(id -u)" = 0 ] || unshare_flags=-rm
if [ "${VELMORIN_SKIP_SECRET_SERVICE:-}" = 1 ]; then
  :
elif ! unshare "$unshare_flags" true 2>/dev/null; then
  echo "skipped the per-user socket case: mount namespaces are not available here"
else
  home="$tmp/user-bus"
  mkdir -p "$home"
  socket=${DBUS_SESSION_BUS_ADDRESS#unix:path=}
  socket=${socket%%,*}
  # shellcheck disable=SC2016
  if ! unshare "$unshare_flags" bash -c '
      set -e
      mount -t tmpfs -o mode=0755 velmorin-test /run/user
      mkdir -m 0700 "/run/user/$(id -u)"
      : >"/run/user/$(id -u)/bus"
      mount --bind "$1" "/run/user/$(id -u)/bus"
      HOME="$2" bash "$VELMORIN_SOURCE_DIR/scripts/setup.sh"
    ' user-bus "$socket" "$home" >"$home.out" 2>&1; then
    cat "$home.out" >&2
    fail "setup failed (HOME=$home)"
  fi
  has "$home" "Store:    linux_secret_service (a Secret Service answers on your session bus)."
  has "$home" "ok: the Secret Service answers on the bus the entry reaches (unix:path=/run/user/"
  grep -q '"env"' "$home.out" && { cat "$home.out" >&2; fail "an entry with env though the per-user socket serves"; }
fi

# 1c. A locked keyring: the self-check runs `check` as the client would, so
# the install fails with check's fix instead of the first secret failing
# later. A keyring session of its own, so no other test sees it locked.
if [ "${VELMORIN_SKIP_SECRET_SERVICE:-}" != 1 ]; then
  home="$tmp/locked"
  mkdir -p "$home"
  # shellcheck disable=SC2016
  if bash "$VELMORIN_SOURCE_DIR/scripts/with-keyring.sh" bash -c '
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null
      HOME="$1" XDG_DATA_HOME= bash "$2/scripts/setup.sh"
    ' locked "$home" "$VELMORIN_SOURCE_DIR" >"$home.out" 2>&1; then
    cat "$home.out" >&2
    fail "setup passed with a locked keyring"
  fi
  has "$home" "FAILED: \`velmorin-vault check\` in the client's environment found:"
  has "$home" "failed  Secret Service from this environment: the default collection is locked"
  has "$home" "fix: unlock your keyring"
  has "$home" "setup: the self-check failed"
fi

# 2. Private files: no Secret Service answers on the bus (none is there).
home="$tmp/files"
DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" setup "$home"
data="$home/.local/share/velmorin-vault"
config="$data/config.json"
bin="$home/.local/bin/velmorin-vault"
has "$home" "Store:    private_file"
has "$home" "ok: handshake and list_secrets through the installed binary"
has "$home" "==> Build (Release)"
has "$home" "building: 100%"
has "$home" "$home/.local/bin is not on your PATH"
grep -q '"env"' "$home.out" && fail "an entry with env where none is needed"
grep -q 'Upgraded: restart your MCP client' "$home.out" && fail "a first install called an upgrade"
# Warnings are errors in the installer's build only when VELMORIN_WERROR=1
# asks for that (the test command does, to share its compiler cache).
commands="$VELMORIN_SOURCE_DIR/build-release/compile_commands.json"
grep -q '"command"' "$commands" || fail "no compile commands in $commands"
if [ "${VELMORIN_WERROR:-}" = 1 ]; then
  if grep '"command"' "$commands" | grep -Ev -- ' -Werror( |")'; then
    fail "files built without -Werror though VELMORIN_WERROR=1"
  fi
elif grep -E -- ' -Werror( |")' "$commands"; then
  fail "the installer's build makes warnings errors"
fi
[ -x "$bin" ] || fail "no installed binary"
# The project's version, and the commit the installer built from a checkout.
expected="velmorin-vault $(sed -n 's/^project(velmorin_vault VERSION \([0-9.]*\).*/\1/p' "$VELMORIN_SOURCE_DIR/CMakeLists.txt")"
if [ -e "$VELMORIN_SOURCE_DIR/.git" ] && command -v git >/dev/null; then
  expected="$expected (commit $(git -C "$VELMORIN_SOURCE_DIR" describe --always --dirty))"
fi
[ "$("$bin" --version)" = "$expected" ] ||
  fail "--version of the installed binary: $("$bin" --version), not $expected"
[ -f "$home/.local/share/man/man1/velmorin-vault.1" ] || fail "no man page"
grep -q "velmorin-vault $("$bin" --version | cut -d' ' -f2)" "$home/.local/share/man/man1/velmorin-vault.1" ||
  fail "the man page does not carry the version"
[ -f "$home/.local/share/bash-completion/completions/velmorin-vault" ] || fail "no bash completion"
cmp -s "$home/.local/share/doc/velmorin-vault/README.md" "$VELMORIN_SOURCE_DIR/README.md" || fail "no README"
[ "$(mode "$config")" = 600 ] || fail "config mode $(mode "$config")"
for d in "$data" "$data/state" "$data/secrets"; do
  [ "$(mode "$d")" = 700 ] || fail "$d mode $(mode "$d")"
done
grep -q '"label_prefix": "agent-"' "$config" || fail "no agent- prefix"
grep -q '"mode": "local_only"' "$config" || fail "not local_only"
grep -q '"tools": \["get_public_key"\]' "$config" || fail "get_public_key not turned on"
expected='No secrets yet. Labels must start with "agent-".'
[ "$(tail -n 1 "$home.out")" = "$expected" ] || fail "setup did not end with the empty listing"
(cd "$here" && HOME="$home" node setup-entry.mjs "$home.out" agent-setup-files) || fail "entry with private files"
[ "$(find "$data/secrets" -type f | wc -l)" = 1 ] || fail "the secret file is not in the private directory"

# The owner commands find the configuration at the default location.
HOME="$home" "$bin" list | grep -q '^agent-setup-files ' || fail "list does not show the new secret"

# 3. A second run keeps the configuration exactly as it is, also when the
# owner changed it, and loosens nothing; PATH is reported as it is.
printf '{"state_dir":"%s","store":{"backend":"private_file","directory":"%s"},"label_prefix":"mine-","mode":"local_only"}' \
  "$data/state" "$data/secrets" >"$config"
chmod 600 "$config"
before=$(sha256sum "$config")
PATH="$home/.local/bin:$PATH" setup "$home"
[ "$(sha256sum "$config")" = "$before" ] || fail "configuration was rewritten"
[ "$(mode "$config")" = 600 ] || fail "config mode changed"
has "$home" "Keeping the existing configuration"
has "$home" "$home/.local/bin is on your PATH."
# The binary was there before: a running server keeps the old one.
has "$home" "Upgraded: restart your MCP client (or its velmorin-vault server) so it runs the new"
HOME="$home" "$bin" list >/dev/null || fail "list after the rerun"

# 4. A relative --prefix is made absolute before it goes into the entry.
home="$tmp/relative"
mkdir -p "$home/work"
(cd "$home/work" && DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus" setup "$home" --prefix inst)
has "$home" "\"command\": \"$home/work/inst/bin/velmorin-vault\""
echo "setup tests passed"
