"""Catalog growth: N CREATE VIEW statements (then N CREATE TABLE statements)
one by one in autocommit on a file database, through the Python module and
beside Python's sqlite3 doing the same. Prints the seconds of each tenth of
the run, so a cost that grows with the catalog shows as a rising row.

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/ddl_bench.py

Sizes come from the environment (defaults in brackets):
  BENCH_VIEWS [5000]    views created
  BENCH_TABLES [1000]   tables created after the views
"""

import os
import sqlite3
import tempfile
import time

from rerevuziz import _core

KEY = "bench passphrase: correct horse battery staple"
VIEWS = int(os.environ.get("BENCH_VIEWS", 5000))
TABLES = int(os.environ.get("BENCH_TABLES", 1000))


def run(execute, statements):
    """Seconds of each tenth of the statements, and the total."""
    step = max(1, len(statements) // 10)
    tenths = []
    start = last = time.perf_counter()
    for i, sql in enumerate(statements, 1):
        execute(sql)
        if i % step == 0:
            now = time.perf_counter()
            tenths.append(now - last)
            last = now
    return tenths, time.perf_counter() - start


def report(name, tenths, total):
    print(f"  {name:<10} total {total:7.2f} s   per tenth: " + " ".join(f"{t:.2f}" for t in tenths))


def main():
    views = [f"CREATE VIEW v{i} AS SELECT id, a FROM t WHERE id > {i}" for i in range(VIEWS)]
    tables = [f"CREATE TABLE t{i} (id INTEGER PRIMARY KEY, a TEXT, b INTEGER)" for i in range(TABLES)]
    with tempfile.TemporaryDirectory() as d:
        db = _core.connect(os.path.join(d, "ddl.qdb"), key=KEY, create=True,
                           options=_core.DatabaseOptions(argon2_profile="iot"))
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)")
        lite = sqlite3.connect(os.path.join(d, "ddl.sqlite"), isolation_level=None)
        lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT)")
        print(f"{VIEWS} CREATE VIEW")
        report("quorvel", *run(db.execute, views))
        report("sqlite3", *run(lite.execute, views))
        print(f"{TABLES} CREATE TABLE (after the views)")
        report("quorvel", *run(db.execute, tables))
        report("sqlite3", *run(lite.execute, tables))
        db.close()
        lite.close()


if __name__ == "__main__":
    main()
