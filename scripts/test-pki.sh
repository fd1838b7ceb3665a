#!/usr/bin/env bash
# Makes the throwaway certificates of the loopback sealing service in <dir>:
#   ca.pem                      the test CA that test builds trust
#   server.pem, server.key      localhost / 127.0.0.1, signed by that CA
#   rogue-ca.pem, rogue-server.pem, rogue-server.key
#                               the same names under a CA nobody trusts
# Keys are made fresh on every machine and never leave the build directory.
# Idempotent: an existing complete set is kept. Safe against concurrent runs:
# the set is made in a private directory and moved into place in one rename.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <dir>" >&2; exit 2; }
dir=$1
files=(ca.pem server.pem server.key rogue-ca.pem rogue-server.pem rogue-server.key)

complete() {
  local f
  for f in "${files[@]}"; do [ -s "$1/$f" ] || return 1; done
}
complete "$dir" && exit 0

parent=$(dirname "$dir")
mkdir -p "$parent"
work=$(mktemp -d "$parent/.test-pki.XXXXXX")
trap 'rm -rf "$work"' EXIT

# issue <name-prefix>: a CA and a server certificate signed by it.
issue() {
  local p=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/${p}ca.key" -out "$work/${p}ca.pem" -days 30 \
    -subj "/CN=velmorin-vault test CA ${p:-main}" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$work/${p}server.key" -out "$work/${p}server.csr" \
    -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" > "$work/${p}ext.cnf"
  openssl x509 -req -in "$work/${p}server.csr" -CA "$work/${p}ca.pem" \
    -CAkey "$work/${p}ca.key" -CAcreateserial -days 30 \
    -extfile "$work/${p}ext.cnf" -out "$work/${p}server.pem" 2>/dev/null
  rm -f "$work/${p}server.csr" "$work/${p}ext.cnf" "$work/${p}ca.srl"
}
issue ""
issue rogue-
# Nothing needs the CA keys again.
rm -f "$work/ca.key" "$work/rogue-ca.key"
chmod 600 "$work"/*.key
chmod 755 "$work"

# Move into place; a concurrent run that won the race leaves its set, which is
# just as good.
if ! complete "$dir"; then
  rm -rf "$dir"
  mv -T "$work" "$dir" 2>/dev/null || complete "$dir"
fi
