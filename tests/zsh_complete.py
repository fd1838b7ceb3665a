"""zsh's own completion system at a pseudo-terminal: an interactive zsh that
runs compinit with the given directory first on its fpath, is given each
command line and a Tab, and reports the matches its completion functions
added (compadd is wrapped to print them after zsh's own filtering).

usage: zsh_complete.py <fpath directory> <command line>...
prints one line per command line: its matches, sorted, separated by spaces."""

import os
import pty
import select
import sys
import time

END = "@@END@@"

SETUP = r"""
setopt interactive_comments
unsetopt zle_bracketed_paste
PS1='' PS2='' RPS1=''
fpath=(%(fpath)s $fpath)
autoload -Uz compinit && compinit -u -d "$HOME/.zcompdump"
zstyle ':completion:*' list-prompt ''
zstyle ':completion:*' menu no
compadd() {
  # What zsh itself asks for with -O, -A or -D is not a match offered.
  local arg
  for arg in "$@"; do
    [[ $arg == - || $arg == -- ]] && break
    if [[ $arg == -[OAD]* ]]; then builtin compadd "$@"; return $?; fi
  done
  local -a __hits
  builtin compadd -A __hits "$@"
  local hit
  for hit in $__hits; do print -r -- "@@HIT@@$hit"; done
  builtin compadd "$@"
}
_report_end() { print -r -- "%(end)s"; BUFFER=''; }
zle -N _report_end
bindkey '^T' _report_end
print -r -- REA""DY
"""


def read_until(fd, marker, timeout=20.0):
    data = b""
    deadline = time.monotonic() + timeout
    while marker.encode() not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            raise SystemExit(f"zsh_complete: no {marker!r} in {data[-2000:]!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                raise SystemExit(f"zsh_complete: zsh ended; output {data[-2000:]!r}")
            data += chunk
    return data.decode(errors="replace")


def main():
    fpath_dir, lines = sys.argv[1], sys.argv[2:]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp("zsh", ["zsh", "-f", "-i"])
    os.write(fd, (SETUP % {"fpath": fpath_dir, "end": END}).encode())
    # The terminal echoes what is typed; the quotes keep the echo from
    # looking like the answer.
    read_until(fd, "READY\r\n")
    for line in lines:
        os.write(fd, line.encode() + b"\t\x14")
        out = read_until(fd, END + "\r\n")
        hits = sorted({part.split("\r")[0].split("\n")[0]
                       for part in out.split("@@HIT@@")[1:]})
        print(" ".join(hits))
    os.write(fd, b"exit\n")
    os.close(fd)
    os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
