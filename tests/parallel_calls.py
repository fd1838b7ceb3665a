"""Many tool calls in flight at once on one connection: get_random_bytes with
new and repeated operation IDs, list_secrets and ping, all sent before any
answer is read. Each answer arrives once, whole, on its own line; generates
either succeed or meet the journal lock (vault_busy); versions stay distinct;
the server writes nothing to standard error (a sanitizer report would land
there) and ends normally.

usage: parallel_calls.py <velmorin-vault binary> [rounds]"""

import json
import sys

from vault_mcp import Server, Vault, outcome


def main():
    binary = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    vault = Vault(prefix="par_")
    server = Server(binary, vault.config)
    server.initialize()
    saved = {}
    busy = 0
    for r in range(rounds):
        sent = {}
        for i in range(24):
            rid = server.next_id
            server.next_id += 1
            if i % 6 == 5:
                message = {"jsonrpc": "2.0", "id": rid, "method": "ping"}
            elif i % 6 == 4:
                message = {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
                           "params": {"name": "list_secrets", "arguments": {}}}
            else:
                op = f"par-{r}-{i % 8}"
                message = {"jsonrpc": "2.0", "id": rid, "method": "tools/call",
                           "params": {"name": "get_random_bytes",
                                      "arguments": {"label": f"par_{i % 8 % 3}", "n": 32, "operation_id": op}}}
            sent[rid] = message
        server.proc.stdin.write("".join(json.dumps(m) + "\n" for m in sent.values()).encode())
        server.proc.stdin.flush()
        answered = set()
        while len(answered) < len(sent):
            answer = server.recv(60)
            rid = answer["id"]
            assert rid in sent and rid not in answered, answer
            answered.add(rid)
            message = sent[rid]
            if message["method"] == "ping":
                assert answer["result"] == {}, answer
                continue
            status, value = outcome(answer)
            if message["params"]["name"] == "list_secrets":
                assert status == "ok" or value == "vault_busy", answer
                continue
            op = message["params"]["arguments"]["operation_id"]
            if status == "error":
                assert value == "vault_busy", answer
                busy += 1
            elif op in saved:
                assert saved[op] == value, (op, saved[op], value)
            else:
                saved[op] = value
    assert server.close() == 0
    stderr = server.stderr_text()
    assert stderr == b"", stderr.decode(errors="replace")[:4000]
    versions = [(s["label"], s["version"]) for s in saved.values()]
    assert len(versions) == len(set(versions)), versions
    print(f"parallel-calls: {rounds} rounds of 24 calls in flight, {len(saved)} secrets, "
          f"{busy} vault_busy answers, no report on standard error")


if __name__ == "__main__":
    main()
