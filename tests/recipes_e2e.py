"""Recipes end to end, through the built binary:

- tools/list: unchanged bytes with `recipes` but without the tools; both
  tools offered when named;
- a recipe refuses to run until approved; `approve` works only in a
  terminal, shows the recipe and the program's SHA-256, and approves only
  when the id is typed;
- use_secret delivers the secret on standard input and in a sealed file
  descriptor as the templates say, with only the recipe's environment and no
  secret in argv or the environment (the program checks, and a second
  process reads /proc/<child>/environ and cmdline during a run); it returns
  status, exit_code and duration_s only;
- a repeated operation_id does not run again (the program appends a line
  per run to a file); while the first run goes it answers vault_busy, and a
  run cut short by killing the server answers operation_interrupted_or_failed;
- parameters cannot widen argv (a table of hostile values, -32602);
- refusals: used up, expired, the recipe changed, the program changed, an
  invalid recipes file (and `check` names the cause), an unknown recipe;
- a timeout; the owner's `recipes` and `uses` lines; prune removing the
  oldest finished runs;
- temporary files a crash left among the approvals and the runs: no reader
  takes them for an approval or a run, and check names each with its
  directory;
- output: a masked recipe passes its lines with those holding the secret (in
  hex, in base64, split over two writes) replaced by [withheld], and no form
  of the secret anywhere in the result; an allowlist recipe drops the lines
  its patterns do not allow; a secret too short to mask passes nothing; a
  repeated operation_id returns the status alone.

usage: recipes_e2e.py <velmorin-vault binary>"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import threading
import time

from store_switch import owner
from vault_mcp import Server, Vault, program_dir, tools_listing, write_program, write_recipes

PREFIX = "rc_"

CHECKER = r'''#!/usr/bin/python3
# Checks what the vault delivered against digests written by the test; never
# prints any of it. argv: expect.json, mode, /dev/fd/N, runs file.
import hashlib, json, os, sys, time
expect = json.load(open(sys.argv[1]))
mode = sys.argv[2]
data = sys.stdin.buffer.read()
fd_text = open(sys.argv[3], "rb").read()
secret_hex = expect["hex"].encode()
# Python itself may add LC_CTYPE when the locale is C (PEP 538).
env = {k: v for k, v in os.environ.items() if k != "LC_CTYPE"}
ok = (hashlib.sha256(data).hexdigest() == expect["stdin"]
      and hashlib.sha256(fd_text).hexdigest() == expect["fd"]
      and env == {"MODE": "fixed"})
with open("/proc/self/cmdline", "rb") as f:
    ok = ok and secret_hex not in f.read()
with open("/proc/self/environ", "rb") as f:
    ok = ok and secret_hex not in f.read()
st = os.fstat(int(sys.argv[3].rsplit("/", 1)[1]))
ok = ok and (st.st_mode & 0o777) == 0o400
if mode == "wait":
    # Written whole, then renamed, so the test never reads it half made.
    with open(expect["pid_file"] + ".tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename(expect["pid_file"] + ".tmp", expect["pid_file"])
    deadline = time.time() + 15
    while not os.path.exists(expect["go_file"]) and time.time() < deadline:
        time.sleep(0.05)
with open(sys.argv[4], "a") as f:
    f.write(("ok " if ok else "bad ") + mode + "\n")
sys.exit(0 if ok and mode != "fail" else 1)
'''


PRINTER = r'''#!/usr/bin/python3
# Prints the secret it is given on stdin in ways the vault must withhold,
# between lines it may pass.
import base64, os, sys, time
secret = sys.stdin.buffer.read()
out = sys.stdout.buffer
out.write(b"ALTER ROLE\n")
out.write(b"key " + secret.hex().encode() + b"\n")
out.write(base64.b64encode(secret) + b"\n")
out.write(b"unrelated line\n")
half = len(secret.hex()) // 2
out.write(b"split " + secret.hex()[:half].encode())
out.flush()
time.sleep(0.2)
out.write(secret.hex()[half:].encode() + b" end\n")
out.flush()
sys.stderr.buffer.write(b"note: done \xff\n")
'''


def leaked(result, secret):
    """Whether any 5-byte window of the secret shows in the result, raw, in
    hex or in base64 (at each shift)."""
    text = json.dumps(result).encode()
    lower = text.lower()
    for i in range(len(secret) - 4):
        window = secret[i:i + 5]
        if window in text or window.hex().encode() in lower:
            return True
    for shift in range(3):
        encoded = base64.b64encode(secret[shift:]).rstrip(b"=")
        for i in range(len(encoded) - 6):
            if encoded[i:i + 7] in text:
                return True
    return False


def check_output(binary, vault, server, work, set_recipes):
    printer = os.path.join(work, "print.py")
    write_program(printer, PRINTER)

    def printing(recipe_id, output, label="rc_db"):
        return {"id": recipe_id, "description": "Prints its secret", "program": printer,
                "args": [], "params": {}, "secrets": {"S": {"label": label, "version": "latest"}},
                "stdin": "{{S:raw}}", "fds": {}, "env": {}, "cwd": "/", "timeout_s": 20,
                "output": output}

    set_recipes([printing("masked", {"mode": "masked"}),
                 printing("allowed", {"mode": "allowlist", "stdout": ["^ALTER ROLE$"],
                                      "stderr": ["^note: .*$"]}),
                 printing("short", {"mode": "masked"}, label="rc_short")])
    for recipe_id in ("masked", "allowed", "short"):
        status, out, err = owner(binary, vault.config, ["approve", recipe_id],
                                 typed=recipe_id.encode() + b"\n")
        assert status == 0, (status, out, err)
        assert '"output": {' in out, out

    status, out, err = owner(binary, vault.config, ["reveal", "rc_db"])
    assert status == 0, (out, err)
    secret = bytes.fromhex(out.splitlines()[1].strip())

    status, result = use(server, "masked", {}, "p1")
    assert status == "ok" and result["status"] == "succeeded", result
    assert result["stdout"] == ["ALTER ROLE", "[withheld]", "[withheld]", "unrelated line",
                                "[withheld]"], result
    assert result["stderr"] == ["note: done \ufffd"], result
    assert result["withheld_lines"] == "1-9" and result["dropped_lines"] == "0", result
    assert not leaked(result, secret)
    # The output is never stored: a repeat answers the status alone.
    status, again = use(server, "masked", {}, "p1")
    assert status == "ok" and set(again) == {"status", "exit_code", "duration_s"}, again

    status, result = use(server, "allowed", {}, "p2")
    assert status == "ok" and result["status"] == "succeeded", result
    assert result["stdout"] == ["ALTER ROLE"] and result["stderr"] == ["note: done \ufffd"], result
    assert result["dropped_lines"] == "1-9" and result["withheld_lines"] == "0", result
    assert not leaked(result, secret)

    # An 8-byte secret cannot be masked: the run passes no output at all.
    status, result = use(server, "short", {}, "p3")
    assert status == "ok" and set(result) == {"status", "exit_code", "duration_s"}, result

    # The ledger keeps nothing of what was printed.
    with open(os.path.join(vault.state, "runs", "run-p1.json")) as f:
        record = f.read()
    assert "ALTER" not in record and "withheld" not in record, record


def call(server, name, arguments):
    return server.call(name, arguments, timeout=60)


def use(server, recipe, params, op):
    return call(server, "use_secret", {"recipe": recipe, "params": params, "operation_id": op})


def refused(server, recipe, params, op, code, start):
    status, got = use(server, recipe, params, op)
    assert status == "error" and got[0] == code and got[1].startswith(start), (recipe, params, got)


def main():
    binary = sys.argv[1]
    vault = Vault(prefix=PREFIX)
    work = program_dir("recipes-e2e-")
    try:
        run(binary, vault, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("recipes: ok")


def run(binary, vault, work):
    checker = os.path.join(work, "check.py")
    write_program(checker, CHECKER)
    runs_file = os.path.join(work, "runs")
    expect_file = os.path.join(work, "expect.json")
    recipes_path = os.path.join(work, "recipes.json")

    def recipes(**changes):
        deliver = {
            "id": "deliver", "description": "Checks what it is given",
            "program": checker,
            "args": [expect_file, "{{mode}}", "{{fd:KEY}}", runs_file],
            "params": {"mode": {"enum": ["ok", "fail", "wait"]}},
            "secrets": {"S": {"label": "rc_db", "version": "latest"}},
            "stdin": "{{S:raw}}",
            "fds": {"KEY": "k={{S:hex}}\n"},
            "env": {"MODE": "fixed"},
            "cwd": "/", "timeout_s": 20}
        deliver.update(changes)
        slow = {"id": "slow", "description": "Sleeps past its limit", "program": "/bin/sleep",
                "args": ["{{seconds}}"],
                "params": {"seconds": {"regex": "^[0-9]{1,2}$", "max_length": 2}},
                "secrets": {}, "stdin": None, "fds": {}, "env": {}, "cwd": "/", "timeout_s": 1}
        write_recipes(recipes_path, [deliver, slow], indent=2)

    recipes()
    # `recipes` alone changes nothing the agent sees.
    plain = tools_listing(binary, vault.config)
    vault.configure(recipes=recipes_path)
    assert tools_listing(binary, vault.config) == plain
    vault.configure(tools=["list_recipes", "use_secret"])

    server = Server(binary, vault.config)
    server.initialize()
    names = [t["name"] for t in server.request("tools/list")["result"]["tools"]]
    assert names == ["get_random_bytes", "list_recipes", "list_secrets", "use_secret"], names
    status, saved = server.generate("rc_db", 32, "g1")
    assert status == "ok", saved

    status, out, err = owner(binary, vault.config, ["reveal", "rc_db"])
    assert status == 0, (out, err)
    secret_hex = out.splitlines()[1].strip()
    secret = bytes.fromhex(secret_hex)
    with open(expect_file, "w") as f:
        json.dump({"hex": secret_hex,
                   "stdin": hashlib.sha256(secret).hexdigest(),
                   "fd": hashlib.sha256(b"k=" + secret_hex.encode() + b"\n").hexdigest(),
                   "pid_file": os.path.join(work, "pid"), "go_file": os.path.join(work, "go")}, f)

    refused(server, "deliver", {"mode": "ok"}, "r0", -32603, "recipe_not_approved: ")
    refused(server, "nope", {}, "r0", -32603, "recipe_not_found: ")
    assert not os.path.exists(runs_file)

    # approve: a terminal only, the id typed.
    done = subprocess.run([binary, "approve", "deliver", "--config", vault.config],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert done.returncode == 2 and b"approve lets a recipe use your secrets" in done.stderr, done
    status, out, err = owner(binary, vault.config, ["approve", "deliver"], typed=b"slow\n")
    assert status == 2 and "not confirmed; nothing was approved" in err, (status, out, err)
    program_hash = hashlib.sha256(open(checker, "rb").read()).hexdigest()
    status, out, err = owner(binary, vault.config, ["approve", "deliver", "--uses", "3"],
                             typed=b"deliver\n")
    assert status == 0, (status, out, err)
    assert "SHA-256 " + program_hash in out and '"{{fd:KEY}}"' in out and "at most 3 runs" in out, out
    assert "Approved deliver." in out, out

    status, result = use(server, "deliver", {"mode": "ok"}, "r1")
    assert status == "ok" and result["status"] == "succeeded" and result["exit_code"] == 0, result
    assert set(result) == {"status", "exit_code", "duration_s"}, result
    assert open(runs_file).read() == "ok ok\n"
    # The repeat answers the first result and runs nothing.
    assert use(server, "deliver", {"mode": "ok"}, "r1") == ("ok", result)
    assert open(runs_file).read() == "ok ok\n"

    # Hostile parameters never reach the program.
    for params in ({"mode": "ok "}, {"mode": "ok fail"}, {"mode": "--help"}, {"mode": "ok;id"},
                   {"mode": "ok\nfail"}, {"mode": "$(id)"}, {"mode": "o" * 5000}, {},
                   {"mode": "ok", "extra": "x"}, {"mode": 1}):
        status, got = use(server, "deliver", params, "hostile")
        assert status == "error" and got[0] == -32602, (params, got)
    assert open(runs_file).read() == "ok ok\n"

    status, result = use(server, "deliver", {"mode": "fail"}, "r2")
    assert status == "ok" and result["status"] == "failed" and result["exit_code"] == 1, result

    # /proc of a running recipe, read by this second process.
    go_file = os.path.join(work, "go")
    pid_file = os.path.join(work, "pid")
    answer = {}
    thread = threading.Thread(target=lambda: answer.update(r=use(server, "deliver", {"mode": "wait"}, "r3")))
    thread.start()
    deadline = time.time() + 20
    while not os.path.exists(pid_file) and time.time() < deadline:
        time.sleep(0.05)
    pid = int(open(pid_file).read())
    for name in ("environ", "cmdline"):
        with open(f"/proc/{pid}/{name}", "rb") as f:
            seen = f.read()
        assert secret_hex.encode() not in seen and secret not in seen, name
    # The same operation_id while it runs: busy, from another server too.
    other = Server(binary, vault.config)
    other.initialize()
    refused(other, "deliver", {"mode": "wait"}, "r3", -32603, "vault_busy: ")
    open(go_file, "w").close()
    thread.join(30)
    assert answer["r"][0] == "ok" and answer["r"][1]["status"] == "succeeded", answer
    os.unlink(go_file)
    os.unlink(pid_file)

    # Three runs were approved; the fourth is refused.
    refused(server, "deliver", {"mode": "ok"}, "r4", -32603, "recipe_lease_ended: ")
    assert open(runs_file).read() == "ok ok\nok fail\nok wait\n", open(runs_file).read()

    # Approved again without a lease, then expired by its end time.
    status, out, err = owner(binary, vault.config, ["approve", "deliver", "--days", "2"],
                             typed=b"deliver\n")
    assert status == 0 and "The recipe has not changed since." in out, out
    assert use(server, "deliver", {"mode": "ok"}, "r5")[1]["status"] == "succeeded"
    approval = os.path.join(vault.state, "approvals", "approval-deliver.json")
    with open(approval) as f:
        doc = json.load(f)
    doc["expires_at"] = 1
    with open(approval, "w") as f:
        f.write(json.dumps(doc, separators=(",", ":")) + "\n")
    refused(server, "deliver", {"mode": "ok"}, "r6", -32603, "recipe_lease_ended: ")

    # A changed recipe, then a changed program, make the approval stale.
    status, out, err = owner(binary, vault.config, ["approve", "deliver"], typed=b"deliver\n")
    assert status == 0, out
    recipes(timeout_s=21)
    refused(server, "deliver", {"mode": "ok"}, "r7", -32603, "recipe_approval_stale: ")
    status, out, err = owner(binary, vault.config, ["approve", "deliver"], typed=b"deliver\n")
    assert status == 0 and '-   "timeout_s": 20' in out and '+   "timeout_s": 21' in out, out
    assert use(server, "deliver", {"mode": "ok"}, "r8")[1]["status"] == "succeeded"
    with open(checker, "a") as f:
        f.write("# changed\n")
    refused(server, "deliver", {"mode": "ok"}, "r9", -32603, "recipe_approval_stale: ")
    status, out, err = owner(binary, vault.config, ["approve", "deliver"], typed=b"deliver\n")
    assert status == 0 and "The program's content changed since then" in out, out

    # A timeout ends the run.
    status, out, err = owner(binary, vault.config, ["approve", "slow"], typed=b"slow\n")
    assert status == 0, out
    status, result = use(server, "slow", {"seconds": "30"}, "t1")
    assert status == "ok" and result["status"] == "timed_out" and "exit_code" not in result, result

    # A run cut short by the server's end is never run again silently.
    killed = Server(binary, vault.config)
    killed.initialize()
    killed.send({"jsonrpc": "2.0", "id": 99, "method": "tools/call",
                 "params": {"name": "use_secret", "arguments": {
                     "recipe": "deliver", "params": {"mode": "wait"}, "operation_id": "k1"}}})
    deadline = time.time() + 20
    while not os.path.exists(pid_file) and time.time() < deadline:
        time.sleep(0.05)
    killed.kill()
    open(go_file, "w").close()
    time.sleep(0.5)
    refused(server, "deliver", {"mode": "wait"}, "k1", -32603, "operation_interrupted_or_failed: ")

    # Temporary files a crash left beside the approvals and the ledger's
    # records (here whole copies, never renamed into place) are neither an
    # approval nor a run to any reader: the listings below, the runs after
    # and prune's count pass them by, and check names them.
    runs_dir = os.path.join(vault.state, "runs")
    strays = {"approvals": (".tmp-99999-0-approval-deliver.json", approval),
              "runs": (".tmp-99999-1-run-r1.json", os.path.join(runs_dir, "run-r1.json"))}
    for sub, (name, source) in strays.items():
        shutil.copyfile(source, os.path.join(vault.state, sub, name))
        os.chmod(os.path.join(vault.state, sub, name), 0o600)

    # list_recipes, and the owner's lines.
    status, listed = call(server, "list_recipes", {})
    assert status == "ok", listed
    by_id = {r["id"]: r for r in listed["recipes"]}
    assert by_id["deliver"]["approval"] == "approved" and by_id["deliver"]["labels"] == ["rc_db"]
    assert by_id["deliver"]["params"]["properties"]["mode"]["enum"] == ["ok", "fail", "wait"]
    status, out, err = owner(binary, vault.config, ["recipes"])
    done = subprocess.run([binary, "recipes", "--config", vault.config], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done
    lines = done.stdout.decode().splitlines()
    assert lines[0].startswith("deliver  approved") and lines[1].startswith("slow  approved"), lines
    done = subprocess.run([binary, "uses", "rc_db", "--config", vault.config],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    assert done.returncode == 0, done
    text = done.stdout.decode()
    assert secret_hex not in text
    assert "deliver  succeeded (exit 0)" in text and "client reliability" in text, text
    assert "deliver  running" in text and "operation_id k1" in text, text
    assert text.count("operation_id r1\n") == 1 and "could not be read" not in text, text

    status, saved = server.generate("rc_short", 8, "g2")
    assert status == "ok", saved

    def output_recipes(extra):
        write_recipes(recipes_path, extra, indent=2)

    check_output(binary, vault, server, work, output_recipes)

    # A broken recipes file: the tools say so, check names the cause.
    with open(recipes_path, "w") as f:
        f.write('{"recipes": [{"id": "x"}]}')
    refused(server, "deliver", {"mode": "ok"}, "b1", -32603, "recipes_invalid: ")
    status, (code, message) = call(server, "list_recipes", {})
    assert status == "error" and message.startswith("recipes_invalid: "), message
    done = subprocess.run([binary, "check", "--config", vault.config], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    assert b'missing key \\"description\\"' in done.stdout or b'missing key "description"' in done.stdout, done.stdout
    for sub, (name, _) in strays.items():
        note = (f"note    stray temporary file {name} in {os.path.join(vault.state, sub)} (left by "
                "an interrupted write; safe to remove while no vault runs)\n")
        assert note.encode() in done.stdout, done.stdout

    # prune offers the finished runs beyond the newest 100, oldest first;
    # a pruned operation_id then runs as new.
    # Claim files stay only for a run cut short; refusals and ended runs
    # leave none.
    claims = sorted(n for n in os.listdir(runs_dir) if n.startswith("active-"))
    assert claims == ["active-k1"], claims
    with open(os.path.join(runs_dir, "run-r1.json")) as f:
        template = json.load(f)
    before = len([n for n in os.listdir(runs_dir) if n.startswith("run-")])
    for i in range(120):
        record = dict(template, operation_id=f"old-{i}", started_ns=1000 + i)
        path = os.path.join(runs_dir, f"run-old-{i}.json")
        with open(path, "w") as f:
            f.write(json.dumps(record, separators=(",", ":")) + "\n")
        os.chmod(path, 0o600)
    status, out, err = owner(binary, vault.config, ["prune"], typed=b"prune\n")
    assert status == 0, (status, out, err)
    assert "finished recipe runs older than the newest 100" in out, out
    after = sorted(n for n in os.listdir(runs_dir) if n.startswith("run-"))
    assert len(after) == 100, (len(after), before)
    assert "run-k1.json" in after and "run-old-0.json" not in after, after
    assert f"the runs ledger holds {len(after)} of 10000" in out, out

    assert server.close() == 0
    assert other.close() == 0
    # No journal record was made by the runs (the two are the generated
    # secrets).
    assert len(vault.records()) == 2


if __name__ == "__main__":
    main()
