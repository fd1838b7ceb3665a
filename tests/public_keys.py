"""Public keys from stored secrets, through the real binary, against the
independent tools that read the keys:

- ed25519: `ssh-keygen -y` of the `reveal --openssh` file prints the line
  get_public_key returned; `ssh-keygen -l` fingerprints match; a signature
  made with the file (`ssh-keygen -Y sign`) verifies against the published
  line (`ssh-keygen -Y verify`);
- x25519: `wg pubkey` of `reveal --wireguard` is the tool's wireguard key;
  `age-keygen -y` of `reveal --age` is its age recipient, and a file
  encrypted to the recipient decrypts with the revealed identity;
- the owner's public-key command gives the tool's forms, without a terminal;
- refusals: a secret of another length, the other key type, a deleted
  version, a label outside the prefix, an unknown type, `tools` mistakes in
  the configuration; a configuration without `tools` offers the two tools.

usage: public_keys.py <velmorin-vault binary>"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from store_switch import owner
from vault_mcp import Server, Vault, tools_listing

PREFIX = "pk_"


def revealed_key(binary, vault, label, flag):
    """The key reveal prints after its header line."""
    status, out, err = owner(binary, vault.config, ["reveal", label, flag])
    assert status == 0 and err == "", (flag, status, out, err)
    header, _, body = out.partition("\n")
    assert header == f"{label} version 1 (32 bytes, local_only):", header
    return body


def run(args, stdin=None, cwd=None):
    done = subprocess.run(args, input=stdin, capture_output=True, cwd=cwd, timeout=60)
    assert done.returncode == 0, (args, done.returncode, done.stdout, done.stderr)
    return done.stdout.decode()


def owner_plain(binary, vault, args):
    """An owner command with standard input and output redirected."""
    done = subprocess.run([binary, *args, "--config", vault.config], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def check_ssh(binary, vault, work, label, tool):
    key_file = os.path.join(work, "id_ed25519")
    with open(key_file, "w") as f:
        f.write(revealed_key(binary, vault, label, "--openssh"))
    os.chmod(key_file, 0o600)
    line = tool["openssh"]
    assert line.endswith(" " + label + "#1"), line
    assert run(["ssh-keygen", "-y", "-f", key_file]).strip() == line
    pub_file = os.path.join(work, "published.pub")
    with open(pub_file, "w") as f:
        f.write(line + "\n")
    fingerprint = run(["ssh-keygen", "-l", "-f", key_file]).split()[1]
    assert run(["ssh-keygen", "-l", "-f", pub_file]).split()[1] == fingerprint
    message = os.path.join(work, "message")
    with open(message, "wb") as f:
        f.write(b"deploy me\n")
    run(["ssh-keygen", "-Y", "sign", "-f", key_file, "-n", "file", message])
    allowed = os.path.join(work, "allowed_signers")
    with open(allowed, "w") as f:
        f.write("deploy@example " + " ".join(line.split()[:2]) + "\n")
    with open(message, "rb") as f:
        body = f.read()
    out = run(["ssh-keygen", "-Y", "verify", "-f", allowed, "-I", "deploy@example", "-n", "file",
               "-s", message + ".sig"], stdin=body)
    assert "Good" in out, out


def check_x25519(binary, vault, work, label, tool):
    wireguard = revealed_key(binary, vault, label, "--wireguard")
    assert run(["wg", "pubkey"], stdin=wireguard.encode()).strip() == tool["wireguard"]
    identity = os.path.join(work, "identity.txt")
    with open(identity, "w") as f:
        f.write(revealed_key(binary, vault, label, "--age"))
    os.chmod(identity, 0o600)
    assert run(["age-keygen", "-y", identity]).strip() == tool["age"]
    plain = os.path.join(work, "plain")
    sealed = os.path.join(work, "sealed.age")
    with open(plain, "wb") as f:
        f.write(b"peer config\n")
    run(["age", "-r", tool["age"], "-o", sealed, plain])
    assert run(["age", "-d", "-i", identity, sealed]) == "peer config\n"


def expect_refused(server, arguments, code, start):
    status, (got_code, message) = server.call("get_public_key", arguments)
    assert status == "error" and got_code == code and message.startswith(start), \
        (arguments, got_code, message)


def check_config_mistakes(binary, vault):
    for tools, cause in ((["get_public_key", "get_public_key"], "again"),
                         (["get_secret"], "unknown tool"),
                         ("get_public_key", "must be an array"),
                         ([7], "must be a string"),
                         (None, "must be an array")):
        vault.configure(tools=tools)
        done = subprocess.run([binary, "--config", vault.config], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=30)
        assert done.returncode == 2 and done.stdout == b"", (tools, done)
        assert done.stderr == b"velmorin-vault: invalid_config\n", (tools, done.stderr)
        status, out, err = owner_plain(binary, vault, ["check"])
        assert status == 1 and "tools" in out and cause in out, (tools, out, err)


def main():
    binary = sys.argv[1]
    vault = Vault(prefix=PREFIX)
    work = tempfile.mkdtemp(prefix="velmorin-keys-")
    os.chmod(work, 0o700)

    # Without `tools`, and with an empty list: the same two tools, the same bytes.
    plain = tools_listing(binary, vault.config)
    vault.configure(tools=[])
    assert tools_listing(binary, vault.config) == plain
    names = [t["name"] for t in json.loads(plain.splitlines()[1])["result"]["tools"]]
    assert names == ["get_random_bytes", "list_secrets"], names

    vault.configure(tools=["get_public_key"])
    server = Server(binary, vault.config)
    server.initialize()
    tools = server.request("tools/list")["result"]["tools"]
    assert [t["name"] for t in tools] == ["get_public_key", "get_random_bytes", "list_secrets"]
    for label, n, op in (("pk_ssh", 32, "s1"), ("pk_wg", 32, "w1"), ("pk_short", 16, "t1"),
                         ("pk_gone", 32, "g1")):
        status, saved = server.generate(label, n, op)
        assert status == "ok", saved

    status, ssh_tool = server.call("get_public_key", {"label": "pk_ssh", "type": "ed25519"})
    assert status == "ok", ssh_tool
    assert list(ssh_tool) == ["label", "version", "type", "hex", "openssh", "base64"], ssh_tool
    status, wg_tool = server.call("get_public_key", {"label": "pk_wg", "version": 1, "type": "x25519"})
    assert status == "ok", wg_tool
    assert list(wg_tool) == ["label", "version", "type", "hex", "wireguard", "age"], wg_tool
    assert server.call("get_public_key", {"label": "pk_ssh", "type": "ed25519"}) == ("ok", ssh_tool)

    # The owner's command gives the same forms, with no terminal.
    for label, key_type, tool in (("pk_ssh", "ed25519", ssh_tool), ("pk_wg", "x25519", wg_tool)):
        status, out, err = owner_plain(binary, vault, ["public-key", label, "--type", key_type])
        forms = {k: v for k, v in tool.items() if k not in ("label", "version", "type")}
        assert status == 0 and err == "", (status, out, err)
        assert out == "".join(f"{k}: {v}\n" for k, v in forms.items()), out
        for name, value in forms.items():
            status, out, err = owner_plain(binary, vault, ["public-key", label, "--type", key_type,
                                                          "--format", name])
            assert (status, out, err) == (0, value + "\n", ""), (name, status, out, err)

    check_ssh(binary, vault, work, "pk_ssh", ssh_tool)
    check_x25519(binary, vault, work, "pk_wg", wg_tool)

    # Refusals.
    expect_refused(server, {"label": "pk_short", "type": "ed25519"}, -32603, "unsuitable_secret: ")
    expect_refused(server, {"label": "pk_ssh", "type": "x25519"}, -32603, "key_type_mismatch: ")
    expect_refused(server, {"label": "pk_wg", "type": "ed25519"}, -32603, "key_type_mismatch: ")
    expect_refused(server, {"label": "other_x", "type": "x25519"}, -32602, "label_prefix_mismatch: ")
    expect_refused(server, {"label": "pk_ssh", "type": "rsa"}, -32602, "failed to deserialize parameters: ")
    expect_refused(server, {"label": "pk_ssh"}, -32602,
                   "failed to deserialize parameters: missing field `type`")
    expect_refused(server, {"label": "pk_ssh", "version": 9, "type": "ed25519"}, -32603,
                   "secret_not_found: ")
    for args in (["reveal", "pk_short", "--age"], ["reveal", "pk_ssh", "--wireguard"],
                 ["reveal", "pk_wg", "--openssh"]):
        status, out, err = owner(binary, vault.config, args)
        assert status == 1 and out == "", (args, status, out, err)
        assert err.startswith("velmorin-vault: unsuitable_secret: " if "pk_short" in args
                              else "velmorin-vault: key_type_mismatch: "), (args, err)
    status, out, err = owner_plain(binary, vault, ["public-key", "pk_short", "--type", "x25519"])
    assert status == 1 and err.startswith("velmorin-vault: unsuitable_secret: "), (status, err)
    status, out, err = owner_plain(binary, vault, ["public-key", "pk_ssh", "--type", "x25519",
                                                  "--format", "age"])
    assert status == 1 and err.startswith("velmorin-vault: key_type_mismatch: "), (status, err)
    status, out, err = owner_plain(binary, vault, ["public-key", "pk_ssh", "--type", "ed25519",
                                                  "--format", "age"])
    assert status == 2 and out == "" and "--format age does not fit" in err, (status, err)
    status, out, err = owner_plain(binary, vault, ["reveal", "pk_ssh", "--openssh"])
    assert status == 2 and out == "" and "only in an interactive terminal" in err, (status, err)

    # A deleted version: refused, and its recorded type goes with it.
    status, _ = server.call("get_public_key", {"label": "pk_gone", "type": "x25519"})
    assert status == "ok"
    key_types = os.path.join(vault.state, "key-types.json")
    with open(key_types) as f:
        assert any(e["label"] == "pk_gone" for e in json.load(f)["keys"])
    status, out, err = owner(binary, vault.config, ["delete", "pk_gone", "--version", "1"],
                             b"pk_gone\n")
    assert status == 0, (status, out, err)
    expect_refused(server, {"label": "pk_gone", "version": 1, "type": "x25519"}, -32603,
                   "secret_deleted: ")
    with open(key_types) as f:
        kept = json.load(f)["keys"]
    assert [(e["label"], e["type"]) for e in kept] == [("pk_ssh", "ed25519"), ("pk_wg", "x25519")], kept

    # No private byte reached the server's output.
    for secret_form in (revealed_key(binary, vault, "pk_wg", "--wireguard").strip(),
                        revealed_key(binary, vault, "pk_wg", "--age").strip()):
        assert secret_form.encode() not in server.stdout_log
    assert server.close() == 0

    check_config_mistakes(binary, vault)
    shutil.rmtree(vault.root)
    shutil.rmtree(work)
    print("ok")


if __name__ == "__main__":
    main()
