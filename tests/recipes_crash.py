"""Crash consistency of the runs ledger and the approvals: the server is
killed with SIGKILL at random moments while it answers use_secret calls
(new and repeated operation IDs), restarted, and killed again. Afterwards:
every ledger record and the approval read strictly; each operation_id that
was answered answers the same again, one cut off answers its result or
operation_interrupted_or_failed and never runs twice (the program appends a
line per run to a file); the approval counted a use for every run recorded;
the journal holds only the secret's record.

usage: recipes_crash.py <velmorin-vault binary> [rounds] [seed]"""

import json
import os
import random
import shutil
import sys
import time

from store_switch import owner
from vault_mcp import Closed, Server, Vault, program_dir, write_program, write_recipes

RUN_KEYS = {"format", "operation_id", "recipe", "recipe_sha256", "program_sha256", "secrets",
            "client", "started_ns", "state", "exit_code", "duration_s", "error"}

PROGRAM = r'''#!/bin/sh
# One line per run, keyed by the operation's argument; the input is read and dropped.
cat >/dev/null
echo "$1" >>"$2"
'''


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else int(time.time())
    rng = random.Random(seed)
    print(f"recipes-crash: seed {seed}, {rounds} rounds")
    vault = Vault(prefix="rk_")
    work = program_dir("recipes-crash-")
    try:
        run(binary, vault, work, rounds, rng)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(binary, vault, work, rounds, rng):
    program = os.path.join(work, "mark.sh")
    write_program(program, PROGRAM)
    marks = os.path.join(work, "marks")
    recipes = os.path.join(work, "recipes.json")
    write_recipes(recipes, [{
        "id": "mark", "description": "Marks one run", "program": program,
        "args": ["{{op}}", marks],
        "params": {"op": {"regex": "^[a-z0-9-]{1,20}$", "max_length": 20}},
        "secrets": {"S": {"label": "rk_s", "version": "latest"}},
        "stdin": "{{S:hex}}", "fds": {}, "env": {}, "cwd": "/", "timeout_s": 10}])
    vault.configure(tools=["use_secret"], recipes=recipes)

    server = Server(binary, vault.config)
    server.initialize()
    assert server.generate("rk_s", 16, "s1")[0] == "ok"
    server.close()
    status, out, err = owner(binary, vault.config, ["approve", "mark"], typed=b"mark\n")
    assert status == 0, (out, err)

    known = {}  # operation_id -> first answer, or None when the call was cut off
    counter = 0
    for _ in range(rounds):
        server = Server(binary, vault.config)
        server.initialize()
        killer_at = time.monotonic() + rng.uniform(0.0, 0.15)
        killed = False
        try:
            while True:
                if known and rng.random() < 0.4:
                    op = rng.choice(sorted(known))
                else:
                    counter += 1
                    op = f"op-{counter}"
                    known.setdefault(op, None)
                server.send({"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {
                    "name": "use_secret",
                    "arguments": {"recipe": "mark", "params": {"op": op}, "operation_id": op}}})
                while time.monotonic() < killer_at and not server.sel.select(0.002):
                    pass
                if time.monotonic() >= killer_at:
                    server.kill()
                    killed = True
                    break
                answer = server.recv(20)
                got = ("ok", answer["result"]["structuredContent"]) if "result" in answer \
                    else ("error", answer["error"]["message"].split(":")[0])
                first = known.get(op)
                if first is None:
                    assert got[0] == "ok" or got == ("error", "operation_interrupted_or_failed"), (op, got)
                    known[op] = got
                else:
                    assert got == first, (op, first, got)
        except Closed:
            pass
        if not killed:
            server.kill()

    # Every run ran at most once.
    with open(marks) if os.path.exists(marks) else open(os.devnull) as f:
        lines = f.read().split()
    assert len(lines) == len(set(lines)), "an operation ran twice"
    # Succeeded answers ran exactly once.
    for op, got in known.items():
        if got is not None and got[0] == "ok":
            assert got[1]["status"] == "succeeded" and op in lines, (op, got)
    # The ledger and the approval read strictly.
    runs_dir = os.path.join(vault.state, "runs")
    records = []
    for name in os.listdir(runs_dir):
        if name.startswith("run-"):
            with open(os.path.join(runs_dir, name)) as f:
                text = f.read()
            assert text.endswith("\n"), name
            record = json.loads(text)
            assert set(record) == RUN_KEYS and name == f"run-{record['operation_id']}.json", name
            assert record["state"] in ("running", "succeeded"), record
            records.append(record)
    for record in records:
        if record["state"] == "succeeded":
            assert record["operation_id"] in lines, record
    with open(os.path.join(vault.state, "approvals", "approval-mark.json")) as f:
        approval = json.loads(f.read())
    assert approval["uses"] >= len(records), (approval["uses"], len(records))
    assert len(vault.records()) == 1
    print(f"recipes-crash: {len(known)} operations, {len(records)} runs recorded, "
          f"{len(lines)} ran, ok")


if __name__ == "__main__":
    main()
