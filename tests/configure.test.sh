#!/usr/bin/env bash
# The configure step, in throwaway build directories:
# - without pkg-config, or without the headers of one of the libraries the
#   program opens at run time (libcurl, libdbus, libqrencode), it stops with
#   the Debian package to install;
# - the installer's configuration keeps warnings warnings, VELMORIN_WERROR=ON
#   makes them errors in every file;
# - libdbus's include directories reach only the library whose sources
#   include its headers.
set -euo pipefail
: "${VELMORIN_SOURCE_DIR:?}"

tmp=$(mktemp -d /tmp/velmorin-configure.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# says <log> <text...>: the log holds every text. CMake wraps its messages,
# so runs of spaces and line breaks count as one space.
says() {
  local log=$1 said text; shift
  said=$(tr -s ' \n' '  ' <"$log")
  for text in "$@"; do
    [[ $said == *"$text"* ]] || { cat "$log" >&2; fail "$(basename "$log" .log): the output lacks: $text"; }
  done
}
# configure <name> [cmake options...]: configures $tmp/<name>, output in
# $tmp/<name>.log; the status is the configure's.
configure() {
  local name=$1; shift
  cmake -S "$VELMORIN_SOURCE_DIR" -B "$tmp/$name" -DVELMORIN_TESTS=OFF "$@" >"$tmp/$name.log" 2>&1
}

# 1. One library's headers missing at a time: pkg-config sees only the other
# two modules.
modules=(libcurl dbus-1 libqrencode)
declare -A package=([libcurl]=libcurl4-openssl-dev [dbus-1]=libdbus-1-dev [libqrencode]=libqrencode-dev)
for module in "${modules[@]}"; do
  pc="$tmp/pc-without-$module"
  mkdir "$pc"
  for other in "${modules[@]}"; do
    [ "$other" = "$module" ] && continue
    dir=$(pkg-config --variable=pcfiledir "$other") || fail "pkg-config does not find $other here"
    ln -s "$dir/$other.pc" "$pc/"
  done
  if PKG_CONFIG_LIBDIR="$pc" PKG_CONFIG_PATH="" configure "without-$module"; then
    fail "the configure succeeded without $module"
  fi
  says "$tmp/without-$module.log" \
    "The headers of $module were not found (pkg-config module $module)." \
    "Install the Debian package ${package[$module]}: sudo apt-get install ${package[$module]}" \
    "bash scripts/setup-deps.sh"
done

# 2. No pkg-config at all.
if configure without-pkg-config -DPKG_CONFIG_EXECUTABLE="$tmp/no-such-pkg-config"; then
  fail "the configure succeeded without pkg-config"
fi
says "$tmp/without-pkg-config.log" \
  "pkg-config was not found" "sudo apt-get install pkg-config" "bash scripts/setup-deps.sh"

# compile_flags <build>: one line per compiled file, "<file relative to the
# source> <flags...>".
compile_flags() {
  python3 - "$1/compile_commands.json" "$VELMORIN_SOURCE_DIR" <<'PY'
import json, os, shlex, sys
for entry in json.load(open(sys.argv[1])):
    print(os.path.relpath(entry["file"], sys.argv[2]), *shlex.split(entry["command"])[1:])
PY
}

# 3. The installer's configuration, then the same build with the option on.
configure installer -DCMAKE_BUILD_TYPE=Release || { cat "$tmp/installer.log" >&2; fail "the installer's configure failed"; }
compile_flags "$tmp/installer" >"$tmp/off.txt"
[ -s "$tmp/off.txt" ] || fail "no compile commands"
if grep -E -- ' -Werror( |$)' "$tmp/off.txt"; then
  fail "the installer's configuration makes warnings errors"
fi
configure installer -DVELMORIN_WERROR=ON || { cat "$tmp/installer.log" >&2; fail "the configure with VELMORIN_WERROR=ON failed"; }
compile_flags "$tmp/installer" >"$tmp/on.txt"
if grep -Ev -- ' -Werror( |$)' "$tmp/on.txt"; then
  fail "files compiled without -Werror under VELMORIN_WERROR=ON"
fi

# 4. libdbus's include directories: on the files of the library that
# includes its headers (random-bytes/src), on no other.
read -ra dbus_flags < <(pkg-config --cflags-only-I dbus-1)
[ ${#dbus_flags[@]} -gt 0 ] || fail "pkg-config names no include directory for dbus-1"
for flag in "${dbus_flags[@]}"; do
  dir=${flag#-I}
  while read -r file flags; do
    case "$file" in
      random-bytes/src/*) [[ " $flags " == *" -isystem $dir "* ]] || fail "$file lacks $dir" ;;
      *) [[ " $flags " != *" $dir "* ]] || fail "$file gets libdbus's $dir" ;;
    esac
  done <"$tmp/on.txt"
done
echo "configure tests passed"
