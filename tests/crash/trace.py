"""The file-system calls of one operation, as strace records them, turned
into the logical operations a crash model reasons about: create, write,
truncate, rename and unlink of names in the vault's directories, and the
fsync barriers on files and directories. A program started by the traced
process (any exec after its own) is kept as an "exec" mark: what a run did
outside the vault cannot be undone by a crash.

strace runs with -f -y -xx: every string and every descriptor's path comes
out as \\xNN escapes, so no byte of a path or of written data is ambiguous.
Calls that failed change nothing and are no barrier."""

import os
import re

TRACED = ("openat,open,creat,write,pwrite64,writev,pwritev,fsync,fdatasync,sync,syncfs,"
          "rename,renameat,renameat2,unlink,unlinkat,ftruncate,truncate,close,lseek,"
          "link,linkat,symlink,symlinkat,mkdir,mkdirat,rmdir,dup,dup2,dup3,fcntl,execve,execveat,"
          "clone,clone3,fork,vfork")


def strace_prefix(out, inject=()):
    """The command prefix that records a run into `out`; `inject` adds
    strace -e inject=... rules (a failing call at a chosen ordinal)."""
    prefix = ["strace", "-f", "-y", "-xx", "-s", "1048576", "-o", out, "-e", f"trace={TRACED}"]
    for rule in inject:
        prefix += ["-e", f"inject={rule}"]
    return prefix


LINE = re.compile(r"^(\d+) +(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\) += (.*)$")
HEX = re.compile(r"\\x([0-9a-f]{2})")
FD = re.compile(r"^(-?\d+|AT_FDCWD)<((?:\\x[0-9a-f]{2})*)>")


def unhex(text):
    return bytes(int(h, 16) for h in HEX.findall(text))


def split_args(text):
    """Top-level arguments; -xx leaves no comma inside a string."""
    out, depth, cur = [], 0, ""
    for ch in text:
        if ch in "[{(":
            depth += 1
        elif ch in "]})":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def fd_arg(token):
    """(descriptor number, path) of a -y annotated descriptor."""
    m = FD.match(token)
    if not m:
        return None, None
    number = m.group(1)
    return (None if number == "AT_FDCWD" else int(number)), os.fsdecode(unhex(m.group(2)))


def string_arg(token):
    assert token.startswith('"'), token
    return os.fsdecode(unhex(token[1:token.rindex('"')]))


def raw_calls(path):
    """(tid, name, args, result) of each finished call, the pieces strace
    splits over an interruption by another thread joined."""
    pending = {}
    with open(path) as f:
        for line in f:
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            tid, rest = m.group(1), m.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[tid] = rest[: -len("<unfinished ...>")].rstrip()
                continue
            if rest.startswith("<... "):
                head = pending.pop(tid, None)
                if head is None:
                    continue
                rest = head + rest[rest.index("resumed>") + len("resumed>"):]
            c = CALL.match(rest)
            if c:
                yield tid, c.group(1), c.group(2), c.group(3)


class Model:
    """The names of the watched directories, the descriptors open on them,
    and the logical operations in the order they were made."""

    def __init__(self, dirs, snapshot):
        self.dirs = set(dirs)
        self.names = {}      # (dir, name) -> inode
        self.data = {}       # inode -> bytes, as every operation left it
        self.next_inode = 0
        for d in dirs:
            for name, content in snapshot.get(d, {}).items():
                ino = self._new(content)
                self.names[(d, name)] = ino
        self.initial_names = dict(self.names)
        self.initial_data = dict(self.data)
        # Each process has its own descriptor table (threads share theirs):
        # a child that closes what it inherited leaves its parent's open.
        self.tables = {}     # tid -> (descriptors, offsets)
        self.parents = {}    # tid -> (parent tid, shares the parent's table)
        self.fds = {}        # descriptor -> ("dir", path) | ("file", inode)
        self.offsets = {}
        self.ops = []
        self.execs = 0

    def _new(self, content=b""):
        ino = self.next_inode
        self.next_inode += 1
        self.data[ino] = content
        return ino

    def _where(self, path):
        d, name = os.path.split(path)
        return (d, name) if d in self.dirs else None

    def _table(self, tid):
        if tid not in self.tables:
            parent, shared = self.parents.get(tid, (None, False))
            if parent is None:
                self.tables[tid] = ({}, {})
            else:
                fds, offsets = self._table(parent)
                self.tables[tid] = (fds, offsets) if shared else (dict(fds), dict(offsets))
        return self.tables[tid]

    def feed(self, name, args, result, tid=None):
        if result.startswith("-1") or result.startswith("?"):
            return
        self.fds, self.offsets = self._table(tid)
        if name in ("clone", "clone3", "fork", "vfork"):
            return
        if name in ("execve", "execveat"):
            # The first is the traced command itself.
            self.execs += 1
            if self.execs > 1:
                self.ops.append(("exec",))
            return
        a = split_args(args)
        if name in ("openat", "open", "creat"):
            if name == "openat":
                _, base = fd_arg(a[0])
                path, flags = string_arg(a[1]), a[2]
            else:
                base, path = None, string_arg(a[0])
                flags = a[1] if name == "open" else "O_CREAT|O_WRONLY|O_TRUNC"
            full = path if path.startswith("/") else os.path.join(base or "/", path)
            fd, _ = fd_arg(result)
            if full in self.dirs:
                self.fds[fd] = ("dir", full)
                return
            where = self._where(full)
            if where is None:
                self.fds.pop(fd, None)
                return
            ino = self.names.get(where)
            if ino is None:
                assert "O_CREAT" in flags, (full, flags)
                ino = self._new()
                self.names[where] = ino
                self.ops.append(("creat", where[0], where[1], ino))
            elif "O_TRUNC" in flags and self.data[ino]:
                self.data[ino] = b""
                self.ops.append(("trunc", ino, 0))
            self.fds[fd] = ("file", ino)
            self.offsets[fd] = len(self.data[ino]) if "O_APPEND" in flags else 0
        elif name in ("write", "pwrite64"):
            fd, _ = fd_arg(a[0])
            kind = self.fds.get(fd)
            if not kind:
                return
            assert kind[0] == "file", (name, args)
            done = int(result.split()[0])
            data = unhex(a[1])[:done]
            ino = kind[1]
            offset = int(a[3]) if name == "pwrite64" else self.offsets[fd]
            old = self.data[ino]
            new = old[:offset].ljust(offset, b"\0") + data + old[offset + len(data):]
            self.data[ino] = new
            self.ops.append(("write", ino, offset, data))
            if name == "write":
                self.offsets[fd] = offset + len(data)
        elif name in ("writev", "pwritev"):
            fd, _ = fd_arg(a[0])
            assert fd not in self.fds, "vectored write to a watched file is not modelled"
        elif name == "lseek":
            fd, _ = fd_arg(a[0])
            if self.fds.get(fd, ("",))[0] == "file":
                self.offsets[fd] = int(result.split()[0])
        elif name == "ftruncate":
            fd, _ = fd_arg(a[0])
            kind = self.fds.get(fd)
            if kind and kind[0] == "file":
                size = int(a[1])
                self.data[kind[1]] = self.data[kind[1]][:size].ljust(size, b"\0")
                self.ops.append(("trunc", kind[1], size))
        elif name in ("fsync", "fdatasync"):
            fd, _ = fd_arg(a[0])
            kind = self.fds.get(fd)
            if kind and kind[0] == "dir":
                self.ops.append(("fsync_dir", kind[1]))
            elif kind:
                self.ops.append(("fsync", kind[1]))
        elif name in ("sync", "syncfs"):
            self.ops.append(("sync",))
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                src, dst = string_arg(a[0]), string_arg(a[1])
            else:
                _, b1 = fd_arg(a[0])
                _, b2 = fd_arg(a[2])
                src = os.path.join(b1 or "/", string_arg(a[1]))
                dst = os.path.join(b2 or "/", string_arg(a[3]))
            ws, wd = self._where(src), self._where(dst)
            if ws is None and wd is None:
                return
            assert ws is not None and wd is not None and ws[0] == wd[0], (src, dst)
            ino = self.names.pop(ws)
            self.names[wd] = ino
            self.ops.append(("rename", ws[0], ws[1], wd[1], ino, self.data[ino]))
        elif name in ("unlink", "unlinkat"):
            if name == "unlink":
                path = string_arg(a[0])
            else:
                _, base = fd_arg(a[0])
                path = os.path.join(base or "/", string_arg(a[1]))
            where = self._where(path)
            if where is None:
                return
            assert "AT_REMOVEDIR" not in args, path
            self.names.pop(where)
            self.ops.append(("unlink", where[0], where[1]))
        elif name == "close":
            fd, _ = fd_arg(a[0])
            self.fds.pop(fd, None)
            self.offsets.pop(fd, None)
        elif name in ("dup", "dup2", "dup3", "fcntl"):
            fd, _ = fd_arg(a[0])
            if fd in self.fds and (name != "fcntl" or "F_DUPFD" in args):
                new, _ = fd_arg(result)
                self.fds[new] = self.fds[fd]
                self.offsets[new] = self.offsets.get(fd, 0)
        elif name in ("link", "linkat", "symlink", "symlinkat", "mkdir", "mkdirat", "rmdir"):
            assert not any(d in args for d in self._hex_dirs()), f"{name} in a watched directory"

    def _hex_dirs(self):
        return ["".join(f"\\x{b:02x}" for b in os.fsencode(d)) for d in self.dirs]


def record(trace_path, dirs, snapshot):
    model = Model(dirs, snapshot)
    # Who made each process or thread, found first: a child's calls may be
    # written before its parent's call returns.
    for tid, name, args, result in raw_calls(trace_path):
        if name in ("clone", "clone3", "fork", "vfork") and result.split()[0].isdigit():
            model.parents[result.split()[0]] = (tid, "CLONE_FILES" in args)
    for tid, name, args, result in raw_calls(trace_path):
        model.feed(name, args, result, tid)
    return model


def snapshot(dirs):
    """{dir: {name: bytes}} of the regular files in each directory (a
    watched subdirectory is a directory of its own)."""
    out = {}
    for d in dirs:
        out[d] = {}
        for name in sorted(os.listdir(d)):
            if not os.path.isfile(os.path.join(d, name)):
                continue
            with open(os.path.join(d, name), "rb") as f:
                out[d][name] = f.read()
    return out
