#!/usr/bin/env bash
# The Debian package as a user gets it: `scripts/setup.sh --deb` makes it from
# this build (no second build) and prints the apt line; lintian checks it; it
# installs, `velmorin-vault init` in a fresh HOME passes its self-check in the
# environment an MCP client gives; and it removes cleanly. The package is
# removed again whatever fails. dpkg needs root: elsewhere this says so and is
# skipped.
set -euo pipefail
: "${VELMORIN_SOURCE_DIR:?}" "${VELMORIN_BINARY_DIR:?}"

fail() { echo "FAIL: $*" >&2; exit 1; }
if [ "$(id -u)" != 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
installed() { dpkg-query -W -f='${Status}' velmorin-vault 2>/dev/null | grep -q 'install ok installed'; }
# A package the machine's owner installed is not this test's to replace.
if installed; then
  echo "skipped: velmorin-vault is already installed on this machine"
  exit 77
fi

tmp=$(mktemp -d /tmp/velmorin-deb.XXXXXX)
cleanup() {
  installed && dpkg -r velmorin-vault >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

# 1. The installer's --deb path over this build.
VELMORIN_SKIP_PACKAGES=1 VELMORIN_SETUP_BUILD_DIR="$VELMORIN_BINARY_DIR" \
  bash "$VELMORIN_SOURCE_DIR/scripts/setup.sh" --deb >"$tmp/setup.out" 2>&1 ||
  { cat "$tmp/setup.out" >&2; fail "setup.sh --deb failed"; }
line=$(grep -E '^  sudo apt install ' "$tmp/setup.out") || { cat "$tmp/setup.out" >&2; fail "no apt line"; }
deb=$(eval "printf '%s' ${line#  sudo apt install }")
[ -f "$deb" ] || fail "the apt line names no file: $line"
grep -qx '  velmorin-vault init' "$tmp/setup.out" || fail "the output does not say to run init"

# 2. Its name, version and fields.
version=$(sed -n 's/^project(velmorin_vault VERSION \([0-9.]*\).*/\1/p' "$VELMORIN_SOURCE_DIR/CMakeLists.txt")
commits=$(git -C "$VELMORIN_SOURCE_DIR" rev-list --count HEAD)
commit=$(git -C "$VELMORIN_SOURCE_DIR" describe --always --abbrev=12 --exclude='*')
expected="$version+git$commits.$commit"
[ "$(basename "$deb")" = "velmorin-vault_${expected}_amd64.deb" ] || fail "package file $(basename "$deb")"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Version)" = "$expected" ] || fail "Version $(field Version)"
[ "$(field Recommends)" = "libcurl4, libdbus-1-3, libqrencode4" ] || fail "Recommends $(field Recommends)"
field Depends | grep -q 'libc6 (>= ' || fail "Depends not computed from the binary: $(field Depends)"
# A newer commit's package sorts after this one, so apt upgrades to it.
dpkg --compare-versions "$expected" lt "$version+git$((commits + 1)).000000000000" || fail "version does not rise"

dpkg-deb -c "$deb" | awk '{print $6}' | sort >"$tmp/files"
for f in ./usr/bin/velmorin-vault ./usr/share/man/man1/velmorin-vault.1.gz \
  ./usr/share/doc/velmorin-vault/README.md ./usr/share/doc/velmorin-vault/copyright \
  ./usr/share/doc/velmorin-vault/changelog.gz \
  ./usr/share/bash-completion/completions/velmorin-vault \
  ./usr/share/zsh/vendor-completions/_velmorin-vault \
  ./usr/share/fish/vendor_completions.d/velmorin-vault.fish; do
  grep -qx -- "$f" "$tmp/files" || { cat "$tmp/files" >&2; fail "the package lacks $f"; }
done

# 3. lintian finds no error and no warning.
lintian --fail-on error,warning "$deb" >"$tmp/lintian.out" 2>&1 ||
  { cat "$tmp/lintian.out" >&2; fail "lintian"; }

# 4. Installed, it runs from /usr/bin; init in a fresh HOME passes its
# self-check in an MCP client's stripped environment.
dpkg -i "$deb" >/dev/null
[ "$(/usr/bin/velmorin-vault --version | cut -d' ' -f2)" = "$version" ] || fail "--version"
home="$tmp/home"
mkdir -m 700 "$home"
bus=${DBUS_SESSION_BUS_ADDRESS:-unix:path=$tmp/no-bus}
[ "${VELMORIN_SKIP_SECRET_SERVICE:-}" = 1 ] && bus="unix:path=$tmp/no-bus"
env -i HOME="$home" PATH=/usr/bin:/bin USER=root LOGNAME=root DBUS_SESSION_BUS_ADDRESS="$bus" \
  velmorin-vault init >"$tmp/init.out" 2>&1 || { cat "$tmp/init.out" >&2; fail "init failed"; }
grep -qx 'ok: velmorin-vault check passes in the client'"'"'s environment' "$tmp/init.out" ||
  { cat "$tmp/init.out" >&2; fail "init did not run check"; }
grep -qF '"command": "/usr/bin/velmorin-vault"' "$tmp/init.out" || fail "entry does not name /usr/bin"
grep -qF '/usr/share/doc/velmorin-vault/README.md' "$tmp/init.out" || fail "entry text does not name the README"
config="$home/.local/share/velmorin-vault/config.json"
[ "$(stat -c %a "$config")" = 600 ] || fail "config mode"
[ "$(stat -c %a "$home/.local/share/velmorin-vault/state")" = 700 ] || fail "state mode"

# 5. Removed, nothing of it is left.
dpkg -r velmorin-vault >/dev/null
installed && fail "still installed after removal"
while read -r f; do
  [ -f "${f#.}" ] && fail "left after removal: ${f#.}"
done <"$tmp/files"
echo ok
