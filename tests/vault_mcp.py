"""A small MCP client over the real binary's standard input and output, a
throwaway vault (configuration, state directory, private-file directory) for
the end-to-end reliability tests, the owner commands run on a terminal, and
the files of the recipe tests (the programs the vault runs, the recipes
file)."""

import json
import os
import pty
import selectors
import subprocess
import tempfile
import time

PROTOCOL = "2025-06-18"


class Vault:
    """A private-file, local-only vault in a fresh temporary directory."""

    def __init__(self, prefix="rel_", mode="local_only", remote=None, store=None):
        self.root = tempfile.mkdtemp(prefix="velmorin-rel-")
        os.chmod(self.root, 0o700)
        self.state = os.path.join(self.root, "state")
        self.keys = os.path.join(self.root, "keys")
        os.mkdir(self.state, 0o700)
        os.mkdir(self.keys, 0o700)
        self.prefix = prefix
        self.config = os.path.join(self.root, "config.json")
        doc = {
            "state_dir": self.state,
            "store": store or {"backend": "private_file", "directory": self.keys},
            "label_prefix": prefix,
            "mode": mode,
        }
        if remote is not None:
            doc["remote"] = remote
        with open(self.config, "w") as f:
            json.dump(doc, f)
        os.chmod(self.config, 0o600)

    def configure(self, **members):
        """Sets these members of the configuration, keeping the others."""
        with open(self.config) as f:
            doc = json.load(f)
        doc.update(members)
        with open(self.config, "w") as f:
            json.dump(doc, f)

    def records(self):
        """Every record file, parsed strictly enough to catch a torn write."""
        out = {}
        for name in os.listdir(self.state):
            if name.startswith("op-") and name.endswith(".json"):
                with open(os.path.join(self.state, name), "rb") as f:
                    text = f.read()
                record = json.loads(text, object_pairs_hook=_no_duplicates)
                assert set(record) <= {"input", "version", "receipt", "error", "created_at", "deleted"}, name
                assert set(record["input"]) == {"label", "n", "operation_id"}, name
                out[name] = record
        return out


def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    assert len(keys) == len(set(keys)), f"repeated member in {keys}"
    return dict(pairs)


class Closed(Exception):
    pass


class Server:
    """One server process. `prefix` is put before the command (strace)."""

    def __init__(self, binary, config, prefix=(), env=None, stderr_path=None, cwd=None, preexec_fn=None):
        self.stderr_path = stderr_path or tempfile.mktemp(prefix="velmorin-stderr-")
        self._stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            [*prefix, binary, "--config", config],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._stderr,
            env=env, cwd=cwd, preexec_fn=preexec_fn)
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.proc.stdout, selectors.EVENT_READ)
        self.buf = b""
        self.stdout_log = b""
        self.next_id = 1

    def send(self, message):
        try:
            self.proc.stdin.write((json.dumps(message) + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            raise Closed() from e

    def recv(self, timeout=20.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the server")
            if not self.sel.select(left):
                continue
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise Closed()
            self.buf += chunk
            self.stdout_log += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def request(self, method, params=None, timeout=20.0):
        rid = self.next_id
        self.next_id += 1
        message = {"jsonrpc": "2.0", "id": rid, "method": method}
        if params is not None:
            message["params"] = params
        self.send(message)
        while True:
            answer = self.recv(timeout)
            if answer.get("id") == rid:
                return answer

    def initialize(self):
        answer = self.request("initialize", {
            "protocolVersion": PROTOCOL, "capabilities": {},
            "clientInfo": {"name": "reliability", "version": "1"}})
        assert "result" in answer, answer
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return answer

    def generate(self, label, n, operation_id, timeout=20.0):
        """('ok', saved) or ('error', code)."""
        answer = self.request("tools/call", {
            "name": "get_random_bytes",
            "arguments": {"label": label, "n": n, "operation_id": operation_id}}, timeout)
        return outcome(answer)

    def call(self, name, arguments, timeout=20.0):
        """('ok', structured) or ('error', (code, message)); the text content
        must be the structured content."""
        answer = self.request("tools/call", {"name": name, "arguments": arguments}, timeout)
        if "error" in answer:
            return "error", (answer["error"]["code"], answer["error"]["message"])
        result = answer["result"]
        assert result["isError"] is False, answer
        assert json.loads(result["content"][0]["text"]) == result["structuredContent"], answer
        return "ok", result["structuredContent"]

    def list_secrets(self):
        return outcome(self.request("tools/call", {"name": "list_secrets", "arguments": {}}))

    def close(self, timeout=20.0):
        """Ends standard input and waits: the exit status."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        rest = self.proc.stdout.read()
        self.stdout_log += rest or b""
        status = self.proc.wait(timeout)
        self._stderr.close()
        return status

    def kill(self, sig=9):
        self.proc.send_signal(sig)
        status = self.proc.wait(20)
        try:
            rest = self.proc.stdout.read()
            self.stdout_log += rest or b""
        except OSError:
            pass
        for pipe in (self.proc.stdin, self.proc.stdout):
            try:
                pipe.close()
            except OSError:
                pass
        self._stderr.close()
        return status

    def stderr_text(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()


def tools_listing(binary, config):
    """The raw lines of a handshake and a tools/list."""
    server = Server(binary, config)
    server.initialize()
    server.request("tools/list")
    assert server.close() == 0
    return server.stdout_log


def outcome(answer):
    if "error" in answer:
        return ("error", answer["error"]["message"].split(":", 1)[0])
    result = answer["result"]
    assert result.get("isError") is False, answer
    return ("ok", result["structuredContent"])


def wait_until(check, what, timeout=20.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def owner_command(binary, args, env, typed=b""):
    """An owner command on a terminal of its own, `typed` entered at its
    prompt: the exit status and everything it wrote."""
    main, side = pty.openpty()
    proc = subprocess.Popen([binary, *args], stdin=side, stdout=side, stderr=side, env=env)
    os.close(side)
    if typed:
        os.write(main, typed)
    out = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal's other side has closed
            break
        if not chunk:
            break
        out += chunk
    os.close(main)
    return proc.wait(30), out.decode(errors="replace")


def program_dir(prefix):
    """A fresh private directory for the programs a recipe test has the vault
    run. The vault runs a program only when no directory on its path is
    writable by group or others, which /tmp is, so it lives where the test
    command says (VELMORIN_TEST_PROGRAM_DIR), else beside the build, else in
    HOME."""
    base = (os.environ.get("VELMORIN_TEST_PROGRAM_DIR") or os.environ.get("VELMORIN_BINARY_DIR")
            or os.path.expanduser("~"))
    work = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(work, 0o700)
    return work


def write_program(path, text):
    """A program the vault may run: the owner's alone."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o700)


def write_recipes(path, recipes, indent=None):
    """A recipes file holding `recipes`, private as the vault wants it."""
    with open(path, "w") as f:
        json.dump({"recipes": recipes}, f, indent=indent)
    os.chmod(path, 0o600)
