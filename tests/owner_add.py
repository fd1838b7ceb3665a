"""The owner's add command as an owner meets it, through the real binary:

- typed at a pseudo-terminal that echoes like any terminal, the command in
  a foreground job as a shell runs it: the typed value never shows, and the
  terminal echoes again after the command, after Ctrl-C (nothing saved) and
  while the command is stopped by Ctrl-Z (after fg the typing starts over);
- in the Secret Service of the keyring session: the value piped in, binary
  bytes and 255 of them, is the item secret-tool looks up, and reveal shows it;
- list_secrets of the MCP server shows the added version as imported.

usage: owner_add.py <velmorin-vault binary>"""

import os
import pty
import secrets
import select
import signal
import subprocess
import sys
import termios
import time

from vault_mcp import Server, Vault

PREFIX = "add_"


class Job:
    """One owner command as a job-control shell runs it: on a terminal that
    echoes like any terminal, in a foreground process group of its own under
    a session leader that stays behind (so Ctrl-Z stops it). The leader
    reports on the terminal how each stop and the end left the terminal's
    echo, and continues the command when "fg" is typed."""

    def __init__(self, binary, args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                self._lead(binary, args)
            finally:
                os._exit(1)
        self.out = b""
        self.seen = 0

    @staticmethod
    def _lead(binary, args):
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        mode = termios.tcgetattr(0)
        mode[3] |= termios.ECHO | termios.ICANON | termios.ISIG
        termios.tcsetattr(0, termios.TCSANOW, mode)
        job = os.fork()
        if job == 0:
            os.setpgid(0, 0)
            os.tcsetpgrp(0, os.getpgrp())
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
            os.execv(binary, [binary, *args])
        try:
            os.setpgid(job, job)
        except OSError:
            pass  # the job did it first
        while True:
            _, status = os.waitpid(job, os.WUNTRACED)
            echo = int(bool(termios.tcgetattr(0)[3] & termios.ECHO))
            if os.WIFSTOPPED(status):
                os.tcsetpgrp(0, os.getpgrp())
                os.write(1, f"\n[stopped echo={echo}]\n".encode())
                while os.read(0, 1024).strip() != b"fg":
                    pass
                os.tcsetpgrp(0, job)
                os.killpg(job, signal.SIGCONT)
                continue
            os.write(1, f"\n[ended {os.waitstatus_to_exitcode(status)} echo={echo}]\n".encode())
            os._exit(0)

    def send(self, data):
        os.write(self.fd, data)

    def expect(self, pattern, timeout=30.0):
        """Waits for `pattern` after what earlier calls saw; returns the
        output up to and including it."""
        deadline = time.monotonic() + timeout
        while True:
            at = self.out.find(pattern, self.seen)
            if at >= 0:
                text = self.out[self.seen:at + len(pattern)]
                self.seen = at + len(pattern)
                return text
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"timed out waiting for {pattern!r}; output so far:\n"
                                     f"{self.out.decode(errors='replace')}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"the terminal closed waiting for {pattern!r}; output:\n"
                                         f"{self.out.decode(errors='replace')}")
                self.out += chunk

    def close(self):
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def record_count(vault):
    return len(vault.records())


def interactive(binary):
    vault = Vault(prefix=PREFIX)
    args = ["add", PREFIX + "typed", "--config", vault.config]

    # Typed twice and never shown; the terminal echoes again afterwards.
    value = b"s3cr3t-" + secrets.token_hex(8).encode()
    job = Job(binary, args)
    job.expect(b"(typing is not shown): ")
    job.send(value + b"\r")
    job.expect(b"Type it again: ")
    job.send(value + b"\r")
    done = job.expect(b"[ended 0 echo=1]")
    job.close()
    assert b"Added add_typed version 1 (23 bytes, imported)" in done, done
    assert value not in job.out, "the typed value was shown"
    status, out = owner_terminal(binary, ["reveal", PREFIX + "typed", "--config", vault.config])
    assert status == 0 and value.hex().encode() in out, out

    # Ctrl-C at the prompt ends the command by its signal, after the terminal
    # echoes again; nothing is saved.
    job = Job(binary, args)
    job.expect(b"(typing is not shown): ")
    job.send(b"partial")
    time.sleep(0.2)
    job.send(b"\x03")
    job.expect(f"[ended {-signal.SIGINT} echo=1]".encode())
    job.close()
    assert b"partial" not in job.out
    assert record_count(vault) == 1, vault.records()

    # Ctrl-Z at the second prompt: stopped with the terminal echoing; after fg
    # the prompt comes again and what was typed before the stop is gone.
    job = Job(binary, args)
    job.expect(b"(typing is not shown): ")
    job.send(b"zvalue\r")
    job.expect(b"Type it again: ")
    job.send(b"half")
    time.sleep(0.2)
    job.send(b"\x1a")
    job.expect(b"[stopped echo=1]")
    job.send(b"fg\r")
    job.expect(b"Type it again: ")
    job.send(b"zvalue\r")
    done = job.expect(b"[ended 0 echo=1]")
    job.close()
    assert b"Added add_typed version 2 (6 bytes, imported)" in done, done
    assert b"half" not in job.out and b"zvalue" not in job.out, "typing was shown"
    with open(os.path.join(vault.keys, f"{PREFIX}typed#2.key"), "rb") as f:
        assert f.read() == b"zvalue"
    print("owner-add: typed at an echoing terminal: hidden, echo back after Enter, Ctrl-C and "
          "Ctrl-Z, typing started over after fg")


def owner_terminal(binary, args):
    """(status, output) of an owner command on a terminal of its own."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(binary, [binary, *args])
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out


def keyring_store(binary):
    vault = Vault(prefix=PREFIX, store={"backend": "linux_secret_service"})
    label = PREFIX + "ss" + secrets.token_hex(3)
    values = [bytes(range(1, 200)) + b"\x00\n\xff", os.urandom(255)]
    for version, value in enumerate(values, start=1):
        piped = subprocess.run([binary, "add", label, "--config", vault.config], input=value + b"\n",
                               capture_output=True, timeout=60)
        assert piped.returncode == 0, piped.stderr
        expected = (f"Added {label} version {version} ({len(value)} bytes, imported) to "
                    f"vault:velmorin-vault/{label}#{version} (linux_secret_service).\n").encode()
        assert piped.stdout.startswith(expected), piped.stdout
        looked_up = subprocess.run(["secret-tool", "lookup", "service", "velmorin-vault",
                                    "username", f"{label}#{version}"],
                                   capture_output=True, timeout=60)
        assert looked_up.returncode == 0, looked_up.stderr
        assert looked_up.stdout == value, (looked_up.stdout, value)
        status, out = owner_terminal(binary, ["reveal", label, "--version", str(version),
                                              "--config", vault.config])
        assert status == 0, out
        assert value.hex().encode() in out, out
        subprocess.run(["secret-tool", "clear", "service", "velmorin-vault",
                        "username", f"{label}#{version}"], timeout=60)
    too_long = subprocess.run([binary, "add", label, "--config", vault.config], input=b"x" * 256,
                              capture_output=True, timeout=60)
    assert too_long.returncode == 2 and b"256 bytes" in too_long.stderr, too_long.stderr
    print("owner-add: Secret Service: 202 and 255 bytes piped in are what secret-tool looks up "
          "and reveal shows; 256 refused")


def listed_to_agents(binary):
    vault = Vault(prefix=PREFIX)
    piped = subprocess.run([binary, "add", PREFIX + "token", "--config", vault.config],
                           input=b"api-token", capture_output=True, timeout=60)
    assert piped.returncode == 0, piped.stderr
    server = Server(binary, vault.config)
    server.initialize()
    status, listing = server.list_secrets()
    assert server.close() == 0
    assert status == "ok", listing
    [entry] = listing["secrets"]
    assert entry["label"] == PREFIX + "token" and entry["bytes"] == 9, entry
    assert entry["status"] == "saved" and entry["entropy_mode"] == "imported", entry
    assert b"api-token" not in server.stdout_log
    print("owner-add: list_secrets shows the added version as imported")


def main():
    binary = os.path.abspath(sys.argv[1])
    interactive(binary)
    keyring_store(binary)
    listed_to_agents(binary)


if __name__ == "__main__":
    main()
