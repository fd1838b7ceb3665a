"""Store switches through the real binary: secrets made by the MCP server,
owner commands run in a pseudo-terminal.

- private directory A to B, private files to the Secret Service and back:
  reveal and delete of this vault's old record refuse with store_mismatch
  (status 1), print no secret, and leave the other vault's secret, this
  vault's own secret and its record as they were;
- a move of the private directory followed by relocate: reveal shows the
  same secret again and a repeated get_random_bytes returns the new
  reference.

usage: store_switch.py <velmorin-vault binary>"""

import json
import os
import pty
import secrets
import shutil
import subprocess
import sys
import termios

from vault_mcp import Server, Vault

PREFIX = "sw_"


def owner(binary, config, args, typed=b""):
    """(status, stdout, stderr) of an owner command with standard input and
    output on a terminal without echo or output processing."""
    master, slave = pty.openpty()
    mode = termios.tcgetattr(slave)
    mode[1] &= ~termios.OPOST
    mode[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, mode)
    proc = subprocess.Popen([binary, *args, "--config", config], stdin=slave, stdout=slave,
                            stderr=subprocess.PIPE, start_new_session=True)
    os.close(slave)
    if typed:
        os.write(master, typed)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal ends with the child's last descriptor of it
            break
        if not chunk:
            break
        out += chunk
    err = proc.stderr.read()
    status = proc.wait(30)
    os.close(master)
    return status, out.decode(), err.decode()


def generate(binary, vault, label, operation_id):
    server = Server(binary, vault.config)
    server.initialize()
    status, saved = server.generate(label, 20, operation_id)
    assert server.close() == 0
    assert status == "ok", saved
    return saved


def set_store(vault, store):
    with open(vault.config) as f:
        doc = json.load(f)
    doc["store"] = store
    with open(vault.config, "w") as f:
        json.dump(doc, f)


def private(directory):
    return {"backend": "private_file", "directory": directory}


def revealed(binary, vault, label):
    status, out, err = owner(binary, vault.config, ["reveal", label])
    assert status == 0 and err == "", (status, out, err)
    return out


def record_texts(vault):
    texts = {}
    for name in os.listdir(vault.state):
        if name.startswith("op-"):
            with open(os.path.join(vault.state, name), "rb") as f:
                texts[name] = f.read()
    return texts


def expect_refusals(binary, vault, label, secrets_shown, untouched):
    """reveal and delete of `label` refuse over the store and change nothing.
    `secrets_shown`: texts that must appear nowhere; `untouched`: a function
    returning the state that must stay as it was."""
    before = (record_texts(vault), untouched())
    for args, typed in ((["reveal", label], b""),
                        (["delete", label, "--version", "1"], (label + "\n").encode())):
        status, out, err = owner(binary, vault.config, args, typed)
        assert status == 1, (args, status, out, err)
        assert err.startswith("velmorin-vault: store_mismatch: "), (args, err)
        assert "Deleted" not in out, (args, out)
        for shown in secrets_shown:
            assert shown not in out + err, (args, "a secret was printed")
        assert (record_texts(vault), untouched()) == before, args


def file_text(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    binary = sys.argv[1]
    keyring = os.environ.get("VELMORIN_SKIP_SECRET_SERVICE") != "1"
    label = PREFIX + secrets.token_hex(6)

    # Two vaults, each with its own private directory, save the same name.
    a = Vault(prefix=PREFIX)
    b = Vault(prefix=PREFIX)
    saved_a = generate(binary, a, label, "a-1")
    generate(binary, b, label, "b-1")
    a_secret = revealed(binary, a, label)
    b_secret = revealed(binary, b, label)
    assert a_secret != b_secret
    a_file = os.path.join(a.keys, label + "#1.key")
    b_file = os.path.join(b.keys, label + "#1.key")

    # Private directory A to B.
    set_store(a, private(b.keys))
    expect_refusals(binary, a, label, [b_secret.splitlines()[1]],
                    lambda: (file_text(a_file), file_text(b_file)))
    status, out, err = owner(binary, a.config, ["reveal", label])
    assert "relocate --from " + a.keys in err, err
    set_store(a, private(a.keys))
    assert revealed(binary, a, label) == a_secret

    if keyring:
        # Private files to the Secret Service: a vault whose items share the name.
        ss_label = PREFIX + secrets.token_hex(6)
        c = Vault(prefix=PREFIX, store={"backend": "linux_secret_service"})
        try:
            generate(binary, c, ss_label, "c-1")
            generate(binary, a, ss_label, "a-ss")
            c_secret = revealed(binary, c, ss_label)
            a_ss_secret = revealed(binary, a, ss_label)
            a_ss_file = os.path.join(a.keys, ss_label + "#1.key")
            set_store(a, {"backend": "linux_secret_service"})
            expect_refusals(binary, a, ss_label, [c_secret.splitlines()[1]],
                            lambda: (file_text(a_ss_file), revealed(binary, c, ss_label)))
            set_store(a, private(a.keys))
            # The Secret Service to private files.
            set_store(c, private(a.keys))
            expect_refusals(binary, c, ss_label, [a_ss_secret.splitlines()[1]],
                            lambda: (file_text(a_ss_file), record_texts(a)))
            set_store(c, {"backend": "linux_secret_service"})
            assert revealed(binary, c, ss_label) == c_secret
        finally:
            set_store(c, {"backend": "linux_secret_service"})
            owner(binary, c.config, ["delete", ss_label, "--version", "1"], (ss_label + "\n").encode())

    # A move of the private directory, then relocate.
    moved = os.path.join(a.root, "moved")
    os.mkdir(moved, 0o700)
    for name in os.listdir(a.keys):
        shutil.move(os.path.join(a.keys, name), os.path.join(moved, name))
    set_store(a, private(moved))
    status, out, err = owner(binary, a.config, ["reveal", label])
    assert status == 1 and "store_mismatch" in err, (status, err)
    status, out, err = owner(binary, a.config, ["relocate", "--from", a.keys], b"relocate\n")
    assert status == 0 and err == "", (status, out, err)
    assert out.endswith("Relocated %d records to %s.\n" % (2 if keyring else 1, moved)), out
    assert revealed(binary, a, label) == a_secret
    replay = generate(binary, a, label, "a-1")
    assert replay["reference"] == os.path.join(moved, label + "#1.key"), replay
    assert {k: v for k, v in replay.items() if k != "reference"} == \
        {k: v for k, v in saved_a.items() if k != "reference"}
    status, out, err = owner(binary, a.config, ["relocate", "--from", a.keys], b"relocate\n")
    assert status == 0 and out.startswith("Nothing to relocate"), (status, out, err)

    for v in (a, b):
        shutil.rmtree(v.root)
    print("ok")


if __name__ == "__main__":
    main()
