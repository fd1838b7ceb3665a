"""Crash states under power loss: each operation runs once through the
Release binary under strace, the states a power loss may leave are computed
from its file-system calls (states.py: the ordered-journal model and the
any-prefix model), and the vault is run on each of them (invariants.py).

usage: crash_states.py <velmorin-vault binary> [--full] [--only NAME[,NAME]]
                       [--keep-violations DIR]

The reduced set (the default, in the full test command) checks a new
generate, a generate whose save fails, a delete, a prune and a recipe run,
every state of each; --full checks every operation. Files written in the
state directory while tracing hold only test secrets and are removed with the
throwaway vault."""

import argparse
import concurrent.futures
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vault_mcp import Vault  # noqa: E402
import invariants  # noqa: E402
import scenarios  # noqa: E402
import states  # noqa: E402
import trace  # noqa: E402

REDUCED = ("generate-new-label", "generate-failed-then-retry", "delete", "prune",
           "recipe-run")


def run_scenario(binary, name, keep, torn=("zeros",), without=None):
    scenario = next(s for s in scenarios.SCENARIOS if s.name == name)
    started = time.monotonic()
    vault = Vault(prefix="crash_")
    try:
        scenario.setup(binary, vault)
        dirs = (vault.state, vault.keys, *(os.path.join(vault.state, d) for d in scenario.subdirs))
        before = trace.snapshot(dirs)
        out = os.path.join(vault.root, "trace")
        told = scenario.run(binary, vault, trace.strace_prefix(out))
        model = trace.record(out, dirs, before)
        os.unlink(out)
        if without:
            # The checker's own test: an operation that never flushes its
            # files (or its directories) must show violations.
            model.ops = [op for op in model.ops if op[0] != without]
        found = states.all_states(model, torn)
        ctx = invariants.Context(binary, scenario, vault, before, model, told)
        counts = {"ordered": 0, "prefix": 0, "told": 0, "refused": 0}
        violations = []
        for key, (state, models, k, is_told, ran) in found.items():
            for m in models:
                counts[m] += 1
            counts["told"] += is_told
            bad, how = invariants.check(ctx, state, is_told, ran)
            counts["refused"] += how == "refused"
            if bad:
                violations.append((k, is_told, bad))
                if keep:
                    _keep(keep, scenario.name, len(violations), state, vault)
        return {"name": scenario.name, "ops": len(model.ops), "states": len(found),
                "counts": counts, "violations": violations,
                "seconds": time.monotonic() - started}
    finally:
        shutil.rmtree(vault.root, ignore_errors=True)
        if getattr(vault, "work", None):
            shutil.rmtree(vault.work, ignore_errors=True)


def _keep(root, name, n, state, vault):
    """A violating state, as files, for a regression case."""
    base = os.path.join(root, f"{name}-{n}")
    for d, files in state.items():
        sub = os.path.join(base, "keys" if d == vault.keys else
                           os.path.join("state", os.path.relpath(d, vault.state)))
        os.makedirs(sub, exist_ok=True)
        for fname, content in files.items():
            with open(os.path.join(sub, fname), "wb") as f:
                f.write(content)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--only")
    parser.add_argument("--keep-violations")
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    args = parser.parse_args()
    if shutil.which("strace") is None:
        print("crash-states: strace is not installed")
        sys.exit(77)
    chosen = [s for s in scenarios.SCENARIOS
              if (args.full or s.name in REDUCED) and
              (not args.only or s.name in args.only.split(","))]
    torn = ("zeros", "half") if args.full else ("zeros",)
    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(args.jobs) as pool:
        names = [s.name for s in chosen]
        results = list(pool.map(run_scenario, [args.binary] * len(chosen), names,
                                [args.keep_violations] * len(chosen), [torn] * len(chosen)))
        # A save without its file flushes loses secrets; a recipe run whose
        # ledger directory is never flushed runs its program twice.
        blinds = [pool.submit(run_scenario, args.binary, name, None, torn, without)
                  for name, without in (("generate-new-label", "fsync"),
                                        ("recipe-run", "fsync_dir"))]
        blinds = [b.result() for b in blinds]
    for blind in blinds:
        if not blind["violations"]:
            print(f"crash-states: the checker found nothing in {blind['name']} without its flushes")
            sys.exit(1)
    total = sum(r["states"] for r in results)
    failed = 0
    print(f"{'operation':<28}{'calls':>6}{'states':>8}{'ordered':>9}{'prefix':>8}"
          f"{'told':>6}{'refused':>9}{'violations':>12}{'seconds':>9}")
    for r in results:
        c = r["counts"]
        print(f"{r['name']:<28}{r['ops']:>6}{r['states']:>8}{c['ordered']:>9}{c['prefix']:>8}"
              f"{c['told']:>6}{c['refused']:>9}{len(r['violations']):>12}{r['seconds']:>9.1f}")
        for k, told, bad in r["violations"]:
            failed += 1
            print(f"  after {k} calls{' (told)' if told else ''}: " + "; ".join(bad))
    print(f"crash-states: {len(results)} operations, {total} distinct states checked, "
          f"{failed} violations, {time.monotonic() - started:.1f}s")
    for blind, what in zip(blinds, ("file", "directory")):
        print(f"  without its {what} fsyncs, {blind['name']} shows {len(blind['violations'])} "
              f"violating states of {blind['states']}: {blind['violations'][0][2][0]}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
