"""Crash consistency of the journal and the private-file store: the server is
killed with SIGKILL at random moments while it answers a stream of
get_random_bytes calls (new and repeated operation IDs), restarted, and
killed again; afterwards every invariant of the state on disk is checked.

usage: crash_consistency.py <velmorin-vault binary> [rounds] [seed]"""

import hashlib
import os
import random
import stat
import subprocess
import sys
import threading
import time

from vault_mcp import Closed, Server, Vault


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 60
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else int(time.time())
    rng = random.Random(seed)
    print(f"crash-consistency: seed {seed}, {rounds} rounds")
    vault = Vault(prefix="crash_")
    labels = [f"crash_{name}" for name in ("a", "b", "c")]
    ops = {}      # operation_id -> [label, n, outcome or None when unknown]
    counter = 0
    stats = {"calls": 0, "saved": 0, "replays": 0, "interrupted": 0, "killed_in_call": 0}

    def check_answer(op, got):
        label, n, seen = ops[op]
        if seen is None:
            # The last attempt was cut off: it either completed or left a
            # begun record, or never began (then this is a fresh operation).
            assert got[0] == "ok" or got == ("error", "operation_interrupted_or_failed"), (op, got)
        elif seen[0] == "ok":
            assert got == seen, f"replay of {op} changed: {seen} -> {got}"
            stats["replays"] += 1
        else:
            assert got == ("error", "operation_interrupted_or_failed"), (op, got)
        if got[0] == "ok":
            saved = got[1]
            assert saved["label"] == label and saved["bytes"] == n, (op, saved)
            stats["saved"] += seen is None or seen[0] != "ok"
        else:
            stats["interrupted"] += 1
        ops[op][2] = got

    for r in range(rounds):
        server = Server(binary, vault.config)
        killer = threading.Timer(rng.uniform(0.0, 0.4), server.proc.kill)
        killer.start()
        op = None
        try:
            server.initialize()
            while True:
                if ops and rng.random() < 0.35:
                    op = rng.choice(sorted(ops))
                else:
                    counter += 1
                    op = f"op-{counter}"
                    ops[op] = [rng.choice(labels), rng.randint(1, 64), None]
                label, n, _ = ops[op]
                stats["calls"] += 1
                got = server.generate(label, n, op)
                check_answer(op, got)
                op = None
        except (Closed, TimeoutError, ValueError):
            pass
        killer.join()
        status = server.kill()
        assert status == -9, f"round {r}: the server ended with {status} before it was killed"
        if op is not None:
            stats["killed_in_call"] += 1
            if ops[op][2] is None or ops[op][2][0] != "ok":
                ops[op][2] = None

    # A last, undisturbed run replays every operation: saved ones must come
    # back unchanged, cut-off ones are final (or were never begun).
    server = Server(binary, vault.config)
    server.initialize()
    for op in sorted(ops):
        label, n, _ = ops[op]
        check_answer(op, server.generate(label, n, op))
    assert server.close() == 0
    check_disk(vault, ops, binary)
    incomplete = sum(1 for v in ops.values() if v[2][0] != "ok")
    tmp = sum(1 for name in os.listdir(vault.state) if name.startswith(".tmp-"))
    print(f"crash-consistency: {rounds} rounds, {stats['calls']} calls, {stats['killed_in_call']} kills "
          f"during a call, {len(ops)} operations ({incomplete} left incomplete), "
          f"{stats['replays']} identical replays, {tmp} temporary files left; all invariants held")


def check_disk(vault, ops, binary):
    records = vault.records()   # every record file parses
    by_label = {}
    for name, record in records.items():
        op = record["input"]["operation_id"]
        digest = hashlib.sha256(op.encode()).hexdigest()
        assert name == f"op-{digest}.json", name
        by_label.setdefault(record["input"]["label"], []).append(record["version"])
        receipt = record["receipt"]
        seen = ops[op][2]
        if receipt is None:
            assert seen != None and seen[0] != "ok", f"{op} answered as saved but its record is incomplete"
            continue
        assert seen == ("ok", receipt), f"{op}: record {receipt} but answered {seen}"
        assert receipt["version"] == record["version"] and receipt["bytes"] == record["input"]["n"]
        st = os.lstat(receipt["reference"])
        assert stat.S_ISREG(st.st_mode) and st.st_size == record["input"]["n"], receipt
        assert stat.S_IMODE(st.st_mode) == 0o600, receipt
    for op, (label, n, seen) in ops.items():
        if seen[0] == "ok":
            path = os.path.join(vault.state, f"op-{hashlib.sha256(op.encode()).hexdigest()}.json")
            assert os.path.exists(path), f"{op} answered as saved but has no record"
    for label, versions in by_label.items():
        assert sorted(versions) == list(range(1, len(versions) + 1)), f"{label}: versions {sorted(versions)}"
    versions = {(r["input"]["label"], r["version"]): r for r in records.values()}
    for name in os.listdir(vault.keys):
        assert name.endswith(".key"), name
        label, version = name[:-4].split("#")
        record = versions.get((label, int(version)))
        assert record is not None, f"secret file {name} belongs to no record"
        if record["receipt"] is None:
            continue   # a save that finished after its record was left begun
        assert record["receipt"]["reference"] == os.path.join(vault.keys, name)
    for name in os.listdir(vault.state):
        assert name == ".lock" or name.startswith(".tmp-") or \
            (name.startswith("op-") and name.endswith(".json")), f"leftover {name}"
    listing = subprocess.run([binary, "list", "--json", "--config", vault.config],
                             capture_output=True, timeout=60)
    assert listing.returncode == 0, listing.stderr


if __name__ == "__main__":
    main()
