#!/usr/bin/env bash
# The bash, zsh and fish completions as installed by `cmake --install` into a
# ~/.local-style prefix: where each shell looks, completing commands, each
# command's options, and labels read from the vault with `list --json`. bash
# runs the completion function itself; zsh runs its own completion system
# (compinit) at a pseudo-terminal; fish its own `complete --do-complete`.
set -euo pipefail
: "${VELMORIN_BINARY_DIR:?}"

tmp=$(mktemp -d /tmp/velmorin-completion.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$tmp/home/.local"
cmake --install "$VELMORIN_BINARY_DIR" --prefix "$prefix" >/dev/null
script="$prefix/share/bash-completion/completions/velmorin-vault"
[ -f "$script" ] || fail "not installed at $script"
export PATH="$prefix/bin:$PATH"

# A vault whose journal holds two labels (one of them twice).
mkdir -m 700 "$tmp/state" "$tmp/keys"
config="$tmp/config.json"
printf '{"state_dir":"%s","store":{"backend":"private_file","directory":"%s"},"label_prefix":"agent_","mode":"local_only"}' \
  "$tmp/state" "$tmp/keys" >"$config"
chmod 600 "$config"
record() {  # label version operation_id
  local digest
  digest=$(printf %s "$3" | sha256sum | cut -d' ' -f1)
  printf '{"input":{"label":"%s","n":16,"operation_id":"%s"},"version":%s,"receipt":null,"error":"remote_timeout","created_at":null}' \
    "$1" "$3" "$2" >"$tmp/state/op-$digest.json"
  chmod 600 "$tmp/state/op-$digest.json"
}
record agent_alpha 1 op-1
record agent_alpha 2 op-2
record agent_beta 1 op-3

# shellcheck source=/dev/null
source "$script"
[ "$(complete -p velmorin-vault)" = "complete -F _velmorin_vault velmorin-vault" ] ||
  fail "not registered"

complete_line() {  # the words of a command line; the last one is being typed
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _velmorin_vault
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {  # expected, then the words
  local expected=$1 got
  shift
  got=$(complete_line "$@")
  [ "$got" = "$expected" ] || fail "for '$*': expected '$expected', got '$got'"
}

expect "--config --help add approve check delete generate init list prune public-key recipes relocate reveal totp totp-qr uses" velmorin-vault ""
expect "totp totp-qr" velmorin-vault to
expect "agent_alpha agent_beta" velmorin-vault reveal --config "$config" ""
expect "agent_beta" velmorin-vault totp --config "$config" agent_b
expect "agent_alpha agent_beta" velmorin-vault delete --version 2 --config "$config" ag
expect "--age --base32 --base64 --config --hex --openssh --version --wireguard" velmorin-vault reveal agent_alpha ""
expect "--config --online" velmorin-vault check -
expect "--config --json" velmorin-vault list --
expect "--account --config --issuer --light-terminal --version" velmorin-vault totp-qr x --
expect "--config" velmorin-vault prune ""
expect "--config --from" velmorin-vault relocate ""
expect "relocate" velmorin-vault rel
expect "agent_alpha agent_beta" velmorin-vault public-key --type ed25519 --config "$config" ""
expect "--config --format --type --version" velmorin-vault public-key agent_alpha --
expect "ed25519 x25519" velmorin-vault public-key agent_alpha --type ""
expect "wireguard" velmorin-vault public-key agent_alpha --type x25519 --format w
# add takes a label (an existing one gets its next version) and an encoding.
expect "agent_alpha agent_beta" velmorin-vault add --config "$config" ""
expect "--base32 --base64 --config --hex" velmorin-vault add agent_new -
# generate takes a label and --bytes, whose number is the owner's to type.
expect "agent_alpha agent_beta" velmorin-vault generate --bytes 32 --config "$config" ""
expect "--bytes --config" velmorin-vault generate agent_new -
expect "" velmorin-vault generate agent_new --bytes ""
# --from takes a directory: the directories beside the vault, never a label.
expect "$tmp/keys" velmorin-vault relocate --from "$tmp/k"
expect "" velmorin-vault totp agent_alpha --version ""
# approve takes a recipe id, its lease counts and no label; uses takes a label.
expect "--config --days --uses" velmorin-vault approve set-password -
expect "" velmorin-vault approve set-password --uses ""
expect "agent_alpha agent_beta" velmorin-vault uses --config "$config" ""
expect "--config" velmorin-vault recipes -
# No vault to read: no labels, and nothing printed.
expect "" velmorin-vault reveal --config "$tmp/none.json" ""

# The same command lines in the other two shells, each typed with the word
# being completed last (an empty last word: a space typed before Tab).
cases=(
  "--config --help add approve check delete generate init list prune public-key recipes relocate reveal totp totp-qr uses|velmorin-vault "
  "totp totp-qr|velmorin-vault to"
  "agent_alpha agent_beta|velmorin-vault reveal --config $config "
  "agent_beta|velmorin-vault totp --config $config agent_b"
  "agent_alpha agent_beta|velmorin-vault delete --version 2 --config $config ag"
  "--age --base32 --base64 --config --hex --openssh --version --wireguard|velmorin-vault reveal agent_alpha -"
  "--config --online|velmorin-vault check -"
  "--config --json|velmorin-vault list --"
  "--account --config --issuer --light-terminal --version|velmorin-vault totp-qr x --"
  "--config --from|velmorin-vault relocate -"
  "--config --format --type --version|velmorin-vault public-key agent_alpha --"
  "ed25519 x25519|velmorin-vault public-key agent_alpha --type "
  "wireguard|velmorin-vault public-key agent_alpha --type x25519 --format w"
  "agent_alpha agent_beta|velmorin-vault add --config $config "
  "--base32 --base64 --config --hex|velmorin-vault add agent_new -"
  "|velmorin-vault totp agent_alpha --version "
  "--bytes --config|velmorin-vault generate agent_new -"
  "|velmorin-vault generate agent_new --bytes "
  "--config --days --uses|velmorin-vault approve set-password -"
  "|velmorin-vault approve set-password --uses "
  "agent_alpha agent_beta|velmorin-vault uses --config $config "
  "--config|velmorin-vault recipes -"
  "|velmorin-vault reveal --config $tmp/none.json "
)
lines=()
for c in "${cases[@]}"; do lines+=("${c#*|}"); done

# zsh: the installed function on the fpath the README gives for ~/.local.
zfunc="$prefix/share/zsh/site-functions/_velmorin-vault"
[ -f "$zfunc" ] || fail "not installed at $zfunc"
mapfile -t got < <(HOME="$tmp/home" python3 "$(dirname "$0")/zsh_complete.py" \
  "$prefix/share/zsh/site-functions" "${lines[@]}")
for i in "${!cases[@]}"; do
  [ "${got[i]-}" = "${cases[i]%%|*}" ] ||
    fail "zsh, for '${lines[i]}': expected '${cases[i]%%|*}', got '${got[i]-}'"
done

# fish: found under the data directory of a ~/.local prefix.
ffile="$prefix/share/fish/vendor_completions.d/velmorin-vault.fish"
[ -f "$ffile" ] || fail "not installed at $ffile"
for i in "${!cases[@]}"; do
  got=$(HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
    fish -c 'complete --do-complete $argv[1]' "${lines[i]}" | cut -f1 | sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "${cases[i]%%|*}" ] ||
    fail "fish, for '${lines[i]}': expected '${cases[i]%%|*}', got '$got'"
done
echo ok
