"""The shell's prompt on a pseudo-terminal: the CPU the shell spends while one
CREATE TRIGGER of N body lines is typed, against N. On a terminal it cannot
draw on (TERM=dumb) the lines are sent one by one, as a paste arrives, and the
terminal's line mode reads them; the prompt reads each line once, so the cost
per body line stays flat as N grows. On one it draws on (TERM=xterm, a 24 by
80 window) the line editor reads every byte as a key and draws what it
changed; a key's cost does not grow with the lines before it, so the cost per
body line stays flat too, where an editor that drew the whole input again at
every key would show it growing with N.

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/prompt_bench.py

Environment (defaults in brackets):
  BENCH_PROMPT_TERM [dumb]             dumb or xterm
  BENCH_PROMPT_LINES [250,1000,4000]   body lines of the trigger, one run each
  BENCH_REPEATS [3]                    runs of each size; the median is shown
  BENCH_PROMPT_HINT [0]                1: the history holds the trigger, so
                                       that the editor shows the rest of it
                                       as the hint all along (xterm)
The CPU is the shell process's user + system time (from wait4), less that of
a run typing nothing (start-up, opening the database, leaving).
"""

import fcntl
import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile
import termios

PASSPHRASE = "bench passphrase"
CODE = "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"
PROMPT = b"> "
# The editor's prompt for a new statement, drawn after the one before ended.
FRESH_PROMPT = b"\r\n\r\x1b[Jquorvel> "


def one_shot(*args):
    rfd, wfd = os.pipe()
    os.write(wfd, PASSPHRASE.encode() + b"\n")
    os.close(wfd)
    try:
        subprocess.run([sys.executable, "-c", CODE, "--passphrase-fd", str(rfd), *args], check=True, pass_fds=(rfd,))
    finally:
        os.close(rfd)


def new_database(path):
    one_shot("--create", path, "CREATE TABLE ev (id INTEGER PRIMARY KEY)")
    one_shot(path, "CREATE TABLE log (n INTEGER PRIMARY KEY, m TEXT)")


def trigger_lines(n, name):
    lines = [f"CREATE TRIGGER {name} AFTER INSERT ON ev FOR EACH ROW BEGIN"]
    lines += [f"  INSERT INTO log VALUES (NEW.id * 100000 + {i}, 'line {i}; END');" for i in range(n)]
    return lines + ["END;"]


def run_prompt(db, lines, term, hint=False):
    """The shell's CPU seconds while `lines` are typed at its prompt (with
    `hint`, after the same text was typed in an earlier run)."""
    rfd, wfd = os.pipe()
    os.write(wfd, PASSPHRASE.encode() + b"\n")
    os.close(wfd)
    os.set_inheritable(rfd, True)
    home = tempfile.mkdtemp(prefix="prompt_bench_home_")
    if hint and lines:
        # The history file's form: a line an entry, its line feeds escaped.
        history = os.path.join(home, ".local", "share", "quorvel", "history")
        os.makedirs(os.path.dirname(history))
        with open(history, "w") as f:
            f.write("\n".join(lines).replace("\\", "\\\\").replace("\n", "\\n") + "\n")
    env = dict(os.environ, TERM=term, HOME=home)
    env.pop("NO_COLOR", None)
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, "-c", CODE, "--passphrase-fd", str(rfd), db], env)
    os.close(rfd)
    fcntl.ioctl(fd, termios.TIOCSWINSZ, b"".join(n.to_bytes(2, sys.byteorder) for n in (24, 80, 0, 0)))
    out = b""
    if term == "dumb":
        todo = b"".join(line.encode() + b"\n" for line in lines) + b"\x04"
    else:
        # Keys: Enter ends a line (and the statement at its end). Ctrl-D goes
        # once the next prompt is drawn: sent while the statement runs, the
        # terminal's line mode would take it.
        todo = b"".join(line.encode() + b"\r" for line in lines)
    # The first prompt, then the lines; the terminal's echo and the shell's
    # output are read as they come so that neither side waits on the other.
    while not (out.endswith(PROMPT) if term == "dumb" else b"quorvel> " in out):
        out += os.read(fd, 65536)
    os.set_blocking(fd, False)
    sent = 0
    eof_sent = term == "dumb"
    if not todo and not eof_sent:
        os.write(fd, b"\x04")
        eof_sent = True
    while True:
        want_write = [fd] if sent < len(todo) else []
        r, w, _ = select.select([fd], want_write, [], 120)
        if not r and not w:
            raise RuntimeError("the shell stopped answering")
        if w:
            # One line at a time: the terminal's line discipline takes a line
            # whole, and Ctrl-D only at the start of one. Keys go in pieces
            # the terminal takes without waiting: a write that waited for the
            # shell, itself waiting for its output to be read, would wait for
            # ever.
            end = todo.find(b"\n", sent) + 1 or min(len(todo), sent + 256)
            try:
                sent += os.write(fd, todo[sent:end])
            except BlockingIOError:
                pass
        if r:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                continue
            except OSError:
                break
            if not chunk:
                break
            out = out[-4096:] + chunk[-4096:]
            if not eof_sent and sent == len(todo) and FRESH_PROMPT in out:
                os.write(fd, b"\x04")
                eof_sent = True
    _, status, usage = os.wait4(pid, 0)
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0 or b"Error" in out:
        raise RuntimeError(f"the shell failed: {out[-2000:]!r}")
    return usage.ru_utime + usage.ru_stime


def main():
    term = os.environ.get("BENCH_PROMPT_TERM", "dumb")
    hint = os.environ.get("BENCH_PROMPT_HINT", "0") == "1"
    sizes = [int(x) for x in os.environ.get("BENCH_PROMPT_LINES", "250,1000,4000").split(",")]
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    base = tempfile.mkdtemp(prefix="prompt_bench_")
    db = os.path.join(base, "bench.qdb")
    new_database(db)
    idle = statistics.median(run_prompt(db, [], term) for _ in range(repeats))
    print(f"start-up and leaving, nothing typed: {idle:.3f} s CPU")
    print(f"{'body lines':>10} {'CPU s':>8} {'us per line':>12}")
    for n in sizes:
        runs = []
        for k in range(repeats):
            runs.append(run_prompt(db, trigger_lines(n, f"tr_{n}_{k}"), term, hint) - idle)
        cpu = statistics.median(runs)
        print(f"{n:>10} {cpu:>8.3f} {cpu / n * 1e6:>12.1f}")


if __name__ == "__main__":
    main()
