"""The command-line shell against the sqlite3 shell, in one run, on one machine
and on the same data: reading a dump script of N single-row INSERTs inside one
transaction (`.read`), and writing a whole N-row table as CSV (one-shot SELECT
in csv mode, output to /dev/null).

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/shell_bench.py

Environment (defaults in brackets):
  BENCH_SHELL_ROWS [1000000]   rows of the table
  BENCH_REPEATS [3]            timed runs of each workload; the median is shown
  BENCH_DIR [a temp dir]       where the files go
The sqlite3 shell is the `sqlite3` program on PATH; without it only Quorvel's
figures are printed. Each engine's CSV output is checked for the same number
of lines. The target is at least half the sqlite3 shell's rate.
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


def write_dump(path, rows):
    with open(path, "w") as f:
        f.write("BEGIN TRANSACTION;\nCREATE TABLE t (\n  id INTEGER NOT NULL,\n  name TEXT,\n  score REAL,\n"
                "  PRIMARY KEY (id)\n);\n")
        for i in range(rows):
            f.write(f"INSERT INTO t (id, name, score) VALUES ({i}, 'name {i} O''Brien', {i * 0.25});\n")
        f.write("COMMIT;\n")


def timed(cmd, stdin=None, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    r = subprocess.run(cmd, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, text=False)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[-1]!r} failed: {r.stderr.decode(errors='replace')[-500:]}")
    return elapsed


def median_of(repeats, fn):
    return statistics.median(fn() for _ in range(repeats))


def main():
    rows = int(os.environ.get("BENCH_SHELL_ROWS", "1000000"))
    repeats = int(os.environ.get("BENCH_REPEATS", "3"))
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="shell_bench_")
    os.makedirs(base, exist_ok=True)
    dump = os.path.join(base, "dump.sql")
    write_dump(dump, rows)
    sqlite = shutil.which("sqlite3")
    print(f"rows={rows} repeats={repeats} dump={os.path.getsize(dump) / 1e6:.1f} MB")

    def fresh(name):
        for suffix in ("", ".quorvel-keys", ".quorvel-audit"):
            p = os.path.join(base, name + suffix)
            if os.path.exists(p):
                os.remove(p)
        return os.path.join(base, name)

    def quorvel_read():
        db = fresh("q.db")
        subprocess.run(SHELL + ["--create", "--passphrase", KEY, db, "SELECT 1"], check=True, capture_output=True)
        return timed(SHELL + ["--passphrase", KEY, db], stdin=open(f"{dump}.cmd", "rb"))

    def sqlite_read():
        db = fresh("s.db")
        return timed([sqlite, db, f".read {dump}"])

    with open(f"{dump}.cmd", "w") as f:
        f.write(f".read {dump}\n")

    results = {}
    results["read", "quorvel"] = median_of(repeats, quorvel_read)
    if sqlite:
        results["read", "sqlite3"] = median_of(repeats, sqlite_read)

    qdb, sdb = os.path.join(base, "q.db"), os.path.join(base, "s.db")
    results["csv", "quorvel"] = median_of(
        repeats, lambda: timed(SHELL + ["--passphrase", KEY, "--mode", "csv", qdb, "SELECT * FROM t"]))
    if sqlite:
        results["csv", "sqlite3"] = median_of(repeats, lambda: timed([sqlite, "-csv", "-header", sdb, "SELECT * FROM t"]))
        # Both write the same number of lines.
        q = subprocess.run(SHELL + ["--passphrase", KEY, "--mode", "csv", qdb, "SELECT * FROM t"], capture_output=True)
        s = subprocess.run([sqlite, "-csv", "-header", sdb, "SELECT * FROM t"], capture_output=True)
        assert q.stdout.count(b"\n") == s.stdout.count(b"\n") == rows + 1, (q.stdout.count(b"\n"), s.stdout.count(b"\n"))

    for work in ("read", "csv"):
        q = results[work, "quorvel"]
        line = f"{work:5} quorvel {q:8.3f}s  {rows / q:12,.0f} rows/s"
        if (work, "sqlite3") in results:
            s = results[work, "sqlite3"]
            line += f"   sqlite3 {s:8.3f}s  {rows / s:12,.0f} rows/s   ratio {s / q:5.2f}x (target >= 0.5x)"
        print(line)
    if not os.environ.get("BENCH_DIR"):
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
