"""IN lists of integer literals against an INTEGER PRIMARY KEY and against a
B-tree index on (region_id, id): SELECT, UPDATE and DELETE, each statement
naming BENCH_IN_IDS ids spread over the table (the memory engine writes its
id batches this way).

    PYTHONPATH=build/dev/py .venv/bin/python bench/in_list_bench.py

Sizes come from the environment (defaults in brackets):
  BENCH_IN_ROWS [10000,100000]  table sizes, comma separated
  BENCH_IN_IDS [4096]           ids in each IN list
  BENCH_REPEATS [3]             timed runs of each statement; the median is shown
Each DELETE and UPDATE runs inside a transaction that is rolled back, so every
run sees the same table. Row counts are checked against the expected answer.
"""

import os
import statistics
import time

import rerevuziz as qv
from rerevuziz import _core

KEY = "bench passphrase: correct horse battery staple"


def env_list(name, default):
    return [int(x) for x in os.environ.get(name, default).split(",") if x]


ROWS = env_list("BENCH_IN_ROWS", "10000,100000")
IDS = int(os.environ.get("BENCH_IN_IDS", 4096))
REPEATS = max(1, int(os.environ.get("BENCH_REPEATS", 3)))


def timed(fn):
    times = []
    out = None
    for _ in range(REPEATS):
        t = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), out


def in_rollback(db, sql):
    def run():
        db.execute("BEGIN")
        try:
            return db.execute(sql)
        finally:
            db.execute("ROLLBACK")

    return run


def main():
    print(f"{'rows':>8} {'statement':<44} {'seconds':>9} {'rows':>6}")
    for rows in ROWS:
        db = _core.connect(key=KEY, options=_core.DatabaseOptions(argon2_profile="iot"))
        db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, v INTEGER)")
        db.execute("CREATE INDEX t_ri ON t (region_id, id)")
        db.execute("BEGIN")
        for i in range(1, rows + 1):
            db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 2, i])
        db.execute("COMMIT")
        step = max(1, rows // IDS)
        ids = [1 + k * step for k in range(IDS)]
        expect = len({i for i in ids if i <= rows})
        expect_region = len({i for i in ids if i <= rows and i % 2 == 1})
        lst = ", ".join(str(i) for i in ids)
        cases = [
            ("SELECT pk IN", f"SELECT id FROM t WHERE id IN ({lst})", expect),
            ("SELECT region = $1 AND pk IN (+filter)",
             f"SELECT id FROM t WHERE region_id = 1 AND id IN ({lst}) AND (v IS NULL OR v > 0)", expect_region),
            ("SELECT pk IN ... OR v < 0 (full scan)", f"SELECT id FROM t WHERE id IN ({lst}) OR v < 0", expect),
            ("UPDATE pk IN", f"UPDATE t SET v = v + 1 WHERE id IN ({lst})", expect),
            ("DELETE pk IN", f"DELETE FROM t WHERE id IN ({lst})", expect),
            ("DELETE region = 1 AND pk IN", f"DELETE FROM t WHERE region_id = 1 AND id IN ({lst})", expect_region),
        ]
        for label, sql, want in cases:
            if sql.startswith("SELECT"):
                secs, out = timed(lambda: db.query(sql))
                got = len(out)
            else:
                secs, got = timed(in_rollback(db, sql))
            flag = "" if got == want else f"  MISMATCH (want {want})"
            print(f"{rows:>8} {label:<44} {secs:>9.4f} {got:>6}{flag}", flush=True)
        db.close()


if __name__ == "__main__":
    main()
