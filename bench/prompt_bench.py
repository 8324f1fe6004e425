"""The shell's prompt on a pseudo-terminal it cannot draw on (TERM=dumb): the
CPU the shell spends while one CREATE TRIGGER of N body lines is typed (sent
line by line, as a paste arrives), against N. The prompt reads each line once,
so the cost per body line stays flat as N grows; a prompt that re-read the
pending text at every line would show a cost per line growing with N.

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/prompt_bench.py

Environment (defaults in brackets):
  BENCH_PROMPT_LINES [250,1000,4000]   body lines of the trigger, one run each
  BENCH_REPEATS [3]                    runs of each size; the median is shown
The CPU is the shell process's user + system time (from wait4), less that of
a run typing nothing (start-up, opening the database, leaving).
"""

import os
import pty
import select
import statistics
import subprocess
import sys
import tempfile

PASSPHRASE = "bench passphrase"
CODE = "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"
PROMPT = b"> "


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


def run_prompt(db, lines):
    """The shell's CPU seconds while `lines` are typed at its prompt."""
    rfd, wfd = os.pipe()
    os.write(wfd, PASSPHRASE.encode() + b"\n")
    os.close(wfd)
    os.set_inheritable(rfd, True)
    env = dict(os.environ, TERM="dumb", HOME=tempfile.mkdtemp(prefix="prompt_bench_home_"))
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(sys.executable, [sys.executable, "-c", CODE, "--passphrase-fd", str(rfd), db], env)
    os.close(rfd)
    out = b""
    todo = b"".join(line.encode() + b"\n" for line in lines) + b"\x04"
    # The first prompt, then the lines; the terminal's echo and the shell's
    # output are read as they come so that neither side waits on the other.
    while not out.endswith(PROMPT):
        out += os.read(fd, 65536)
    sent = 0
    while True:
        want_write = [fd] if sent < len(todo) else []
        r, w, _ = select.select([fd], want_write, [], 120)
        if not r and not w:
            raise RuntimeError("the shell stopped answering")
        if w:
            # One line at a time: the terminal's line discipline takes a line
            # whole, and Ctrl-D only at the start of one.
            end = todo.find(b"\n", sent) + 1 or len(todo)
            sent += os.write(fd, todo[sent:end])
        if r:
            try:
                chunk = os.read(fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk[-4096:]
    _, status, usage = os.wait4(pid, 0)
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0 or b"Error" in out:
        raise RuntimeError(f"the shell failed: {out[-2000:]!r}")
    return usage.ru_utime + usage.ru_stime


def main():
    sizes = [int(x) for x in os.environ.get("BENCH_PROMPT_LINES", "250,1000,4000").split(",")]
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    base = tempfile.mkdtemp(prefix="prompt_bench_")
    db = os.path.join(base, "bench.qdb")
    new_database(db)
    idle = statistics.median(run_prompt(db, []) for _ in range(repeats))
    print(f"start-up and leaving, nothing typed: {idle:.3f} s CPU")
    print(f"{'body lines':>10} {'CPU s':>8} {'us per line':>12}")
    for n in sizes:
        runs = []
        for k in range(repeats):
            runs.append(run_prompt(db, trigger_lines(n, f"tr_{n}_{k}")) - idle)
        cpu = statistics.median(runs)
        print(f"{n:>10} {cpu:>8.3f} {cpu / n * 1e6:>12.1f}")


if __name__ == "__main__":
    main()
