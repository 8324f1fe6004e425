"""One workload run against Quorvel and its peers in the same process, with
the ratio to Quorvel's time printed for each step.

Peers: sqlite3 (standard library), duckdb when installed; for vector search
numpy brute force and hnswlib when installed.

    PYTHONPATH=build/dev/py .venv/bin/python bench/python_bench.py [--rows N]
"""

import argparse
import os
import sqlite3
import tempfile
import time

import numpy as np

import rerevuziz as qv

try:
    import duckdb
except ImportError:
    duckdb = None
try:
    import hnswlib
except ImportError:
    hnswlib = None


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


class QuorvelSql:
    name = "quorvel"

    def __init__(self, path):
        self.db = qv.connect(path, key="bench passphrase", create=True,
                             options=qv.DatabaseOptions(argon2_profile="iot", sync_mode="normal"))

    def run(self, sql, params=None):
        return self.db.execute(sql, params)

    def query(self, sql, params=None):
        return self.db.query(sql, params).rows

    def begin(self):
        self.db.execute("BEGIN")

    def commit(self):
        self.db.execute("COMMIT")

    def placeholder(self, i):
        return f"${i}"


class SqliteSql:
    name = "sqlite3"

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA synchronous=NORMAL")

    def run(self, sql, params=None):
        return self.db.execute(sql, params or [])

    def query(self, sql, params=None):
        return self.db.execute(sql, params or []).fetchall()

    def begin(self):
        self.db.execute("BEGIN")

    def commit(self):
        self.db.execute("COMMIT")

    def placeholder(self, i):
        return "?"


class DuckSql(SqliteSql):
    name = "duckdb"

    def __init__(self, path):
        self.db = duckdb.connect(path)

    def run(self, sql, params=None):
        return self.db.execute(sql, params or [])

    def query(self, sql, params=None):
        return self.db.execute(sql, params or []).fetchall()


def sql_workload(engine, rows):
    p = engine.placeholder
    engine.run("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL, qty INTEGER)")
    insert = f"INSERT INTO items (id, name, price, qty) VALUES ({p(1)}, {p(2)}, {p(3)}, {p(4)})"
    point = f"SELECT name, price FROM items WHERE id = {p(1)}"
    rng = np.random.default_rng(3)
    ids = rng.integers(1, rows + 1, size=2000).tolist()

    def load():
        engine.begin()
        for i in range(1, rows + 1):
            engine.run(insert, [i, f"item {i}", i * 0.25, i % 97])
        engine.commit()

    results = {"insert (one transaction)": timed(load)}
    results["point lookups x2000"] = timed(lambda: [engine.query(point, [i]) for i in ids])
    results["aggregate scan"] = timed(lambda: engine.query(
        "SELECT qty, COUNT(*), SUM(price) FROM items GROUP BY qty ORDER BY qty"))
    results["sorted scan"] = timed(lambda: engine.query("SELECT id, name FROM items ORDER BY name DESC LIMIT 10"))
    return results


def vector_workload(n, dim, k):
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    ids = np.arange(n, dtype=np.int64)
    queries = rng.standard_normal((200, dim)).astype(np.float32)
    out = {}
    holder = {}
    out["quorvel VectorIndex build"] = timed(lambda: holder.setdefault("q", qv.VectorIndex(vectors, ids)))
    out["quorvel VectorIndex 200 queries"] = timed(lambda: [holder["q"].search(q, k) for q in queries])
    out["numpy brute force 200 queries"] = timed(
        lambda: [np.argpartition(((vectors - q) ** 2).sum(axis=1), k)[:k] for q in queries])
    if hnswlib is not None:
        def build():
            index = hnswlib.Index(space="l2", dim=dim)
            index.init_index(max_elements=n, ef_construction=200, M=16)
            index.add_items(vectors, ids)
            holder["h"] = index
        out["hnswlib build"] = timed(build)
        out["hnswlib 200 queries"] = timed(lambda: [holder["h"].knn_query(q, k) for q in queries])
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=20000)
    parser.add_argument("--vectors", type=int, default=20000)
    args = parser.parse_args()

    engines = [QuorvelSql, SqliteSql] + ([DuckSql] if duckdb is not None else [])
    with tempfile.TemporaryDirectory(prefix="quorvel-bench-") as tmp:
        timings = {}
        for cls in engines:
            engine = cls(os.path.join(tmp, f"{cls.name}.db"))
            try:
                timings[cls.name] = sql_workload(engine, args.rows)
            except qv.NotSupportedError as e:
                timings[cls.name] = None
                print(f"{cls.name}: skipped ({e})")
    base = timings.get("quorvel")
    print(f"\nSQL workload, {args.rows} rows (seconds; ratio = peer time / quorvel time)")
    if base:
        for step, q_time in base.items():
            cells = [f"quorvel {q_time:8.4f}"]
            for name, t in timings.items():
                if name != "quorvel" and t:
                    cells.append(f"{name} {t[step]:8.4f} ({t[step] / q_time:5.2f}x)")
            print(f"  {step:26s} " + "  ".join(cells))

    print(f"\nVector top-10, {args.vectors} x 64 float32")
    for step, t in vector_workload(args.vectors, 64, 10).items():
        print(f"  {step:34s} {t:8.4f}")


if __name__ == "__main__":
    main()
