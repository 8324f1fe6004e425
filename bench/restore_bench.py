"""Restoring a dump whose text value holds many line breaks: the script piped
into a shell that creates a new file (as a user restores a `.dump`), and the
same script through `.read`, beside the sqlite3 shell reading it, at 50,000,
100,000, 200,000, 800,000 and 1,600,000 line breaks. The shell reads a script
line by line; a restore linear in its script keeps the time per break (net of
the shell's start-up) about level as the breaks grow.

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/restore_bench.py

Environment (defaults in brackets):
  BENCH_RESTORE_BREAKS [50000,100000,200000,800000,1600000]  line breaks in the value
  BENCH_REPEATS [3]     timed runs of each; the median is shown
  BENCH_DIR [a temp dir]  where the files go
The sqlite3 shell is the `sqlite3` program on PATH; without it only Quorvel's
figures are printed. Each restore is checked: the value comes back whole.
The start-up of a shell (a one-line script) is timed too, and taken off.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

KEY = "bench passphrase: correct horse battery staple"
SHELL = [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.cli_main(sys.argv))"]


def write_dump(path, breaks):
    value = "line of text\n" * breaks
    with open(path, "w") as f:
        f.write("BEGIN TRANSACTION;\nCREATE TABLE t (\n  id INTEGER NOT NULL,\n  body TEXT,\n  PRIMARY KEY (id)\n);\n")
        f.write("INSERT INTO t (id, body) VALUES (1, '" + value + "');\n")
        f.write("COMMIT;\n")
    return len(value)


def timed(cmd, stdin=None):
    start = time.perf_counter()
    r = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if r.returncode != 0 or b"Error" in r.stderr:
        raise RuntimeError(f"{cmd[-1]!r} failed: {r.stderr.decode(errors='replace')[-500:]}")
    return elapsed


def main():
    sizes = [int(x) for x in os.environ.get("BENCH_RESTORE_BREAKS", "50000,100000,200000,800000,1600000").split(",")]
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="restore_bench_")
    os.makedirs(base, exist_ok=True)
    sqlite = shutil.which("sqlite3")

    def fresh(name):
        for suffix in ("", ".quorvel-keys", ".quorvel-audit"):
            p = os.path.join(base, name + suffix)
            if os.path.exists(p):
                os.remove(p)
        return os.path.join(base, name)

    def quorvel_piped(script):
        with open(script, "rb") as f:
            return timed(SHELL + ["--create", "--passphrase", KEY, fresh("q.db")], stdin=f)

    def quorvel_read(script):
        db = fresh("q.db")
        subprocess.run(SHELL + ["--create", "--passphrase", KEY, db, "SELECT 1"], check=True, capture_output=True)
        with open(script + ".cmd", "w") as f:
            f.write(f".read {script}\n")
        with open(script + ".cmd", "rb") as f:
            return timed(SHELL + ["--passphrase", KEY, db], stdin=f)

    def sqlite_read(script):
        return timed([sqlite, fresh("s.db"), f".read {script}"])

    def check(breaks, length):
        out = subprocess.run(SHELL + ["--passphrase", KEY, os.path.join(base, "q.db"),
                                      "SELECT length(body) FROM t"], capture_output=True, text=True, check=True)
        if str(length) not in out.stdout:
            raise RuntimeError(f"{breaks} breaks: the value did not come back whole: {out.stdout!r}")

    empty = os.path.join(base, "empty.sql")
    with open(empty, "w") as f:
        f.write("SELECT 1;\n")
    piped_start = statistics.median(quorvel_piped(empty) for _ in range(repeats))
    read_start = statistics.median(quorvel_read(empty) for _ in range(repeats))
    print(f"repeats={repeats}; a shell with a one-line script takes {piped_start:.3f} s piped, {read_start:.3f} s "
          f"through .read (taken off the figures below); load {os.getloadavg()}")
    header = (f"{'breaks':>8} {'piped s':>8} {'net s':>7} {'us/break':>9} {'.read s':>8} {'net s':>7} "
              f"{'us/break':>9}")
    if sqlite:
        header += f" {'sqlite3 s':>10}"
    print(header)
    for breaks in sizes:
        script = os.path.join(base, f"dump_{breaks}.sql")
        length = write_dump(script, breaks)
        piped = statistics.median(quorvel_piped(script) for _ in range(repeats))
        check(breaks, length)
        read = statistics.median(quorvel_read(script) for _ in range(repeats))
        check(breaks, length)
        net_piped, net_read = max(0.0, piped - piped_start), max(0.0, read - read_start)
        line = (f"{breaks:>8} {piped:>8.3f} {net_piped:>7.3f} {net_piped / breaks * 1e6:>9.2f} {read:>8.3f} "
                f"{net_read:>7.3f} {net_read / breaks * 1e6:>9.2f}")
        if sqlite:
            line += f" {statistics.median(sqlite_read(script) for _ in range(repeats)):>10.3f}"
        print(line)


if __name__ == "__main__":
    main()
