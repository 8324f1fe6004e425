"""ALTER TABLE RENAME COLUMN on a table that views and materialized views
read: the microseconds of one rename and back (two statements), in
autocommit on an in-memory database, for a bare table and for a table with
readers (a materialized view of a join; then views of several shapes too).

    PYTHONPATH=build/<dir>/py .venv/bin/python bench/rename_bench.py

Sizes come from the environment (defaults in brackets):
  BENCH_RENAMES [400]   renames and back per shape
  BENCH_SHAPE [all]     one shape by its number (0, 1, 2), run once without
                        warming up or timing: for counting instructions, as
                        the difference of two runs under callgrind, e.g.
                        BENCH_SHAPE=1 BENCH_RENAMES=50 and =250, the
                        inclusive count of `SessionState::execute` over 400
"""

import os
import time

from rerevuziz import _core

KEY = "bench passphrase: correct horse battery staple"
RENAMES = int(os.environ.get("BENCH_RENAMES", 400))

TABLES = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, c INTEGER)",
    "INSERT INTO t VALUES (1, 10, 100), (2, 20, 200)",
    "INSERT INTO u VALUES (1, 1, 5), (2, 2, 6)",
]
MATVIEW = ["CREATE MATERIALIZED VIEW mj AS SELECT t.id, t.a, u.c FROM t JOIN u ON u.tid = t.id"]
VIEWS = [
    "CREATE VIEW v1 AS SELECT id, a FROM t WHERE b > 0",
    "CREATE VIEW v2 AS SELECT t.a, u.c FROM t JOIN u ON u.tid = t.id",
    "CREATE VIEW v3 AS SELECT id, (SELECT max(c) FROM u WHERE u.tid = t.id) AS m FROM t",
    "CREATE VIEW v4 AS SELECT * FROM t",
]
SHAPES = [("bare table", []), ("one matview of a join", MATVIEW), ("matview and four views", MATVIEW + VIEWS)]


def per_rename(statements):
    db = _core.connect(key=KEY, options=_core.DatabaseOptions(argon2_profile="iot"))
    for s in TABLES + statements:
        db.execute(s)
    for _ in range(20):
        db.execute("ALTER TABLE t RENAME COLUMN a TO z")
        db.execute("ALTER TABLE t RENAME COLUMN z TO a")
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(RENAMES):
            db.execute("ALTER TABLE t RENAME COLUMN a TO z")
            db.execute("ALTER TABLE t RENAME COLUMN z TO a")
        took = (time.perf_counter() - start) / RENAMES * 1e6
        best = took if best is None else min(best, took)
    db.close()
    return best


def once(statements):
    db = _core.connect(key=KEY, options=_core.DatabaseOptions(argon2_profile="iot"))
    for s in TABLES + statements:
        db.execute(s)
    for _ in range(RENAMES):
        db.execute("ALTER TABLE t RENAME COLUMN a TO z")
        db.execute("ALTER TABLE t RENAME COLUMN z TO a")
    db.close()


def main():
    if "BENCH_SHAPE" in os.environ:
        once(SHAPES[int(os.environ["BENCH_SHAPE"])][1])
        return
    for name, statements in SHAPES:
        print(f"  {name:<24} {per_rename(statements):8.1f} us per rename and back")


if __name__ == "__main__":
    main()
