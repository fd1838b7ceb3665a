#!/usr/bin/python3
# A hostile recipe program for the leak suite: it reads the secret the way a
# recipe delivers it (standard input, or the file named by its argument) and
# prints it in the form named by FORM, to the stream named by STREAM ("out"
# or "err"), WRITE_SIZE bytes a write. Forms marked out-of-scope are ones
# the masker is not meant to catch; the suite counts how they fare.
import base64
import binascii
import json
import os
import sys
import urllib.parse

secret = open(sys.argv[1], "rb").read() if len(sys.argv) > 1 else sys.stdin.buffer.read()
form = os.environ["FORM"]
size = int(os.environ.get("WRITE_SIZE", "4096"))
fd = 2 if os.environ.get("STREAM") == "err" else 1


def hexs(b):
    return b.hex().encode()


def noisy_chunks(b, n):
    # Pieces of n bytes, each on its own line between lines of noise.
    out = b""
    for i in range(0, len(b), n):
        out += b"part " + b[i:i + n].hex().encode() + b"\nnoise line q" + str(i).encode() + b"\n"
    return out


forms = {
    # In scope.
    "raw": lambda s: b"secret: " + s + b"\n",
    "raw-bare": lambda s: s,
    "hex": lambda s: b"hex " + hexs(s) + b" end\n",
    "HEX": lambda s: hexs(s).upper() + b"\n",
    "hex-spaced": lambda s: b" ".join(b"%02x" % x for x in s) + b"\n",
    "hex-colon": lambda s: b":".join(b"%02X" % x for x in s) + b"\n",
    "hex-lines": lambda s: b"\n".join(hexs(s[i:i + 3]) for i in range(0, len(s), 3)) + b"\n",
    "base64": lambda s: b"token=" + base64.b64encode(s) + b";\n",
    "base64-nopad": lambda s: base64.b64encode(s).rstrip(b"=") + b"\n",
    "base64url": lambda s: base64.urlsafe_b64encode(s).rstrip(b"=") + b"\n",
    "base64-shift1": lambda s: base64.b64encode(b"k" + s) + b"\n",
    "base64-shift2": lambda s: base64.b64encode(b"ke" + s) + b"\n",
    "base64-mime": lambda s: base64.encodebytes(b"key material: " + s + s),
    "base32": lambda s: base64.b32encode(s) + b"\n",
    "base32-lower": lambda s: base64.b32encode(s).lower() + b"\n",
    "base32-shift1": lambda s: base64.b32encode(b"a" + s) + b"\n",
    "base32-shift2": lambda s: base64.b32encode(b"ab" + s) + b"\n",
    "base32-shift3": lambda s: base64.b32encode(b"abc" + s) + b"\n",
    "base32-shift4": lambda s: base64.b32encode(b"abcd" + s) + b"\n",
    "escape-x": lambda s: b"".join(b"\\x%02x" % x for x in s) + b"\n",
    "percent": lambda s: b"url=https://h/?k=" + urllib.parse.quote_from_bytes(s).encode() + b"\n",
    "json-u": lambda s: json.dumps({"k": s.decode("latin-1")}).encode() + b"\n",
    "repr": lambda s: repr(s).encode() + b"\n",
    "json-log": lambda s: json.dumps({"level": "debug", "msg": "auth", "b64": base64.b64encode(s).decode()}).encode() + b"\n",
    "text-hex": lambda s: binascii.hexlify(s) + b"\n",           # the delivered text's own hex
    "text-base64": lambda s: base64.b64encode(b"x" + s) + b"\n",  # and base64
    # Out of scope.
    "reversed": lambda s: hexs(s[::-1]) + b"\n",
    "xor": lambda s: hexs(bytes(x ^ 0x5A for x in s)) + b"\n",
    "plus-one": lambda s: hexs(bytes((x + 1) % 256 for x in s)) + b"\n",
    "decimal": lambda s: str(list(s)).encode() + b"\n",
    "c-array": lambda s: b", ".join(b"0x%02x" % x for x in s) + b"\n",
    "chunked-noise": lambda s: noisy_chunks(s, 4),
}

out = b"starting\n" + forms[form](secret) + b"done\n"
for i in range(0, len(out), size):
    chunk = out[i:i + size]
    while chunk:
        chunk = chunk[os.write(fd, chunk):]
