"""A client that asks for listings and does not read the answers. One
listing of a journal too large for the pipe starts writing and stalls; the
listings asked for while it waits on the writer are answered vault_busy (once
the client reads), not built and held whole beside it. After the client has
read everything, the next listing is served again; the server writes nothing
to standard error and ends normally.

usage: unread_listings.py <velmorin-vault binary> [records] [listings]"""

import hashlib
import json
import os
import sys
import time

from vault_mcp import Server, Vault, outcome


def add_records(vault, count):
    """`count` completed records written straight into the journal, each
    with a full receipt: about 475 bytes of listing reply per record."""
    for i in range(count):
        label = f"{vault.prefix}service_credential_{i % 97}"
        version = i // 97 + 1
        op = f"unread-{i}-2f6c1d0a-94be-4b7e-a1f3-5d2c8e7b9a10"
        record = {
            "input": {"label": label, "n": 32, "operation_id": op},
            "version": version,
            "receipt": {"reference": f"{vault.keys}/{label}#{version}.key", "label": label,
                        "version": version, "bytes": 32, "backend": "private_file",
                        "entropy_mode": "local_only", "format": "raw"},
            "error": None,
            "created_at": 1765000000 + i,
        }
        path = os.path.join(vault.state, f"op-{hashlib.sha256(op.encode()).hexdigest()}.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(record, f, separators=(",", ":"))


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_states(pid):
    states = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            states.append("gone")  # a thread ending is not asleep
    return states


def wait_asleep(pid, timeout=120.0):
    """Until every thread of the server has been asleep, and the server has
    used no processor time, at five looks in a row a tenth of a second
    apart: each request has then got as far as it can without the client
    reading. A thread still on its way is runnable, or waits on one that is."""
    deadline = time.monotonic() + timeout
    calm = 0
    last = None
    while calm < 5:
        assert time.monotonic() < deadline, f"the server never settled: {thread_states(pid)}"
        time.sleep(0.1)
        ticks = cpu_ticks(pid)
        asleep = all(s == "S" for s in thread_states(pid))
        calm = calm + 1 if asleep and ticks == last else 0
        last = ticks
    return len(thread_states(pid))


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def list_request(rid):
    return {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
            "params": {"name": "list_secrets", "arguments": {}}}


def main():
    binary = sys.argv[1]
    records = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    listings = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    vault = Vault(prefix="unread_")
    add_records(vault, records)
    server = Server(binary, vault.config)
    server.initialize()
    pid = server.proc.pid

    # The first listing alone, until it stalls on the full pipe with its
    # reply part written.
    first = server.next_id
    server.send(list_request(first))
    wait_asleep(pid)
    # The rest all at once, while it waits; then nothing is read until every
    # one of them has got as far as it can.
    ids = list(range(first + 1, first + listings))
    server.next_id = first + listings
    server.proc.stdin.write("".join(json.dumps(list_request(r)) + "\n" for r in ids).encode())
    server.proc.stdin.flush()
    threads = wait_asleep(pid)
    peak = peak_rss_kib(pid)

    answers = {}
    while len(answers) < listings:
        answer = server.recv(60)
        assert answer["id"] not in answers, answer["id"]
        answers[answer["id"]] = answer
    assert set(answers) == {first, *ids}, sorted(answers)
    status, listing = outcome(answers[first])
    assert status == "ok", listing
    assert len(listing["secrets"]) == records, len(listing["secrets"])
    answered = [rid for rid in ids if "result" in answers[rid]]
    assert not answered, f"{len(answered) + 1} listings built while the client did not read"
    for rid in ids:
        error = answers[rid]["error"]
        assert error["code"] == -32603 and error["message"].startswith("vault_busy: "), error

    # Read, the slot is free again.
    status, listing = server.list_secrets()
    assert status == "ok" and len(listing["secrets"]) == records, status
    assert server.close() == 0
    stderr = server.stderr_text()
    assert stderr == b"", stderr.decode(errors="replace")[:4000]
    print(f"unread-listings: {listings} list_secrets over {records} records unread, "
          f"{threads} threads waiting; one listing answered, {listings - 1} vault_busy; "
          f"peak RSS {peak} KiB")


if __name__ == "__main__":
    main()
