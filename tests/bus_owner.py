"""The Secret Service store talks only to a bus and a provider of its own
user, with two real users: the test (root) is the vault's owner, and a
throwaway account made for the test plays another local user.

1. The pinned bus address outlives its bus. The owner's server saves one
   secret through its own bus and keyring at a /tmp socket path; that bus
   ends, and the other user binds the same path and runs a bus and a keyring
   of their own there, holding an item they chose under the vault's entry.
   The server's next save (through its reconnect), a fresh server's save,
   reveal and totp all fail with storage_failed; no item of the owner lands
   in the other user's keyring and the chosen bytes are never printed;
   check names the bus's owner and fails.
2. The owner's own bus, on which the other user's keyring has taken the
   Secret Service's name (a bus that lets other users on): the same
   failures, and check names who serves the Secret Service.

Exits 77 (skipped) when not root or without useradd, setpriv, dbus-daemon or
gnome-keyring-daemon.

usage: bus_owner.py <velmorin-vault binary>"""

import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

from vault_mcp import Server, Vault, owner_command, wait_until

SKIPPED = 77
PASSWORD = b"velmorin-test-keyring"
# The bytes the other user plants under the vault's entry; as hex, what
# reveal would print if it read them.
PLANTED = b"chosen-by-another-user"
STORAGE_FAILED = "storage_failed: the Linux Secret Service refused the write (locked or unavailable)"


class OtherUser:
    """A throwaway system account, its home, and the processes started as
    it; everything is ended and removed by close()."""

    def __init__(self):
        self.name = "velmorin-t" + secrets.token_hex(4)
        subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                        "--shell", "/usr/sbin/nologin", self.name], check=True)
        self.uid = int(subprocess.run(["id", "-u", self.name], check=True, capture_output=True,
                                      text=True).stdout)
        self.gid = int(subprocess.run(["id", "-g", self.name], check=True, capture_output=True,
                                      text=True).stdout)
        self.home = tempfile.mkdtemp(prefix="velmorin-other-")
        os.chown(self.home, self.uid, self.gid)
        self.processes = []

    def argv(self, argv):
        return ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--clear-groups", *argv]

    def directory(self, name):
        path = os.path.join(self.home, name)
        os.mkdir(path, 0o700)
        os.chown(path, self.uid, self.gid)
        return path

    def file(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        os.chown(path, self.uid, self.gid)
        return path

    def close(self):
        for proc in self.processes:
            stop(proc)
        shutil.rmtree(self.home, ignore_errors=True)
        subprocess.run(["userdel", self.name], check=True)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(20)


def bus_config(path, others):
    """A session bus listening at `path`; with `others`, any user may
    connect to it (the default lets on only the user running it)."""
    allow = '<allow user="*"/>' if others else ""
    return f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    {allow}
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def start_bus(path, config_path, user=None):
    """dbus-daemon at `path` (as `user`, or the test's own user); returns
    the process once the socket is there."""
    argv = ["dbus-daemon", f"--config-file={config_path}", "--nofork"]
    proc = subprocess.Popen(user.argv(argv) if user else argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if user:
        user.processes.append(proc)
    wait_until(lambda: os.path.exists(path), f"the bus at {path}")
    return proc


def bus_call(address, method, *args):
    return subprocess.run(
        ["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args],
        capture_output=True, text=True)


def serves_secrets(address, pid):
    """True when process `pid` holds org.freedesktop.secrets on the bus and
    its default collection is there (the unlock is done)."""
    owner = bus_call(address, "GetConnectionUnixProcessID", "string:org.freedesktop.secrets")
    if owner.returncode != 0 or int(owner.stdout.split()[-1]) != pid:
        return False
    alias = subprocess.run(
        ["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.freedesktop.secrets",
         "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"],
        capture_output=True, text=True)
    return alias.returncode == 0 and '"/"' not in alias.stdout


def start_keyring(address, home, user=None):
    """An unlocked gnome-keyring (secrets only) on the bus at `address`, as
    `user` or the test's own user, keeping its files under `home`."""
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    if user:
        os.chown(runtime, user.uid, user.gid)
    env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"), "XDG_RUNTIME_DIR": runtime,
           "DBUS_SESSION_BUS_ADDRESS": address, "PATH": os.environ["PATH"]}
    argv = ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"]
    proc = subprocess.Popen(user.argv(argv) if user else argv, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    if user:
        user.processes.append(proc)
    proc.stdin.write(PASSWORD)
    proc.stdin.close()
    wait_until(lambda: serves_secrets(address, proc.pid), "the keyring to serve the bus")
    return proc


def secret_tool(user, address, *args, secret=None):
    """secret-tool as `user`: what it wrote, both streams (search writes the
    attributes to one and the secret to the other)."""
    env = {"HOME": user.home, "PATH": os.environ["PATH"], "DBUS_SESSION_BUS_ADDRESS": address}
    run = subprocess.run(user.argv(["secret-tool", *args]), env=env, input=secret,
                         capture_output=True, check=True)
    return run.stdout + run.stderr


def vault_items(user, address):
    """The entry names of the items with the vault's service name in the
    user's keyring."""
    out = secret_tool(user, address, "search", "--all", "service", "velmorin-vault").decode(
        errors="replace")
    return sorted(line.split(" = ", 1)[1] for line in out.splitlines()
                  if line.startswith("attribute.username = "))


def owner_env(vault, address):
    return {"HOME": vault.root, "PATH": os.environ["PATH"], "DBUS_SESSION_BUS_ADDRESS": address}


def save(server, operation_id):
    """The outcome of one save, the error's whole text when it failed."""
    answer = server.request("tools/call", {
        "name": "get_random_bytes",
        "arguments": {"label": "bo_a", "n": 20, "operation_id": operation_id}})
    if "error" in answer:
        return ("error", answer["error"]["message"])
    result = answer["result"]
    return ("error", result) if result.get("isError") else ("ok", result["structuredContent"])


def expect_refused(binary, vault, address, user, check_line):
    """Every way in fails, nothing of the owner's reaches the other user's
    keyring, their planted bytes are not printed, and check says why."""
    env = owner_env(vault, address)
    server = Server(binary, vault.config, env=env)
    try:
        server.initialize()
        assert save(server, "op-fresh") == ("error", STORAGE_FAILED)
        assert server.close() == 0
    finally:
        if server.proc.poll() is None:
            server.kill()
    for command in (["reveal", "bo_a", "--version", "1"], ["totp", "bo_a", "--version", "1"]):
        status, out = owner_command(binary, [*command, "--config", vault.config], env)
        assert status != 0, (command, out)
        assert "storage_failed" in out, (command, out)
        assert PLANTED.hex() not in out and PLANTED.decode() not in out, (command, out)
    check = subprocess.run([binary, "check", "--config", vault.config], env=env,
                           capture_output=True, text=True)
    assert check.returncode == 1, check.stdout
    assert f"failed  Secret Service from this environment: {check_line}" in check.stdout, check.stdout


def other_users_bus_at_the_pinned_path(binary, user):
    path = f"/tmp/velmorin-pinned-{secrets.token_hex(6)}"
    address = f"unix:path={path}"
    own_home = tempfile.mkdtemp(prefix="velmorin-own-")
    own_config = os.path.join(own_home, "bus.conf")
    with open(own_config, "w") as f:
        f.write(bus_config(path, others=False))
    vault = Vault(prefix="bo_", store={"backend": "linux_secret_service"})
    own_bus = start_bus(path, own_config)
    own_keyring = start_keyring(address, own_home)
    server = Server(binary, vault.config, env=owner_env(vault, address))
    try:
        server.initialize()
        status, saved = save(server, "op-own")
        assert status == "ok", saved

        # The owner's bus ends, and with it the socket at the pinned path.
        stop(own_keyring)
        stop(own_bus)
        assert not os.path.exists(path)
        their_config = user.file("bus.conf", bus_config(path, others=True))
        start_bus(path, their_config, user)
        assert os.stat(path).st_uid == user.uid
        start_keyring(address, user.directory("pinned"), user)
        secret_tool(user, address, "store", "--label=planted", "service", "velmorin-vault",
                    "username", "bo_a#1", secret=PLANTED)

        # The running server reconnects to whatever is at the path now.
        assert save(server, "op-after") == ("error", STORAGE_FAILED)
        assert server.close() == 0
        expect_refused(binary, vault, address, user,
                       f"the session bus at {address} belongs to uid {user.uid}, not to you (0)")
        assert vault_items(user, address) == ["bo_a#1"], vault_items(user, address)
    finally:
        if server.proc.poll() is None:
            server.kill()
        stop(own_keyring)
        stop(own_bus)
        shutil.rmtree(own_home, ignore_errors=True)
    print("ok: another user's bus at the pinned path")


def other_users_service_on_own_bus(binary, user):
    path = f"/tmp/velmorin-own-bus-{secrets.token_hex(6)}"
    address = f"unix:path={path}"
    own_home = tempfile.mkdtemp(prefix="velmorin-own-")
    config = os.path.join(own_home, "bus.conf")
    with open(config, "w") as f:
        f.write(bus_config(path, others=True))
    vault = Vault(prefix="bo_", store={"backend": "linux_secret_service"})
    bus = start_bus(path, config)
    own_keyring = start_keyring(address, os.path.join(own_home, "keyring"))
    server = Server(binary, vault.config, env=owner_env(vault, address))
    try:
        server.initialize()
        status, saved = save(server, "op-own")
        assert status == "ok", saved

        # The owner's keyring stops; the other user's takes the name.
        stop(own_keyring)
        wait_until(lambda: bus_call(address, "GetNameOwner",
                                    "string:org.freedesktop.secrets").returncode != 0,
                   "the name to be released")
        start_keyring(address, user.directory("own-bus"), user)
        owner = bus_call(address, "GetConnectionUnixUser", "string:org.freedesktop.secrets")
        assert int(owner.stdout.split()[-1]) == user.uid, owner.stdout
        secret_tool(user, address, "store", "--label=planted", "service", "velmorin-vault",
                    "username", "bo_a#1", secret=PLANTED)

        assert save(server, "op-after") == ("error", STORAGE_FAILED)
        assert server.close() == 0
        expect_refused(binary, vault, address, user,
                       f"the Secret Service on the session bus is served by uid {user.uid}, "
                       "not by you (0)")
        assert vault_items(user, address) == ["bo_a#1"], vault_items(user, address)
    finally:
        if server.proc.poll() is None:
            server.kill()
        stop(own_keyring)
        stop(bus)
        shutil.rmtree(own_home, ignore_errors=True)
    print("ok: another user's Secret Service on the owner's bus")


def main():
    binary = sys.argv[1]
    if os.geteuid() != 0:
        print("skipped: creating a second user for this test needs root")
        return SKIPPED
    missing = [tool for tool in ("useradd", "userdel", "setpriv", "dbus-daemon", "dbus-send",
                                 "gnome-keyring-daemon", "secret-tool") if shutil.which(tool) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed")
        return SKIPPED
    user = OtherUser()
    try:
        other_users_bus_at_the_pinned_path(binary, user)
        other_users_service_on_own_bus(binary, user)
    finally:
        user.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
