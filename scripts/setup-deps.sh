#!/usr/bin/env bash
# Installs the Debian packages velmorin-vault needs.
#
#   bash scripts/setup-deps.sh           what the build and the program need
#   bash scripts/setup-deps.sh --tests   that, plus the test and benchmark tools
#
# Idempotent: packages already present are left alone; the package lists are
# refreshed once, only when something is missing.
set -euo pipefail

# The build, and the libraries the program opens at run time (libcurl,
# libdbus and libqrencode come with their -dev packages).
packages=(
  build-essential cmake pkg-config
  libssl-dev nlohmann-json3-dev
  libcurl4-openssl-dev libdbus-1-dev libqrencode-dev
  dbus
)
with_node=0
case "${1:-}" in
  "") ;;
  --tests)
    # Tests: the real keyring and its tools, the independent decoders and
    # implementations the tests compare with (a second, strict JSON parser
    # for the fuzz harnesses among them), the sanitizer and fuzzing
    # compiler, the build accelerators, Node.js for the MCP clients, the
    # other shells whose completion is tested, and the Debian package's
    # checker.
    packages+=(
      git ninja-build ccache libgtest-dev libgmock-dev
      dbus-x11 gnome-keyring libsecret-tools
      zbar-tools oathtool openssl python3 strace
      openssh-client wireguard-tools age
      clang-16 libclang-rt-16-dev libsimdjson-dev
      zsh fish lintian
    )
    with_node=1
    ;;
  *) echo "usage: setup-deps.sh [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The machine image may ship its own Node.js build; add Debian's only when
# none is there.
if ((with_node)); then
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "Installing packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "All needed packages are installed."
fi
