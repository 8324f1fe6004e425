"""`SELECT * FROM t` through the Python module over a table of INTEGER,
INTEGER and short TEXT columns: the query alone (the rows stay in the result
object), the query with every row turned into a Python tuple, and the
statement run as a script (never compiled: the plain projection scan).

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/select_all_bench.py [database file]

A database file given on the command line is created and filled when missing
and reused otherwise, so two builds of the module can be compared on the same
file (run them alternately, pinned to one core with taskset, and compare the
medians). Without one, a temporary file is used.

Sizes come from the environment (defaults in brackets):
  BENCH_ROWS [1000000]   rows in the table
  BENCH_REPEATS [5]      runs of each measurement; the median is printed
"""

import os
import statistics
import sys
import tempfile
import time

import rerevuziz as qv

KEY = "bench passphrase: correct horse battery staple"
ROWS = int(os.environ.get("BENCH_ROWS", 1_000_000))
REPEATS = max(1, int(os.environ.get("BENCH_REPEATS", 5)))


def fill(db):
    # A 1000-row key table crossed with itself gives the rows in one statement.
    side = 1000
    db.execute("CREATE TABLE k (i INTEGER PRIMARY KEY)")
    db.execute("BEGIN")
    for i in range(side):
        db.execute("INSERT INTO k VALUES ($1)", (i,))
    db.execute("COMMIT")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)")
    db.execute(
        "INSERT INTO t SELECT a.i * 1000 + b.i, b.i % 97, 'item-' || (a.i * 1000 + b.i) FROM k a, k b "
        f"WHERE a.i * 1000 + b.i < {ROWS}")


def median_ms(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.mkdtemp(), "select_all.qv")
    fresh = not os.path.exists(path)
    db = qv.connect(path, key=KEY, create=fresh)
    if fresh:
        fill(db)
    count = len(db.query("SELECT * FROM t"))
    if count != ROWS:
        raise SystemExit(f"{path} holds {count} rows, BENCH_ROWS is {ROWS}")
    query = median_ms(lambda: db.query("SELECT * FROM t"))
    rows = median_ms(lambda: db.query("SELECT * FROM t").rows)
    script = median_ms(lambda: db.execute_script("SELECT * FROM t"))
    print(f"rows={count} query_ms={query:.1f} query_and_tuples_ms={rows:.1f} script_ms={script:.1f}")
    db.close()


if __name__ == "__main__":
    main()
