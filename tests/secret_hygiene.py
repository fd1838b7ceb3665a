"""Secret hygiene of the real binary: after generates, the secret bytes (raw,
hex, base64, base32) and the API key appear in none of the server's standard
output and error, the journal, temporary files or the owner's listing; and a
server killed with SIGSEGV leaves no core file, even when started with an
unlimited core-file limit.

usage: secret_hygiene.py <velmorin-vault binary>"""

import base64
import os
import resource
import secrets
import signal
import subprocess
import sys
import tempfile

from vault_mcp import Server, Vault


def encodings(secret):
    forms = {"raw": secret, "hex": secret.hex().encode(), "HEX": secret.hex().upper().encode()}
    for name, fn in (("base64", base64.b64encode), ("base64url", base64.urlsafe_b64encode),
                     ("base32", base64.b32encode)):
        text = fn(secret)
        forms[name] = text.rstrip(b"=")
        # Without its last characters, a text form is still found when it was
        # cut or encoded with a different tail.
        forms[name + "-prefix"] = text.rstrip(b"=")[: max(16, len(text) * 3 // 4)]
    return forms


def files_under(*roots, skip=()):
    for root in roots:
        for dirpath, _, names in os.walk(root):
            if any(dirpath.startswith(s) for s in skip):
                continue
            for name in names:
                yield os.path.join(dirpath, name)


def main():
    binary = sys.argv[1]
    vault = Vault(prefix="hyg_")
    workdir = tempfile.mkdtemp(prefix="velmorin-cwd-")
    api_key = "velm_" + secrets.token_urlsafe(24)
    env = dict(os.environ, VELMORIN_API_KEY=api_key)

    server = Server(binary, vault.config, env=env, cwd=workdir)
    server.initialize()
    saved = []
    for i, n in enumerate((16, 24, 32, 48, 64)):
        status, value = server.generate("hyg_secret", n, f"hyg-{i}")
        assert status == "ok", value
        saved.append(value)
        assert server.generate("hyg_secret", n, f"hyg-{i}") == (status, value)
    assert server.list_secrets()[0] == "ok"
    # Calls that fail still answer with codes only.
    assert server.generate("hyg_secret", 65, "hyg-bad")[0] == "error"
    assert server.generate("hyg_secret", 8, "hyg-0")[1] == "operation_conflict"
    assert server.close() == 0

    listing = subprocess.run([binary, "list", "--config", vault.config], capture_output=True, env=env)
    listing_json = subprocess.run([binary, "list", "--json", "--config", vault.config],
                                  capture_output=True, env=env)
    assert listing.returncode == 0 and listing_json.returncode == 0

    haystacks = {
        "server stdout": server.stdout_log,
        "server stderr": server.stderr_text(),
        "list output": listing.stdout + listing.stderr,
        "list --json output": listing_json.stdout + listing_json.stderr,
    }
    for path in files_under(vault.root, workdir, skip=(vault.keys,)):
        with open(path, "rb") as f:
            haystacks[path] = f.read()
    assert any(name.startswith(os.path.join(vault.state, "op-")) for name in haystacks)

    checked = 0
    forms = 0
    for item in saved:
        with open(item["reference"], "rb") as f:
            secret = f.read()
        assert len(secret) == item["bytes"]
        forms = len(encodings(secret))
        for form, needle in encodings(secret).items():
            for where, hay in haystacks.items():
                checked += 1
                assert needle not in hay, f"secret ({form}) found in {where}"
    for where, hay in haystacks.items():
        assert api_key.encode() not in hay, f"API key found in {where}"
        assert api_key[5:].encode() not in hay, f"API key found in {where}"

    # A crash must not write the process's memory anywhere.
    with open("/proc/sys/kernel/core_pattern") as f:
        pattern = f.read().strip()
    unlimited = lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    before = set(os.listdir(workdir))
    crashing = Server(binary, vault.config, env=env, cwd=workdir, preexec_fn=unlimited)
    # The program lowers the limit itself once it runs; a handshake and a
    # generate make sure it is past that and holds a secret in memory.
    crashing.initialize()
    assert crashing.generate("hyg_crash", 32, "hyg-crash")[0] == "ok"
    proc = crashing.proc
    with open(f"/proc/{proc.pid}/limits") as f:
        limits = f.read()
    core_line = next(line for line in limits.splitlines() if line.startswith("Max core file size"))
    # Soft 0, hard 1: the hard limit is left at 1 so a recipe's program can
    # take 1, the value that also stops a piped core pattern.
    assert core_line.split()[4:6] == ["0", "1"], core_line
    status = crashing.kill(signal.SIGSEGV)
    # A sanitizer build turns the signal into a report and an abort; either
    # way the process must die without exiting normally.
    assert status in (-signal.SIGSEGV, -signal.SIGABRT, 1), status
    after = set(os.listdir(workdir)) - before
    assert not any(name.startswith("core") for name in after), f"core file left: {after}"
    if not pattern.startswith("|") and "/" in pattern:
        core_dir = os.path.dirname(pattern)
        if os.path.isdir(core_dir):
            left = [n for n in os.listdir(core_dir) if str(proc.pid) in n]
            assert not left, f"core file left in {core_dir}: {left}"
    print(f"secret-hygiene: {len(saved)} secrets x {forms} encodings x {len(haystacks)} outputs and files "
          f"({checked} searches), API key searched in all; SIGSEGV left no core file "
          f"(core_pattern {pattern!r}, core limit {core_line.split()[4:6]})")


if __name__ == "__main__":
    main()
