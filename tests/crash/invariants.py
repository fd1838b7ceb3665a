"""What must hold in every crash state of an operation, checked by running
the vault on it: the owner's listing, every listed saved secret revealed on
a terminal, a retry of the operation's operation_id through the server and a
new generate per label.

- an operation the caller was told succeeded is there, with the same bytes;
- a version the owner was told is deleted stays deleted: its record says so
  and its bytes are gone from the store;
- every listed saved secret reveals the bytes that were written for it;
- an operation the caller was told failed leaves no key file of its own
  in the store;
- no version number is handed out twice: a new generate numbers above every
  version handed out before;
- every record file holds a record as it was before or after a write, never
  a mix; temporary files may hold anything;
- the journal stays readable: a refusal is a code that check names;
- a recipe run the caller was told of answers the same again without
  running; a retry never runs a program a crash left started; no recipe
  runs more often than its approval allows; the ledger and approvals stay
  readable."""

import json
import os
import re
import shutil
import subprocess

from vault_mcp import Server
import scenarios

HEX_LINE = re.compile(r"^([0-9a-f]+)\r?$", re.M)


def _record_versions(state_files):
    """{label: highest version} of the record files of a state directory."""
    out = {}
    for name, content in state_files.items():
        if name.startswith("op-") and name.endswith(".json"):
            record = json.loads(content)
            label = record["input"]["label"]
            out[label] = max(out.get(label, 0), record["version"])
    return out


class Context:
    """One traced operation: where its vault lives, the state before it,
    the trace's model and what its caller was told."""

    def __init__(self, binary, scenario, vault, before, model, told):
        self.binary, self.scenario, self.vault = binary, scenario, vault
        self.before, self.model, self.told = before, model, told
        self.state_dir, self.keys_dir = vault.state, vault.keys
        # Every complete content each record name held: before, or as a
        # rename put a fully written file there.
        self.known = {}
        for d in model.dirs - {vault.keys}:
            for name, content in before[d].items():
                self.known[(d, name)] = {content}
        for op in model.ops:
            if op[0] == "rename" and op[1] != vault.keys:
                self.known.setdefault((op[1], op[3]), set()).add(op[5])
        # The bytes saved for each (label, version): the key files before,
        # and what the operation wrote into a key file.
        self.secrets = {}
        for name, content in before[vault.keys].items():
            self.secrets[name] = content
        for (d, name), ino in model.names.items():
            if d == vault.keys:
                self.secrets[name] = model.data[ino]
        for op in model.ops:
            if op[0] == "creat" and op[1] == vault.keys:
                self.secrets.setdefault(op[2], model.data[op[3]])
        # Versions handed out before the operation; the operation's own
        # counts only where its caller may have been told.
        self.handed = _record_versions(before[vault.state])
        self.told_version = None
        if told[0] == "ok":
            self.told_version = (told[1]["label"], told[1]["version"])
        elif told[0] == "added":
            self.told_version = (told[1], told[2])

    def handed_out(self, told):
        out = dict(self.handed)
        if told and self.told_version:
            label, version = self.told_version
            out[label] = max(out.get(label, 0), version)
        return out

    def materialize(self, state):
        for d in (self.state_dir, self.keys_dir):
            shutil.rmtree(d)
        # A directory before the ones inside it.
        for d in sorted(self.model.dirs, key=len):
            os.mkdir(d, 0o700)
            for name, content in state[d].items():
                path = os.path.join(d, name)
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                os.write(fd, content)
                os.close(fd)


def _owner_run(ctx, args):
    return subprocess.run([ctx.binary, *args, "--config", ctx.vault.config],
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)


def _reveal(ctx, label, version):
    status, out = scenarios.owner(ctx.binary, ctx.vault, ["reveal", label, "--version", str(version)])
    if status != 0:
        return None, out
    lines = HEX_LINE.findall(out)
    return (bytes.fromhex(lines[-1]) if lines else None), out


def _finish_delete(ctx, label, version):
    bad = []
    checked = _owner_run(ctx, ["check"])
    if checked.returncode == 0:
        bad.append(f"check passed over {label} version {version} saved without its bytes")
    status, out = scenarios.delete(ctx.binary, ctx.vault, label, version)
    if status != 0 or "was already gone from the store" not in out:
        bad.append(f"a retried delete of {label} version {version} did not finish: {out!r}")
    return bad


def check(ctx, state, told, ran=False):
    """The violations of one state (an empty list when all hold) and a note
    of how the vault met it; `ran`: a crash may leave it after the traced
    operation started a program."""
    bad = []
    if told and ctx.told[0] == "error":
        # A save that failed removes the key file it made, and durably, so a
        # power loss cannot bring back bytes that the record says were never
        # saved.
        for name in sorted(set(state[ctx.keys_dir]) - set(ctx.before[ctx.keys_dir])):
            bad.append(f"failed operation left key file {name} in the store")
    for d in sorted(ctx.model.dirs - {ctx.keys_dir}):
        for name, content in state[d].items():
            # Temporary files may hold anything; a lock or a run's claim is
            # only a name to lock.
            if name.startswith((".tmp-", "active-")) or name == ".lock":
                continue
            if content not in ctx.known.get((d, name), ()):
                where = os.path.relpath(os.path.join(d, name), ctx.state_dir)
                bad.append(f"record file {where} is torn or unknown ({len(content)} bytes)")
    ctx.materialize(state)

    listing = _owner_run(ctx, ["list", "--json"])
    if listing.returncode != 0:
        checked = _owner_run(ctx, ["check"])
        code = listing.stderr.decode(errors="replace").strip()
        if checked.returncode == 0:
            bad.append(f"list refused ({code}) but check found nothing")
        return bad, "refused"
    listed = {(s["label"], s["version"]): s for s in json.loads(listing.stdout)["secrets"]}
    for (label, version), entry in sorted(listed.items()):
        if entry["status"] != "saved":
            continue
        got, out = _reveal(ctx, label, version)
        want = ctx.secrets.get(f"{label}#{version}.key")
        if got is not None and got == want:
            continue
        if not told and ctx.told[0] == "deleted" and ctx.told[1:] == (label, version) and \
                f"{label}#{version}.key" not in state[ctx.keys_dir]:
            # Cut off between removing the key file and marking the record:
            # check names the missing secret, and the owner's retried delete
            # finishes the job.
            bad += _finish_delete(ctx, label, version)
            listed[(label, version)] = {"status": "deleted"}
            continue
        bad.append(f"listed saved {label} version {version} does not reveal its bytes")

    if told and ctx.told[0] == "ok":
        saved = ctx.told[1]
        if listed.get((saved["label"], saved["version"]), {}).get("status") != "saved":
            bad.append(f"told saved {saved['label']} version {saved['version']} is not listed saved")
    if told and ctx.told[0] == "added":
        _, label, version, value = ctx.told
        if listed.get((label, version), {}).get("status") != "saved":
            bad.append(f"told added {label} version {version} is not listed saved")
        elif ctx.secrets.get(f"{label}#{version}.key") != value:
            bad.append(f"told added {label} version {version} holds other bytes")
    if told and ctx.told[0] == "deleted":
        _, label, version = ctx.told
        if f"{label}#{version}.key" in state[ctx.keys_dir]:
            bad.append(f"told deleted {label} version {version} still has its bytes in the store")
        if listed.get((label, version), {}).get("status") == "saved":
            bad.append(f"told deleted {label} version {version} is listed saved")
        got, _ = _reveal(ctx, label, version)
        if got is not None:
            bad.append(f"told deleted {label} version {version} still reveals")

    server = Server(ctx.binary, ctx.vault.config)
    try:
        server.initialize()
        highest = ctx.handed_out(told)
        op = ctx.scenario.operation_id
        if op is not None:
            got = server.generate(ctx.told[1]["label"] if ctx.told[0] == "ok" else scenarios.LABEL,
                                  16, op)
            if told and ctx.told[0] in ("ok", "error"):
                want = ctx.told if ctx.told[0] == "ok" else ("error", "operation_interrupted_or_failed")
                if got != want:
                    bad.append(f"retry of {op} answered {got}, told {ctx.told}")
            elif got[0] == "ok":
                label, version = got[1]["label"], got[1]["version"]
                if version <= ctx.handed.get(label, 0):
                    bad.append(f"retry of {op} numbered {label} version {version} again")
                highest[label] = max(highest.get(label, 0), version)
            elif got != ("error", "operation_interrupted_or_failed"):
                bad.append(f"retry of {op} answered {got}")
        if ctx.scenario.recipe_op is not None:
            bad += _recipe_checks(ctx, server, told, ran)
        for label in ctx.scenario.labels:
            got = server.generate(label, 16, f"op-probe-{label}")
            if got[0] != "ok":
                bad.append(f"a new generate of {label} failed: {got}")
            elif got[1]["version"] <= highest.get(label, 0):
                bad.append(f"a new generate numbered {label} version {got[1]['version']} again")
    finally:
        status = server.close()
    if status != 0:
        bad.append(f"the server ended with {status}")
    return bad, "ok"


def _recipe_checks(ctx, server, told, ran):
    """The traced use_secret call retried, then a new one: what each
    answered and how often the program ran for them."""
    bad = []
    op = ctx.scenario.recipe_op
    runs_before = len(scenarios.marks(ctx.vault))
    got = scenarios.use(server, op)
    retried = len(scenarios.marks(ctx.vault)) - runs_before
    if told and got != ("ok", ctx.told[1]):
        bad.append(f"retry of {op} answered {got}, told {ctx.told}")
    if retried and ran:
        bad.append(f"retry of {op} ran the program again after a crash left it started")
    if got[0] == "error" and got[1] not in ("operation_interrupted_or_failed", "recipe_lease_ended"):
        bad.append(f"retry of {op} answered {got}")
    got = scenarios.use(server, "op-later")
    total = 1 + ran + len(scenarios.marks(ctx.vault)) - runs_before
    if total > scenarios.APPROVED_RUNS:
        bad.append(f"the recipe ran {total} times, approved for {scenarios.APPROVED_RUNS}")
    if got[0] == "error" and got[1] != "recipe_lease_ended":
        bad.append(f"a new run answered {got}")
    uses = _owner_run(ctx, ["uses"])
    if uses.returncode != 0 and _owner_run(ctx, ["check"]).returncode == 0:
        bad.append(f"uses refused ({uses.stderr.decode(errors='replace').strip()}) "
                   "but check found nothing")
    return bad
