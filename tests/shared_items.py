"""A second item under one of the vault's entries in the keyring, written by
another program with the vault's two attributes and one more: reveal, totp and
delete of that entry fail with storage_failed and the store's hint, and check
names the entry and says how to look at the items and remove the extra one.
Once it is gone, all is well again.

Runs inside scripts/with-keyring.sh (its own bus and keyring).

usage: shared_items.py <velmorin-vault binary>"""

import os
import subprocess
import sys

from vault_mcp import Server, Vault, owner_command

STORAGE_FAILED = "storage_failed: the Linux Secret Service refused the write (locked or unavailable)"
ITEMS = "Secret Service items: "


def secret_tool(*args, secret=None):
    return subprocess.run(["secret-tool", *args], input=secret, capture_output=True, check=True)


def check(binary, vault, env):
    run = subprocess.run([binary, "check", "--config", vault.config], env=env, capture_output=True,
                         text=True)
    return run.returncode, run.stdout


def main():
    binary = sys.argv[1]
    vault = Vault(prefix="si_", store={"backend": "linux_secret_service"})
    env = {"HOME": vault.root, "PATH": os.environ["PATH"],
           "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}
    server = Server(binary, vault.config, env=env)
    server.initialize()
    status, saved = server.generate("si_a", 20, "op-si-a")
    assert status == "ok", saved
    assert server.close() == 0
    status, revealed = owner_command(binary, ["reveal", "si_a", "--config", vault.config], env)
    assert status == 0, revealed
    _, report = check(binary, vault, env)
    assert f"ok      {ITEMS}1 with service velmorin-vault, no entry name on more than one\n" in report, report

    secret_tool("store", "--label=another program", "service", "velmorin-vault", "username", "si_a#1",
                "extra", "1", secret=b"another")
    for command, typed in ((["reveal", "si_a"], b""), (["totp", "si_a"], b""),
                           (["delete", "si_a", "--version", "1"], b"si_a\n")):
        status, out = owner_command(binary, [*command, "--config", vault.config], env, typed)
        assert status != 0, (command, out)
        assert STORAGE_FAILED in out, (command, out)
    status, report = check(binary, vault, env)
    assert status == 1, report
    expected = (
        f"failed  {ITEMS}entry si_a#1 has 2 items with service velmorin-vault; reveal, totp and "
        "delete of it fail with storage_failed until one is left\n"
        "        fix: look at them with `secret-tool search --all service velmorin-vault username "
        "'si_a#1'`, then delete the one the vault did not make (the vault's is labelled "
        "\"velmorin-vault si_a#1\" and has only the attributes service and username) in your "
        "keyring manager, or with `secret-tool clear` and an attribute only that one has (with just "
        "service and username it deletes them all)\n")
    assert expected in report, report
    # Nothing was removed or changed by any of it.
    assert len(secret_tool("search", "--all", "service", "velmorin-vault").stdout.split(b"[/")) == 3

    secret_tool("clear", "service", "velmorin-vault", "username", "si_a#1", "extra", "1")
    status, report = check(binary, vault, env)
    assert f"ok      {ITEMS}1 with service velmorin-vault" in report, report
    assert f"failed  {ITEMS}" not in report, report
    status, again = owner_command(binary, ["reveal", "si_a", "--config", vault.config], env)
    assert status == 0 and again == revealed, (again, revealed)
    print("ok")


if __name__ == "__main__":
    main()
