"""Fault injection on the real binary with strace: one failing system call at
a chosen place in a get_random_bytes call (and in the owner's list command),
then the answer's code, the state left on disk, the previous record and the
replays are checked. Then a SIGKILL at each step of a save, in a
get_random_bytes call and in the owner's add command: both must leave the
same state on disk.

Each place is found by a first traced run without faults: the call's thread
and the ordinal of the chosen system call in that thread. strace counts
invocations per thread, and the server runs each tool call on a fresh thread
after attaching, so the same ordinal hits the same call in the faulted run.

usage: fault_injection.py <velmorin-vault binary>"""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time

from vault_mcp import Closed, Server, Vault

TRACED = "fsync,rename,renameat,renameat2,write,openat,getrandom,flock,getdents64"
LINE = re.compile(r"^(\d+) +(\w+)\((.*)$")

# (syscall, place, k-th such call, errno, expected answer, record left for the new operation)
# Places match the traced call's arguments (strace -y shows descriptor paths).
CASES = [
    ("flock", "lock", 1, "EIO", "vault_busy", "none"),
    ("openat", "lock", 1, "EIO", "state_unavailable", "none"),
    ("openat", "prev_record", 1, "EIO", "state_unavailable", "none"),
    ("getdents64", "state_dir", 1, "EIO", "state_unavailable", "none"),
    ("getrandom", "any", 1, "EIO", "entropy_unavailable", "none"),
    ("getrandom", "any", 1, "EINTR", "ok", "saved"),
    ("openat", "tmp", 1, "ENOSPC", "state_unavailable", "none"),
    ("write", "tmp", 1, "ENOSPC", "state_unavailable", "none"),
    ("write", "tmp", 1, "EINTR", "ok", "saved"),
    ("fsync", "tmp", 1, "EIO", "state_unavailable", "none"),
    ("fsync", "tmp", 1, "EINTR", "ok", "saved"),
    ("rename", "tmp", 1, "EIO", "state_unavailable", "none"),
    ("fsync", "state_dir", 1, "EIO", "state_unavailable", "begun"),
    ("getrandom", "any", 2, "EIO", "entropy_unavailable", "failed"),
    ("openat", "key", 1, "EIO", "storage_failed", "failed"),
    ("write", "key", 1, "ENOSPC", "storage_failed", "failed"),
    ("write", "key", 1, "EINTR", "ok", "saved"),
    ("fsync", "key", 1, "EIO", "storage_failed", "failed"),
    ("fsync", "key", 1, "EINTR", "ok", "saved"),
    ("fsync", "keys_dir", 1, "EIO", "storage_failed", "failed"),
    ("getrandom", "any", 3, "EIO", "completion_ambiguous", "begun"),
    ("write", "tmp", 2, "ENOSPC", "completion_ambiguous", "begun"),
    ("fsync", "tmp", 2, "EIO", "completion_ambiguous", "begun"),
    ("fsync", "tmp", 2, "ENOSPC", "completion_ambiguous", "begun"),
    ("fsync", "tmp", 2, "EINTR", "ok", "saved"),
    ("rename", "tmp", 2, "EIO", "completion_ambiguous", "begun"),
    ("fsync", "state_dir", 2, "EIO", "completion_ambiguous", "saved"),
]

# The owner's list command: (syscall, place, k, errno, expected code).
LIST_CASES = [
    ("flock", "lock", 1, "EIO", "vault_busy"),
    ("openat", "prev_record", 1, "EIO", "state_unavailable"),
    ("getdents64", "state_dir", 1, "EIO", "state_unavailable"),
]

# SIGKILL at each step of a save, on entry to the k-th such call (the call
# itself does not run): (syscall, place, k, record left). The owner's add
# must leave on disk what get_random_bytes leaves when killed there.
KILL_STEPS = [
    ("openat", "tmp", 1, "none"),
    ("write", "tmp", 1, "none"),
    ("fsync", "tmp", 1, "none"),
    ("rename", "tmp", 1, "none"),
    ("fsync", "state_dir", 1, "begun"),
    ("openat", "key", 1, "begun"),
    ("write", "key", 1, "begun"),
    ("fsync", "key", 1, "begun"),
    ("fsync", "keys_dir", 1, "begun"),
    ("openat", "tmp", 2, "begun"),
    ("write", "tmp", 2, "begun"),
    ("fsync", "tmp", 2, "begun"),
    ("rename", "tmp", 2, "begun"),
    ("fsync", "state_dir", 2, "saved"),
]

LABEL = "rel_faulted"


def in_dir(directory, name, args):
    """A call on `name` in `directory`: by full path, or relative to the
    directory's descriptor (strace -y writes it as fd<path>)."""
    return os.path.join(directory, name) in args or f'<{directory}>, "{name}' in args


def place_matches(place, vault, args):
    state, keys = vault.state, vault.keys
    if place == "any":
        return True
    if place == "lock":
        return in_dir(state, ".lock", args)
    if place == "tmp":
        return in_dir(state, ".tmp-", args)
    if place == "prev_record":
        return vault.prev_record_name in args
    if place == "key":
        return (in_dir(keys, "", args) or keys + "/" in args) and ".key" in args
    if place == "state_dir":
        return f"<{state}>" in args or args.startswith(f"{state}\"") or f"\"{state}\"" in args
    if place == "keys_dir":
        return f"<{keys}>" in args
    raise ValueError(place)


def syscall_name(name):
    return "rename" if name in ("rename", "renameat", "renameat2") else name


def find_ordinal(trace_path, vault, syscall, place, k, skip_tids=()):
    """(actual syscall name, ordinal within its thread) of the k-th match."""
    counts, seen = {}, 0
    with open(trace_path) as f:
        for line in f:
            m = LINE.match(line)
            if not m or "resumed>" in line:
                continue
            tid, name, args = m.group(1), m.group(2), m.group(3)
            if tid in skip_tids:
                continue
            counts[(tid, name)] = counts.get((tid, name), 0) + 1
            if syscall_name(name) == syscall and place_matches(place, vault, args):
                seen += 1
                if seen == k:
                    return name, counts[(tid, name)]
    raise AssertionError(f"no {syscall} #{k} at {place} in {trace_path}")


def attach(pid, options, out):
    """Attaches strace to every thread of pid; returns once it is attached."""
    err = tempfile.mktemp(prefix="velmorin-strace-")
    proc = subprocess.Popen(["strace", "-f", "-y", "-s", "64", "-p", str(pid), "-o", out, *options],
                            stderr=open(err, "wb"))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        with open(err, "rb") as f:
            if b"attached" in f.read():
                return proc
        time.sleep(0.02)
    proc.kill()
    raise AssertionError("strace did not attach")


def detach(proc):
    proc.terminate()
    proc.wait(20)


def fresh_vault(binary):
    vault = Vault(prefix="rel_")
    server = Server(binary, vault.config)
    server.initialize()
    status, saved = server.generate(LABEL, 16, "prev")
    assert status == "ok", saved
    assert server.close() == 0
    vault.prev_saved = saved
    vault.prev_record_name = "op-" + hashlib.sha256(b"prev").hexdigest() + ".json"
    with open(os.path.join(vault.state, vault.prev_record_name), "rb") as f:
        vault.prev_record = f.read()
    with open(saved["reference"], "rb") as f:
        vault.prev_key = f.read()
    return vault


def faulted_call(binary, vault, strace_options, trace_out):
    server = Server(binary, vault.config)
    server.initialize()
    tracer = attach(server.proc.pid, strace_options, trace_out)
    try:
        got = server.generate(LABEL, 16, "new")
    finally:
        detach(tracer)
    assert server.close() == 0
    return got


def record_state(vault, op):
    path = os.path.join(vault.state, "op-" + hashlib.sha256(op.encode()).hexdigest() + ".json")
    if not os.path.exists(path):
        return "none", None
    record = vault.records()[os.path.basename(path)]
    if record["receipt"] is not None:
        return "saved", record
    return ("failed" if record["error"] else "begun"), record


def temporaries(vault):
    """The temporary files in the state and private-file directories."""
    return sorted(os.path.join(directory, name) for directory in (vault.state, vault.keys)
                  for name in os.listdir(directory) if name.startswith(".tmp-"))


def run_case(binary, case, trace_dir):
    syscall, place, k, err, expected, left = case
    vault = fresh_vault(binary)
    discovery = os.path.join(trace_dir, "discovery")
    got = faulted_call(binary, vault, ["-e", f"trace={TRACED}"], discovery)
    assert got[0] == "ok", f"clean run failed: {got}"
    name, ordinal = find_ordinal(discovery, vault, syscall, place, k)

    vault = fresh_vault(binary)
    inject = ["-e", f"trace={name}", "-e", f"inject={name}:error={err}:when={ordinal}"]
    injected = os.path.join(trace_dir, "injected")
    got = faulted_call(binary, vault, inject, injected)
    with open(injected) as f:
        assert "(INJECTED)" in f.read(), "the fault was never injected"
    answer = got[0] if got[0] == "ok" else got[1]
    assert answer == expected, f"answer {got}, expected {expected}"

    # The previous record and its secret are untouched.
    with open(os.path.join(vault.state, vault.prev_record_name), "rb") as f:
        assert f.read() == vault.prev_record, "previous record changed"
    with open(vault.prev_saved["reference"], "rb") as f:
        assert f.read() == vault.prev_key, "previous secret changed"

    state, record = record_state(vault, "new")
    assert state == left, f"record left {state}, expected {left}"
    key_path = os.path.join(vault.keys, f"{LABEL}#2.key")
    if state == "saved":
        assert os.path.getsize(record["receipt"]["reference"]) == 16
    if got[0] == "ok":
        assert record["receipt"] == got[1], "answered saved but the record differs"
    if state == "failed":
        assert record["error"] == expected
        if (syscall, place) != ("fsync", "keys_dir"):
            assert not os.path.exists(key_path), "a failed save left its secret file"
    # Every failure removes the temporary file it made: a leftover one is a
    # stray file the owner's check reports. Only a failing removal could
    # leave one, and removals are not among the calls failed here; a failure
    # after the rename has no temporary file left to remove.
    assert not temporaries(vault), f"temporary files left: {temporaries(vault)}"
    for name_ in os.listdir(vault.state):
        assert name_ == ".lock" or name_.startswith("op-"), name_

    # Replays without faults agree with what was left.
    server = Server(binary, vault.config)
    server.initialize()
    assert server.generate(LABEL, 16, "prev") == ("ok", vault.prev_saved)
    replay = server.generate(LABEL, 16, "new")
    assert server.close() == 0
    if state == "saved":
        assert replay == ("ok", record["receipt"])
    elif state in ("begun", "failed"):
        assert replay == ("error", "operation_interrupted_or_failed"), replay
    else:
        assert replay[0] == "ok" and replay[1]["version"] == 2, replay
    return answer


def run_list_case(binary, case, trace_dir):
    syscall, place, k, err, expected = case
    vault = fresh_vault(binary)
    discovery = os.path.join(trace_dir, "list-discovery")
    command = [binary, "list", "--config", vault.config]
    clean = subprocess.run(["strace", "-f", "-y", "-s", "64", "-o", discovery, "-e", f"trace={TRACED}",
                            *command], capture_output=True, timeout=60)
    assert clean.returncode == 0, clean.stderr
    name, ordinal = find_ordinal(discovery, vault, syscall, place, k)
    injected = os.path.join(trace_dir, "list-injected")
    faulted = subprocess.run(["strace", "-f", "-o", injected, "-e", f"trace={name}",
                              "-e", f"inject={name}:error={err}:when={ordinal}", *command],
                             capture_output=True, timeout=60)
    with open(injected) as f:
        assert "(INJECTED)" in f.read(), "the fault was never injected"
    assert faulted.returncode == 1, (faulted.returncode, faulted.stderr)
    assert faulted.stderr.startswith(f"velmorin-vault: {expected}: ".encode()), faulted.stderr
    assert faulted.stdout == b""
    with open(os.path.join(vault.state, vault.prev_record_name), "rb") as f:
        assert f.read() == vault.prev_record
    assert not temporaries(vault), f"temporary files left: {temporaries(vault)}"
    return expected


def left_on_disk(vault, record):
    """What an operation cut off leaves: its record's state, the size of the
    secret file of version 2 (None when there is none) and how many
    temporary files stay in the state directory."""
    key = os.path.join(vault.keys, f"{LABEL}#2.key")
    size = os.path.getsize(key) if os.path.exists(key) else None
    if record is None:
        state = "none"
    elif record["receipt"] is not None:
        state = "saved"
    else:
        state = "failed" if record["error"] else "begun"
    return state, size, len(temporaries(vault))


def killed_generate(binary, step, trace_dir):
    syscall, place, k, _ = step
    vault = fresh_vault(binary)
    discovery = os.path.join(trace_dir, "kill-discovery")
    got = faulted_call(binary, vault, ["-e", f"trace={TRACED}"], discovery)
    assert got[0] == "ok", f"clean run failed: {got}"
    name, ordinal = find_ordinal(discovery, vault, syscall, place, k)

    vault = fresh_vault(binary)
    server = Server(binary, vault.config)
    server.initialize()
    injected = os.path.join(trace_dir, "kill-injected")
    tracer = attach(server.proc.pid, ["-e", f"trace={name}", "-e",
                                      f"inject={name}:signal=KILL:when={ordinal}"], injected)
    try:
        got = server.generate(LABEL, 16, "new")
        raise AssertionError(f"the server answered {got} instead of being killed")
    except (Closed, ValueError):
        pass
    except BaseException:
        detach(tracer)
        raise
    # strace ends with its tracee, but now and then stays on after a killed
    # one and no longer answers SIGTERM; with the tracee gone, SIGKILL is safe.
    status = server.kill()
    try:
        tracer.wait(30)
    except subprocess.TimeoutExpired:
        tracer.kill()
        tracer.wait(30)
    assert status == -9, f"the server ended with {status}, not by the SIGKILL"
    return vault, left_on_disk(vault, record_state(vault, "new")[1])


def killed_add(binary, step, trace_dir):
    syscall, place, k, _ = step
    # add drops one trailing line feed from piped input, so the value's last
    # byte must not be one (1 run in 256 made it 15 bytes).
    value = os.urandom(15) + b"x"
    vault = fresh_vault(binary)
    discovery = os.path.join(trace_dir, "add-discovery")
    clean = subprocess.run(["strace", "-f", "-y", "-s", "64", "-o", discovery, "-e", f"trace={TRACED}",
                            binary, "add", LABEL, "--config", vault.config],
                           input=value, capture_output=True, timeout=60)
    assert clean.returncode == 0, clean.stderr
    name, ordinal = find_ordinal(discovery, vault, syscall, place, k)

    vault = fresh_vault(binary)
    injected = os.path.join(trace_dir, "add-injected")
    killed = subprocess.run(["strace", "-f", "-o", injected, "-e", f"trace={name}",
                             "-e", f"inject={name}:signal=KILL:when={ordinal}",
                             binary, "add", LABEL, "--config", vault.config],
                            input=value, capture_output=True, timeout=60)
    with open(injected) as f:
        assert "+++ killed by SIGKILL +++" in f.read(), "add was not killed"
    assert killed.stdout == b"", killed.stdout
    records = [r for r in vault.records().values() if r["input"]["label"] == LABEL and r["version"] == 2]
    assert len(records) <= 1, records
    left = left_on_disk(vault, records[0] if records else None)
    if left[1] == 16:
        with open(os.path.join(vault.keys, f"{LABEL}#2.key"), "rb") as f:
            assert f.read() == value, "the secret file holds another value"
    return vault, left


def run_kill_step(binary, step, trace_dir):
    generated_vault, generated = killed_generate(binary, step, trace_dir)
    added_vault, added = killed_add(binary, step, trace_dir)
    assert added == generated, f"add left {added}, get_random_bytes left {generated}"
    assert added[0] == step[3], f"record left {added[0]}, expected {step[3]}"
    # The journal reads on, and the label's next version follows what was
    # left, as after the generate.
    for vault in (generated_vault, added_vault):
        with open(os.path.join(vault.state, vault.prev_record_name), "rb") as f:
            assert f.read() == vault.prev_record, "previous record changed"
        again = subprocess.run([binary, "add", LABEL, "--config", vault.config], input=b"next",
                               capture_output=True, timeout=60)
        expected_version = 2 if added[0] == "none" else 3
        assert again.returncode == 0, again.stderr
        assert f"version {expected_version} (4 bytes".encode() in again.stdout, again.stdout
    return added


def main():
    binary = sys.argv[1]
    only = sys.argv[2] if len(sys.argv) > 2 else None
    trace_dir = tempfile.mkdtemp(prefix="velmorin-faults-")
    failures = 0
    count = 0
    for case in CASES:
        title = f"{case[0]} {case[1]} #{case[2]} {case[3]}"
        if only and only not in title:
            continue
        count += 1
        try:
            answer = run_case(binary, case, trace_dir)
            print(f"ok   get_random_bytes, {title}: {answer}, record {case[5]}")
        except AssertionError as e:
            failures += 1
            print(f"FAIL get_random_bytes, {title}: {e}")
    for case in LIST_CASES:
        title = f"{case[0]} {case[1]} #{case[2]} {case[3]}"
        if only and only not in title:
            continue
        count += 1
        try:
            answer = run_list_case(binary, case, trace_dir)
            print(f"ok   list, {title}: {answer}")
        except AssertionError as e:
            failures += 1
            print(f"FAIL list, {title}: {e}")
    for step in KILL_STEPS:
        title = f"SIGKILL {step[0]} {step[1]} #{step[2]}"
        if only and only not in title:
            continue
        count += 1
        try:
            left = run_kill_step(binary, step, trace_dir)
            print(f"ok   add as get_random_bytes, {title}: record {left[0]}, secret file "
                  f"{'none' if left[1] is None else str(left[1]) + ' bytes'}, {left[2]} temporary files")
        except AssertionError as e:
            failures += 1
            print(f"FAIL add as get_random_bytes, {title}: {e}")
    print(f"fault-injection: {count - failures} passed, {failures} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
