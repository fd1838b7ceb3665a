"""The states a power loss may leave on disk, from the logical operations of
a trace (trace.Model), by two models:

- ordered: a journaling file system such as ext4 data=ordered, as the
  crash-vulnerability studies state it. At a crash after the first k
  operations, every operation before the last completed fsync on a file (its
  data) or on a directory (its entries) is on disk. Past that barrier, each
  directory keeps a prefix of its own entry operations (create, rename,
  unlink persist in the order they were made, each directory on its own);
  each file keeps a prefix of its own data operations, and the last one kept
  may have reached only the file's size: the bytes it wrote read as zeros.
  A rename is atomic: the name points at the old or the new file, never at
  neither.
- prefix: the stricter, simpler model where the disk holds exactly the first
  k operations of the whole trace.

A state is {dir: {name: bytes}}; states equal in every byte are one."""

import itertools


def _file_choices(data_ops, synced, torn):
    """(kept count, how the last one kept landed) choices of a file's data
    operations: "full", "zeros" (the size, not the bytes), "half" (the first
    half of the bytes, zeros after)."""
    out = [(c, "full") for c in range(synced, len(data_ops) + 1)]
    for how in torn:
        out += [(c, how) for c in range(synced + 1, len(data_ops) + 1)]
    return out


def _build(model, ops, keep):
    names = dict(model.initial_names)
    data = dict(model.initial_data)
    for i, op in enumerate(ops):
        how = keep(i, op)
        if not how:
            continue
        kind = op[0]
        if kind == "creat":
            data.setdefault(op[3], b"")
            names[(op[1], op[2])] = op[3]
        elif kind == "write":
            _, ino, offset, chunk = op
            if how == "zeros":
                chunk = b"\0" * len(chunk)
            elif how == "half":
                chunk = chunk[: len(chunk) // 2].ljust(len(chunk), b"\0")
            old = data.get(ino, b"")
            data[ino] = old[:offset].ljust(offset, b"\0") + chunk + old[offset + len(chunk):]
        elif kind == "trunc":
            _, ino, size = op
            data[ino] = data.get(ino, b"")[:size].ljust(size, b"\0")
        elif kind == "rename":
            _, d, src, dst, ino, _ = op
            names.pop((d, src), None)
            names[(d, dst)] = ino
        elif kind == "unlink":
            names.pop((op[1], op[2]), None)
    state = {d: {} for d in model.dirs}
    for (d, name), ino in names.items():
        state[d][name] = data.get(ino, b"")
    return state


def freeze(state):
    return tuple(sorted((d, tuple(sorted(files.items()))) for d, files in state.items()))


def ordered_states(model, k, torn=("zeros",)):
    """Every state the ordered model allows after the first k operations."""
    ops = model.ops[:k]
    dir_ops, file_ops = {}, {}
    dir_sync, file_sync = {}, {}
    for i, op in enumerate(ops):
        kind = op[0]
        if kind in ("creat", "rename", "unlink"):
            dir_ops.setdefault(op[1], []).append(i)
        elif kind in ("write", "trunc"):
            file_ops.setdefault(op[1], []).append(i)
        elif kind == "fsync_dir":
            dir_sync[op[1]] = len(dir_ops.get(op[1], []))
        elif kind == "fsync":
            file_sync[op[1]] = len(file_ops.get(op[1], []))
        elif kind == "sync":
            for d, l in dir_ops.items():
                dir_sync[d] = len(l)
            for f, l in file_ops.items():
                file_sync[f] = len(l)
    dirs = sorted(dir_ops)
    files = sorted(file_ops)
    dir_choices = [range(dir_sync.get(d, 0), len(dir_ops[d]) + 1) for d in dirs]
    file_choices = [_file_choices(file_ops[f], file_sync.get(f, 0), torn) for f in files]
    for dc in itertools.product(*dir_choices):
        kept_dirs = {d: set(dir_ops[d][:c]) for d, c in zip(dirs, dc)}
        for fc in itertools.product(*file_choices):
            kept = {}
            for f, (c, last) in zip(files, fc):
                for j, i in enumerate(file_ops[f][:c]):
                    kept[i] = last if j == c - 1 else "full"
            for d in dirs:
                for i in kept_dirs[d]:
                    kept[i] = "full"
            yield _build(model, ops, lambda i, op: kept.get(i))


def prefix_state(model, k):
    return _build(model, model.ops[:k], lambda i, op: "full")


def all_states(model, torn=("zeros",)):
    """{frozen state: (state, models that allow it, first crash point, told,
    ran)} over every crash point; `told` marks a state the finished operation
    may leave, after its last call (the answer was given then); `ran` one a
    crash may leave after a program was started (its effects stay)."""
    out = {}
    n = len(model.ops)
    started = next((i for i, op in enumerate(model.ops) if op[0] == "exec"), n)
    for k in range(n + 1):
        for name, states in (("prefix", [prefix_state(model, k)]),
                             ("ordered", ordered_states(model, k, torn))):
            for state in states:
                key = freeze(state)
                entry = out.setdefault(key, [state, set(), k, False, False])
                entry[1].add(name)
                if k == n:
                    entry[3] = True
                if k > started:
                    entry[4] = True
    return out
