"""The operations whose crash states are checked, each through the Release
binary on a private-file vault: the vault it starts from (made by untraced
runs of the same binary), the traced operation, and what its caller was
told. Owner commands run on a terminal of their own, as an owner types them.

A failed operation is made with strace's fault injection on the call's
thread (the server runs each tool call on a thread of its own): the key
file's fsync is the third fsync there (record file, state directory, key
file), the secret's draw the second getrandom (the first names the record's
temporary file).

A recipe run is traced with the approvals and the runs ledger watched too.
Its program appends a line to a file outside the vault, so the checks count
how often it ran: a crash cannot take back a run that happened."""

import json
import os
import pty
import select
import subprocess
import tempfile
import time

from vault_mcp import Server, outcome

FAIL_KEY_FSYNC = "fsync:error=EIO:when=3"
# The second getrandom of the thread draws the secret, after the begun record
# is written: failing it fails the operation before anything is stored.
FAIL_ENTROPY = "getrandom:error=EIO:when=2"
LABEL = "crash_a"
OTHER = "crash_b"
ADDED = b"added-value-\x01\x02"


class Terminal:
    """An owner command on a pseudo-terminal: expect a prompt, type."""

    def __init__(self, command, env=None):
        self.main, side = pty.openpty()
        self.proc = subprocess.Popen(command, stdin=side, stdout=side, stderr=side, env=env,
                                     start_new_session=True)
        os.close(side)
        self.out = b""

    def expect(self, text, timeout=30.0):
        deadline = time.monotonic() + timeout
        while text not in self.out:
            left = deadline - time.monotonic()
            assert left > 0, f"no {text!r} in {self.out!r}"
            if select.select([self.main], [], [], left)[0]:
                try:
                    chunk = os.read(self.main, 4096)
                except OSError:
                    chunk = b""
                assert chunk, f"ended before {text!r}: {self.out!r}"
                self.out += chunk

    def send(self, data):
        os.write(self.main, data)

    def finish(self, timeout=30.0):
        """The exit status and everything written."""
        while True:
            if not select.select([self.main], [], [], timeout)[0]:
                break
            try:
                chunk = os.read(self.main, 4096)
            except OSError:
                break
            if not chunk:
                break
            self.out += chunk
        os.close(self.main)
        return self.proc.wait(timeout), self.out.decode(errors="replace")


def owner(binary, vault, args, typed=(), prefix=()):
    """Runs an owner command, answering each (prompt, text) in turn."""
    term = Terminal([*prefix, binary, *args, "--config", vault.config])
    for prompt, text in typed:
        term.expect(prompt)
        term.send(text)
    return term.finish()


def generate(binary, vault, label, op, prefix=()):
    server = Server(binary, vault.config, prefix=prefix)
    try:
        server.initialize()
        return server.generate(label, 16, op)
    finally:
        assert server.close() == 0


def delete(binary, vault, label, version, prefix=()):
    return owner(binary, vault, ["delete", label, "--version", str(version)],
                 [(b"to confirm: ", label.encode() + b"\r")], prefix)


class Scenario:
    """name; setup(binary, vault); run(binary, vault, prefix) -> told;
    operation_id retried in each state (or None); labels probed with a
    new generate."""

    def __init__(self, name, setup, run, operation_id=None, labels=(LABEL,), subdirs=(),
                 recipe_op=None):
        self.name, self.setup, self.run = name, setup, run
        self.operation_id, self.labels = operation_id, labels
        # Watched directories inside the state directory, made before the
        # trace; the use_secret operation_id retried in each state.
        self.subdirs, self.recipe_op = subdirs, recipe_op


def _nothing(binary, vault):
    pass


def _one_saved(binary, vault):
    assert generate(binary, vault, LABEL, "op-first")[0] == "ok"


def _two_saved(binary, vault):
    _one_saved(binary, vault)
    assert generate(binary, vault, LABEL, "op-second")[0] == "ok"


def _failed(binary, vault, label, op):
    got = generate(binary, vault, label, op,
                   prefix=("strace", "-f", "-o", "/dev/null", "-e", "trace=getrandom",
                           "-e", f"inject={FAIL_ENTROPY}"))
    assert got == ("error", "entropy_unavailable"), got


def _prunable(binary, vault):
    # A deleted version and a failed one below the label's newest, and a label
    # with only a failed record: prune removes all three records and keeps
    # the emptied label's newest version number.
    _one_saved(binary, vault)
    status, out = delete(binary, vault, LABEL, 1)
    assert status == 0, out
    _failed(binary, vault, LABEL, "op-failed")
    assert generate(binary, vault, LABEL, "op-third")[0] == "ok"
    _failed(binary, vault, OTHER, "op-other-failed")


def _run_generate(op):
    def run(binary, vault, prefix):
        return generate(binary, vault, LABEL, op, prefix)
    return run


def _run_failing_generate(binary, vault, prefix):
    return generate(binary, vault, LABEL, "op-failing",
                    prefix=(*prefix, "-e", f"inject={FAIL_KEY_FSYNC}"))


def _run_add(binary, vault, prefix):
    status, out = owner(binary, vault, ["add", OTHER],
                        [(b"(typing is not shown): ", ADDED + b"\r"),
                         (b"Type it again: ", ADDED + b"\r")], prefix)
    assert status == 0 and f"Added {OTHER} version 1" in out, out
    return ("added", OTHER, 1, ADDED)


def _run_delete(binary, vault, prefix):
    status, out = delete(binary, vault, LABEL, 1, prefix)
    assert status == 0 and f"Deleted {LABEL} version 1." in out, out
    return ("deleted", LABEL, 1)


def _run_prune(binary, vault, prefix):
    status, out = owner(binary, vault, ["prune"], [(b"Type prune to confirm: ", b"prune\r")],
                        prefix)
    assert status == 0 and "Removed 3 records" in out, out
    return ("pruned",)


# A run appends its operation's argument to the marks file; standard input
# (the secret, as hex) is read and dropped.
MARK_PROGRAM = """#!/bin/sh
cat >/dev/null
echo "$1" >>"$2"
"""
RECIPE = "mark"
RUN_OP = "op-run"
# The approval's lease: one run made before the trace, the traced one, and
# no more.
APPROVED_RUNS = 2


def use(server, op):
    """('ok', result) or ('error', code) of one use_secret call."""
    return outcome(server.request("tools/call", {
        "name": "use_secret",
        "arguments": {"recipe": RECIPE, "params": {"op": op}, "operation_id": op}}))


def marks(vault):
    """The operations the recipe's program ran for, in order."""
    try:
        with open(os.path.join(vault.work, "marks")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def _approved_recipe(binary, vault):
    # The program lives where the vault may run it: not under a directory
    # others can write, such as /tmp.
    base = os.environ.get("VELMORIN_TEST_PROGRAM_DIR") or os.path.expanduser("~")
    vault.work = tempfile.mkdtemp(prefix="crash-recipe-", dir=base)
    program = os.path.join(vault.work, "mark.sh")
    with open(program, "w") as f:
        f.write(MARK_PROGRAM)
    os.chmod(program, 0o700)
    recipes = os.path.join(vault.work, "recipes.json")
    with open(recipes, "w") as f:
        json.dump({"recipes": [{
            "id": RECIPE, "description": "Marks one run", "program": program,
            "args": ["{{op}}", os.path.join(vault.work, "marks")],
            "params": {"op": {"regex": "^[a-z0-9-]{1,20}$", "max_length": 20}},
            "secrets": {"S": {"label": LABEL, "version": "latest"}},
            "stdin": "{{S:hex}}", "fds": {}, "env": {}, "cwd": "/", "timeout_s": 20}]}, f)
    os.chmod(recipes, 0o600)
    with open(vault.config) as f:
        doc = json.load(f)
    doc.update(tools=["use_secret"], recipes=recipes)
    with open(vault.config, "w") as f:
        json.dump(doc, f)
    _one_saved(binary, vault)
    status, out = owner(binary, vault, ["approve", RECIPE, "--uses", str(APPROVED_RUNS)],
                        [(b"approve it: ", RECIPE.encode() + b"\r")])
    assert status == 0, out
    # A first run, untraced, makes the ledger's directory.
    server = Server(binary, vault.config)
    try:
        server.initialize()
        got = use(server, "op-setup")
        assert got[0] == "ok" and got[1]["status"] == "succeeded", got
    finally:
        assert server.close() == 0


def _run_recipe(binary, vault, prefix):
    server = Server(binary, vault.config, prefix=prefix)
    try:
        server.initialize()
        got = use(server, RUN_OP)
    finally:
        assert server.close() == 0
    assert got[0] == "ok" and got[1]["status"] == "succeeded", got
    assert marks(vault) == ["op-setup", RUN_OP], marks(vault)
    return ("ran", got[1])


SCENARIOS = [
    Scenario("generate-new-label", _nothing, _run_generate("op-new"), "op-new"),
    Scenario("generate-next-version", _one_saved, _run_generate("op-next"), "op-next"),
    Scenario("generate-failed-then-retry", _one_saved, _run_failing_generate, "op-failing"),
    Scenario("add", _one_saved, _run_add, labels=(LABEL, OTHER)),
    Scenario("delete", _two_saved, _run_delete),
    Scenario("prune", _prunable, _run_prune, "op-failed", labels=(LABEL, OTHER)),
    Scenario("recipe-run", _approved_recipe, _run_recipe, subdirs=("approvals", "runs"),
             recipe_op=RUN_OP),
]
