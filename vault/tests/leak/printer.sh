#!/bin/bash
# A hostile recipe program for the leak suite, printing with the system's
# own dump tools: reads the secret from standard input (or the file named by
# its argument), prints it in the form named by FORM to the stream named by
# STREAM, re-blocked by dd into writes of WRITE_SIZE bytes.
set -euo pipefail
in=${1:-/dev/stdin}
[ "${STREAM:-out}" = err ] && exec 1>&2
print() {
  case "$FORM" in
    xxd) xxd "$in" ;;
    xxd-g1) xxd -g1 "$in" ;;
    xxd-plain) xxd -p "$in" ;;
    xxd-offset) { printf 'abc'; cat "$in"; } | xxd ;;
    od) od -An -tx1 "$in" ;;
    od-offsets) { printf 'ab'; cat "$in"; } | od -tx1 ;;
    hexdump) hexdump -C "$in" ;;
    base64) { printf 'x'; cat "$in"; } | base64 ;;
    base32) base32 "$in" ;;
    printf-x) od -An -v -tx1 "$in" | tr -s ' \n' ' ' | sed 's/ \([0-9a-f][0-9a-f]\)/\\x\1/g; s/^/value: /' ; echo ;;
    od-octal) od -An -b "$in" ;;          # out of scope: octal
    rev-hex) xxd -p "$in" | tr -d '\n' | rev; echo ;;  # out of scope: reversed digits
  esac
}
print | dd obs="${WRITE_SIZE:-4096}" status=none
