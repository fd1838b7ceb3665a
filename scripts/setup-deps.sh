#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone; the package lists are
# refreshed once, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libssl-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libcurl4-openssl-dev libdbus-1-dev libqrencode-dev
  dbus dbus-x11 gnome-keyring libsecret-tools
  zbar-tools openssl python3
  strace clang-16 libclang-rt-16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js (with npm) runs the MCP interop tests and the test sealing service; the
# machine image may ship its own build, so only add Debian's when none is there.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
