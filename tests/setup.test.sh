#!/usr/bin/env bash
# The set-up command in a temporary HOME: it installs the binary and the man
# page, writes a private default configuration that the owner commands find
# without --config, never touches an existing configuration, and the installed
# binary lists the empty vault.
set -euo pipefail
: "${VELMORIN_BINARY_DIR:?}" "${VELMORIN_SOURCE_DIR:?}"

tmp=$(mktemp -d /tmp/velmorin-setup.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
mkdir -p "$HOME"
unset XDG_DATA_HOME
export VELMORIN_SKIP_PACKAGES=1 VELMORIN_SETUP_BUILD_DIR="$VELMORIN_BINARY_DIR"

fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }

out=$(bash "$VELMORIN_SOURCE_DIR/scripts/setup.sh" 2>&1) || fail "setup failed: $out"
data="$HOME/.local/share/velmorin-vault"
config="$data/config.json"
bin="$HOME/.local/bin/velmorin-vault"

[ -x "$bin" ] || fail "no installed binary"
[ -f "$HOME/.local/share/man/man1/velmorin-vault.1" ] || fail "no man page"
[ "$(mode "$config")" = 600 ] || fail "config mode $(mode "$config")"
for d in "$data" "$data/state"; do
  [ "$(mode "$d")" = 700 ] || fail "$d mode $(mode "$d")"
done
# The store is the Secret Service when one answers on the session bus,
# otherwise private files beside the state directory.
if grep -q '"private_file"' "$config"; then
  [ "$(mode "$data/secrets")" = 700 ] || fail "secrets mode"
fi
grep -q '"label_prefix": "agent-"' "$config" || fail "no agent- prefix"
grep -q '"mode": "local_only"' "$config" || fail "not local_only"
grep -q '"mcpServers"' <<<"$out" || fail "no MCP client snippet"
grep -q '"--config"' <<<"$out" || fail "snippet without --config"
expected='No secrets yet. Labels must start with "agent-".'
grep -qxF "$expected" <<<"$out" || fail "setup did not end with the empty listing"

# The owner commands find the configuration at the default location.
listed=$("$bin" list) || fail "list failed"
[ "$listed" = "$expected" ] || fail "list printed: $listed"

# A second run keeps the configuration exactly as it is, also when the owner
# changed it, and loosens nothing.
printf '{"state_dir":"%s","store":{"backend":"private_file","directory":"%s"},"label_prefix":"mine-","mode":"local_only"}' \
  "$data/state" "$data/secrets" >"$config"
chmod 600 "$config"
mkdir -p "$data/secrets" && chmod 700 "$data/secrets"
before=$(sha256sum "$config")
chmod 700 "$data"
out=$(bash "$VELMORIN_SOURCE_DIR/scripts/setup.sh" 2>&1) || fail "second setup failed: $out"
[ "$(sha256sum "$config")" = "$before" ] || fail "configuration was rewritten"
[ "$(mode "$config")" = 600 ] || fail "config mode changed"
grep -q 'Keeping the existing configuration' <<<"$out" || fail "no keep message"
[ "$("$bin" list)" = 'No secrets yet. Labels must start with "mine-".' ] || fail "list after rerun"
