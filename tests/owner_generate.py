"""The owner's generate command through the real binary, with standard input
and output pipes (it needs no terminal):

- in each store, a generated secret and a get_random_bytes secret of the MCP
  server are alike: the same receipt members, the same journal record
  members, both saved and listed by `list --json`;
- the generated value (read back from the store) is on neither output;
- --bytes out of 1 to 64, not a number or missing is refused with nothing
  recorded.

usage: owner_generate.py <velmorin-vault binary>"""

import base64
import json
import os
import subprocess
import sys

from vault_mcp import Server, Vault

PREFIX = "gen_"


def run(binary, args, config):
    return subprocess.run([binary, *args, "--config", config], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)


def stored_value(vault, receipt):
    if receipt["backend"] == "private_file":
        with open(receipt["reference"], "rb") as f:
            return f.read()
    found = subprocess.run(["secret-tool", "lookup", "service", "velmorin-vault", "username",
                            f"{receipt['label']}#{receipt['version']}"],
                           capture_output=True, timeout=60, check=True)
    return found.stdout


def shape(value):
    """The members of a JSON object, and of the objects in it."""
    return {k: shape(v) if isinstance(v, dict) else type(v).__name__ for k, v in value.items()}


def alike(binary, store, name):
    vault = Vault(prefix=PREFIX, store=store)
    made = run(binary, ["generate", PREFIX + "owner", "--bytes", "32"], vault.config)
    assert made.returncode == 0, made.stderr
    assert made.stderr == b"", made.stderr
    text = made.stdout.decode()
    document = json.loads(text)
    assert list(document) == ["operation_id", "receipt"], document
    # Indented as list --json is: two spaces a level, one member a line.
    assert text == json.dumps(document, indent=2, ensure_ascii=False) + "\n", text
    receipt = document["receipt"]
    assert receipt["label"] == PREFIX + "owner" and receipt["version"] == 1, receipt
    assert receipt["bytes"] == 32 and receipt["entropy_mode"] == "local_only", receipt

    server = Server(binary, vault.config)
    server.initialize()
    status, tool = server.generate(PREFIX + "agent", 32, "tool-op-1")
    assert status == "ok", tool
    assert server.close() == 0
    assert shape(receipt) == shape(tool), (receipt, tool)
    assert receipt["backend"] == tool["backend"] and receipt["format"] == tool["format"]

    records = {r["input"]["operation_id"]: r for r in vault.records().values()}
    ours, theirs = records[document["operation_id"]], records["tool-op-1"]
    assert shape(ours) == shape(theirs), (ours, theirs)
    assert ours["input"] == {"label": PREFIX + "owner", "n": 32,
                             "operation_id": document["operation_id"]}, ours
    assert ours["receipt"] == receipt, (ours, receipt)

    listed = run(binary, ["list", "--json"], vault.config)
    assert listed.returncode == 0, listed.stderr
    entries = {(e["label"], e["version"]): e for e in json.loads(listed.stdout)["secrets"]}
    entry = entries[(PREFIX + "owner", 1)]
    assert entry["status"] == "saved" and entry["bytes"] == 32, entry

    value = stored_value(vault, receipt)
    assert len(value) == 32, value
    for form in (value, value.hex().encode(), value.hex().upper().encode(),
                 base64.b64encode(value), base64.b32encode(value).rstrip(b"=")):
        assert form not in made.stdout and form not in made.stderr, form
    print(f"owner-generate: {name}: receipt and record shaped as the tool's, listed, value "
          "shown nowhere")


def refusals(binary):
    vault = Vault(prefix=PREFIX)
    for bytes_arg in ("0", "65", "-1", "x", "", "3.5"):
        refused = run(binary, ["generate", PREFIX + "x", "--bytes", bytes_arg], vault.config)
        assert refused.returncode == 2, (bytes_arg, refused.stderr)
        assert refused.stderr.startswith(
            b"velmorin-vault: --bytes must be a number from 1 to 64\n\n"), refused.stderr
        assert refused.stdout == b"", refused.stdout
    missing = run(binary, ["generate", PREFIX + "x"], vault.config)
    assert missing.returncode == 2, missing.stderr
    assert missing.stderr == (b"velmorin-vault: generate needs --bytes N, from 1 to 64 (20 for a "
                              b"TOTP seed, 32 for a key pair)\n"), missing.stderr
    no_label = run(binary, ["generate", "--bytes", "16"], vault.config)
    assert no_label.returncode == 2 and b"a label is required" in no_label.stderr, no_label.stderr
    assert vault.records() == {} and os.listdir(vault.keys) == [], "a refusal recorded something"
    ok = run(binary, ["generate", PREFIX + "x", "--bytes", "+64"], vault.config)
    assert ok.returncode == 0 and json.loads(ok.stdout)["receipt"]["bytes"] == 64, ok.stderr
    print("owner-generate: --bytes outside 1 to 64, not a number or missing is refused; "
          "nothing recorded")


def main():
    binary = os.path.abspath(sys.argv[1])
    alike(binary, None, "private files")
    alike(binary, {"backend": "linux_secret_service"}, "Secret Service")
    refusals(binary)


if __name__ == "__main__":
    main()
