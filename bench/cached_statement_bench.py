"""Cached statements of the shapes whose names and operands are worked out
before they run: a UNION and a UNION ALL of two ranges with ORDER BY, a
derived table three levels deep over a range, and a point lookup by `$1`,
each run BENCH_CALLS times from its statement cache with parameters that
change on every call (so no result is served from the result cache), over an
in-memory table and a table in a database file.

One build:

    PYTHONPATH=build/dev/py .venv/bin/python bench/cached_statement_bench.py

Two builds, interleaved (each round runs every workload under one build and
then under the other, in alternating order) and pinned to the same cores:

    taskset -c 2,3 .venv/bin/python bench/cached_statement_bench.py \\
        --compare /path/to/base/build/dev/py build/dev/py

prints the microseconds per call of each build (median of the rounds, with
the lowest and highest) and the ratio of the speeds, second build over first
(above 1: the second build is faster). Times are the process's CPU time, so
that waiting for a core on a shared machine does not count; giving the same
build twice shows the noise.

Sizes come from the environment (defaults in brackets):
  BENCH_CALLS [100000]   calls of each statement per round
  BENCH_ROWS [10000]     rows in the table
  BENCH_ROUNDS [5]       rounds of a comparison
  BENCH_ONLY [all]       workloads to run, comma separated (union, union all,
                         derived x3, point; memory, file)
"""

import json
import os
import sys
import tempfile
import time

from build_compare import compare

KEY = "bench passphrase: correct horse battery staple"
CALLS = int(os.environ.get("BENCH_CALLS", 100_000))
ROWS = int(os.environ.get("BENCH_ROWS", 10_000))
ROUNDS = max(1, int(os.environ.get("BENCH_ROUNDS", 5)))
ONLY = [w.strip() for w in os.environ.get("BENCH_ONLY", "").split(",") if w.strip()]

RANGE = "SELECT id, name FROM items WHERE id >= $1 AND id < $2"
WORKLOADS = {
    "union": (f"{RANGE} UNION SELECT id, name FROM items WHERE id >= $3 AND id < $4 ORDER BY id", 4),
    "union all": (f"{RANGE} UNION ALL SELECT id, name FROM items WHERE id >= $3 AND id < $4 ORDER BY id", 4),
    "derived x3": (f"SELECT id, name FROM (SELECT id, name FROM (SELECT id, name FROM ({RANGE}) a) b) c", 2),
    "point": ("SELECT id, name FROM items WHERE id = $1", 1),
}


def params(i, count):
    lo = i % (ROWS - 20)
    return [lo, lo + 10, lo + 5, lo + 15][:count] if count > 1 else [lo]


def fill(db):
    db.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT)")
    db.execute("BEGIN")
    for i in range(ROWS):
        db.execute("INSERT INTO items VALUES ($1, $2)", (i, f"item-{i}"))
    db.execute("COMMIT")


def run_one_build():
    """Times every workload under the module on PYTHONPATH; prints JSON."""
    from rerevuziz import _core

    options = _core.DatabaseOptions(argon2_profile="iot")
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        for storage in ("memory", "file"):
            if set(ONLY) & {"memory", "file"} and storage not in ONLY:
                continue
            if storage == "memory":
                db = _core.connect(key=KEY, options=options)
            else:
                db = _core.connect(os.path.join(tmp, "items.qv"), key=KEY, create=True, options=options)
            fill(db)
            for name, (sql, count) in WORKLOADS.items():
                if set(ONLY) - {"memory", "file"} and name not in ONLY:
                    continue
                expected = len(db.query(sql, params(7, count)))
                for i in range(1000):  # warm the statement cache and the pages
                    db.query(sql, params(i, count))
                start = time.process_time()
                for i in range(CALLS):
                    db.query(sql, params(i, count))
                out[f"{storage} {name}"] = (time.process_time() - start) / CALLS * 1e6
                if len(db.query(sql, params(7, count))) != expected or expected == 0:
                    raise SystemExit(f"{name}: unexpected row count")
            db.close()
    print(json.dumps(out))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--compare":
        compare(__file__, sys.argv[2], sys.argv[3], ROUNDS)
    else:
        run_one_build()
