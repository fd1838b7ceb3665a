"""A server connects to the bus only at its first store call; many saves
through it then use one connection and open one Secret Service session; the
server survives the keyring daemon being restarted between two calls: the
next call reconnects, negotiates one new session and succeeds.

The OpenSession calls on the private bus are counted with dbus-monitor.
Runs inside scripts/with-keyring.sh (its own bus and daemon).

usage: secret_service_session.py <velmorin-vault binary>"""

import os
import signal
import subprocess
import sys
import tempfile
import time

from vault_mcp import Server, Vault, wait_until

# The password scripts/with-keyring.sh unlocks its keyring with.
KEYRING_PASSWORD = b"velmorin-test-keyring"
MARKER = "org.velmorin.test.Marker"


class OpenSessionCounter:
    """dbus-monitor watching OpenSession calls on the session bus."""

    def __init__(self):
        self.log = tempfile.NamedTemporaryFile(prefix="velmorin-monitor-", delete=False)
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.freedesktop.Secret.Service',member='OpenSession'",
             f"type='signal',interface='{MARKER}'"],
            stdout=self.log, stderr=subprocess.DEVNULL)
        self.markers = 0
        self.sync()

    def sync(self):
        """Returns once everything the bus routed before now is in the log:
        the bus hands messages to a monitor in the order it routes them, so a
        signal sent now comes after them. Also tells that the monitor is up."""
        self.markers += 1
        member = f"Mark{self.markers}"
        def seen():
            subprocess.run(["dbus-send", "--session", "--type=signal", "/", f"{MARKER}.{member}"],
                           check=True)
            return f"member={member}" in self.text()
        wait_until(seen, "dbus-monitor")

    def text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def count(self):
        self.sync()
        return self.text().count("member=OpenSession")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(20)
        os.unlink(self.log.name)


def bus_call(method, *args):
    return subprocess.run(
        ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
         "/org/freedesktop/DBus", f"org.freedesktop.DBus.{method}", *args],
        check=True, capture_output=True, text=True).stdout


def connections_of(pid):
    """How many connections the process `pid` has on the session bus."""
    names = [word.strip('"') for word in bus_call("ListNames").split() if word.startswith('":')]
    count = 0
    for name in names:
        try:
            out = bus_call("GetConnectionUnixProcessID", f"string:{name}")
        except subprocess.CalledProcessError:
            continue  # gone meanwhile
        count += int(out.split()[-1]) == pid
    return count


def keyring_pid():
    out = bus_call("GetConnectionUnixProcessID", "string:org.freedesktop.secrets")
    return int(out.split()[-1])


def restart_keyring():
    pid = keyring_pid()
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: "false" in bus_call("NameHasOwner", "string:org.freedesktop.secrets"),
               "the keyring daemon to leave the bus")
    # As scripts/with-keyring.sh starts it: unlock the login keyring, then
    # wait until the daemon owns its bus name.
    subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                   input=KEYRING_PASSWORD, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True)
    subprocess.run(["gnome-keyring-daemon", "--start", "--components=secrets"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    assert keyring_pid() != pid, "the keyring daemon was not replaced"


def generate(server, tag):
    status, saved = server.generate("ss_session", 32, f"op-{tag}")
    assert status == "ok", (tag, saved)
    assert saved["backend"] == "linux_secret_service", saved
    return saved


def main():
    binary = sys.argv[1]
    counter = OpenSessionCounter()
    vault = Vault(prefix="ss_", store={"backend": "linux_secret_service"})
    server = Server(binary, vault.config)
    try:
        server.initialize()
        status, _ = server.list_secrets()
        assert status == "ok"
        assert counter.count() == 0, "the server opened a session before any store call"
        assert connections_of(server.proc.pid) == 0, "the server connected before any store call"

        saves = 8
        versions = {generate(server, f"first-{i}")["version"] for i in range(saves)}
        assert len(versions) == saves, versions
        opened = counter.count()
        assert opened == 1, f"{saves} saves through one server opened {opened} sessions"
        assert connections_of(server.proc.pid) == 1

        restart_keyring()
        generate(server, "after-restart")
        generate(server, "after-restart-2")
        opened = counter.count()
        assert opened == 2, f"after one restart the server had opened {opened} sessions in all"
        assert connections_of(server.proc.pid) == 1

        assert server.close() == 0
        assert server.stderr_text() == b"", server.stderr_text()
    finally:
        if server.proc.poll() is None:
            server.kill()
        counter.stop()
    print("ok")


if __name__ == "__main__":
    main()
