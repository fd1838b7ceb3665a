"""prune against a state directory swapped for a link after it took the
journal's lock: the owner confirms in a real terminal, strace stops the
process right after its flock, the state directory is renamed away and a
link to another directory holding the very same record files is put in its
place, and the process goes on. prune must read, remove and flush only in
the directory it opened and locked; the other directory must come through
untouched.

usage: prune_race.py <velmorin-vault binary>"""

import hashlib
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import time

from vault_mcp import Vault


def record_name(operation_id):
    return "op-" + hashlib.sha256(operation_id.encode()).hexdigest() + ".json"


def put_record(state, label, version, operation_id, error=None):
    record = {"input": {"label": label, "n": 16, "operation_id": operation_id},
              "version": version, "receipt": None, "error": error, "created_at": 1700000000}
    path = os.path.join(state, record_name(operation_id))
    with open(path, "w") as f:
        f.write(json.dumps(record, separators=(",", ":")))
    os.chmod(path, 0o600)


def contents(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


def stopped_process(trace, tracer, deadline):
    """The process strace reports stopped by the SIGSTOP it sent after the
    flock returned. Only that report counts: a traced process also shows as
    stopped at every system call strace looks at."""
    while time.monotonic() < deadline:
        try:
            with open(trace) as f:
                for line in f:
                    if line.rstrip().endswith("--- stopped by SIGSTOP ---"):
                        return int(line.split()[0])
        except FileNotFoundError:  # strace has not started yet
            pass
        assert tracer.poll() is None, tracer.stderr.read().decode()
        time.sleep(0.01)
    raise AssertionError("prune never stopped after its flock")


def main(binary):
    vault = Vault(prefix="rel_")
    state = vault.state
    moved = os.path.join(vault.root, "moved")
    elsewhere = os.path.join(vault.root, "elsewhere")
    # rel_a 1 failed below a begun rel_a 2: goes, rel_a 2 stays; rel_b 1 is
    # its label's only record and failed before the store: goes.
    put_record(state, "rel_a", 1, "a1", "remote_timeout")
    put_record(state, "rel_a", 2, "a2")
    put_record(state, "rel_b", 1, "b1", "entropy_unavailable")
    shutil.copytree(state, elsewhere)
    os.chmod(elsewhere, 0o700)
    elsewhere_before = contents(elsewhere)

    master, slave = pty.openpty()
    # The answer is typed before prune asks; it reads it from the terminal.
    os.write(master, b"prune\n")
    trace = os.path.join(vault.root, "trace")
    # LeakSanitizer cannot run in a process strace already traces; the
    # address checks of a sanitizer build stay on.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", trace, "-e", "trace=flock",
         "-e", "inject=flock:signal=SIGSTOP", binary, "prune", "--config", vault.config],
        stdin=slave, stdout=slave, stderr=subprocess.PIPE, start_new_session=True, env=env)
    os.close(slave)
    try:
        pid = stopped_process(trace, tracer, time.monotonic() + 120)
        # Stopped right after its flock returned: the journal's directory and
        # lock file are open, the lock is held.
        os.rename(state, moved)
        os.symlink(elsewhere, state)
        os.kill(pid, signal.SIGCONT)

        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the terminal's last other end closed
                break
            if not chunk:
                break
            out += chunk
        status = tracer.wait(120)
    finally:
        # strace and prune share a process group of their own; nothing of
        # them outlives a failed run.
        if tracer.poll() is None:
            os.killpg(tracer.pid, signal.SIGKILL)
            tracer.wait()
        os.close(master)
    err = tracer.stderr.read().decode()
    text = out.decode(errors="replace")

    assert status == 0, (status, text, err)
    assert contents(elsewhere) == elsewhere_before, "prune changed the directory it did not lock"
    assert "Removed 2 records; the journal holds 1 of 10000." in text, text
    left = sorted(os.listdir(moved))
    assert left == sorted([".lock", record_name("a2"), "retired.json"]), left
    with open(os.path.join(moved, "retired.json")) as f:
        assert f.read() == '{"labels":{"rel_b":1},"floor":0}'
    print("prune race: the locked directory was pruned, the swapped-in one untouched")
    shutil.rmtree(vault.root)


if __name__ == "__main__":
    main(sys.argv[1])
