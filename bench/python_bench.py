"""Quorvel's Python module against its peers, in one run, on one machine and
on the same data: point SELECT by primary key, a key range read with
ORDER BY ... LIMIT 100, the top 100 by another column of a 10,000-id key
window, single-row INSERTs in one transaction and a GROUP BY
aggregate over the whole table. Engines run interleaved, round by round (each
round runs every engine once), so a change of machine load falls on all of
them alike; figures are medians over the rounds.

Peers (each skipped, with the reason printed, when it cannot be imported):
Python's sqlite3, encrypted SQLite through apsw-sqlite3mc and through
SQLCipher 4 (sqlcipher3-wheels), and duckdb. The SQLite peers run in WAL mode
(synchronous left at its default, FULL). The encrypted peers are keyed with
the same passphrase through their `PRAGMA key`. Quorvel runs twice: with
default options and with a larger page cache and sync_mode="normal".

    bash bench/setup_bench_env.sh
    PYTHONPATH=build/<dir>/py build/venv-bench/bin/python bench/python_bench.py

Sizes come from the environment (defaults in brackets):
  BENCH_ROWS [1000000]          rows inserted and aggregated
  BENCH_POINT_CALLS [100000]    point SELECT calls
  BENCH_RANGE_CALLS [2000]      range + ORDER BY ... LIMIT 100 calls
  BENCH_WINDOW_CALLS [1000]     calls of the top 100 by price (ORDER BY price DESC, id) of a 10,000-id window
  BENCH_REPEATS [3]             runs of each workload; the median is shown
The two-table join reads every row of the table against a 10,000-row table
(no index on the join column) filtered to 1% of its rows; its rate counts
the large table's rows per second.
  BENCH_POINT_SECONDS [20]      time cap of one point SELECT run (rate over the calls done)
  BENCH_INSERT_SECONDS [30]     time cap of one INSERT run; the rest is bulk-filled
  BENCH_TUNED_CACHE [32768]     page cache (pages) of the tuned Quorvel run
  BENCH_ENGINES [all]           comma list, e.g. quorvel,sqlite3
  BENCH_VECTORS [0]             > 0 adds the vector top-k comparison with numpy/hnswlib
  BENCH_SQL_ANN [0]             > 0 adds the filtered SQL top-k over a table of that many rows:
                                its EXPLAIN line and recall@10 of ANN TOP-K against the exact answer
  BENCH_SQL_ANN_DIM [3]         the VECTOR dimension of that table
  BENCH_GROUP_ROWS [0]          > 0 adds GROUP BY over 1,000 groups of a table of that many rows, far
                                beyond the default caches, and GROUP BY an expression of the same rows:
                                time and peak memory, each engine in a process of its own that only
                                opens the file and runs the query (peak = the process's high-water RSS,
                                reset after the open, less its RSS before the query)
  BENCH_GROUP_MANY [0]          > 0 adds to those a GROUP BY of the same rows into half as many groups
                                as rows (each group of two rows)
  BENCH_JOIN_MEMORY_ROWS [0]    > 0 adds two joins of a table of that many rows with a 10,000-row table,
                                the large table joined and the large table driving: time and peak
                                memory, measured as for the GROUP BY
  BENCH_FTS_DOCS [100000]       > 0 adds full-text search over that many short documents: the index
                                build over stored rows (FTS5: its 'rebuild') and a ranked top 10 of
                                two-word AND queries (Quorvel: ts_rank, FTS5: bm25), interleaved rounds;
                                three sets of queries: words of mixed frequencies, one frequent word
                                with a rarer one, and those again ordered by rank then key
  BENCH_FTS_QUERIES [300]       ranked queries per round and set (six queries in turn)
A run with BENCH_ENGINES=none runs only the vector workloads; BENCH_GROUP_ONLY=1 with
BENCH_GROUP_ROWS runs only the GROUP BY memory workload, BENCH_JOIN_MEMORY_ONLY=1 with
BENCH_JOIN_MEMORY_ROWS only the join memory workloads; BENCH_FTS_ONLY=1 runs only the
full-text workload; BENCH_JOIN_ONLY=1 runs, after loading, only the two-table join.
  BENCH_DIR [a temp dir]        where the database files go
  BENCH_KEEP_DIR [unset]        keeps each engine's loaded file there ({engine}-{rows}.db) and reuses it
                                in later runs of the same size: no load rounds then (INSERT shows '-'),
                                so a 10,000,000-row point SELECT is filled once
A run that hits a cap is marked with '*' and not repeated.
"""

import bisect
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import rerevuziz as qv

try:
    import numpy as np
except ImportError:
    np = None

KEY = "bench passphrase: correct horse battery staple"


def env_int(name, default):
    return int(os.environ.get(name, default))


ROWS = env_int("BENCH_ROWS", 1_000_000)
POINT_CALLS = env_int("BENCH_POINT_CALLS", 100_000)
RANGE_CALLS = env_int("BENCH_RANGE_CALLS", 2000)
WINDOW_CALLS = env_int("BENCH_WINDOW_CALLS", 1000)
WINDOW = 10_000
REPEATS = max(1, env_int("BENCH_REPEATS", 3))
POINT_SECONDS = float(os.environ.get("BENCH_POINT_SECONDS", 20))
INSERT_SECONDS = float(os.environ.get("BENCH_INSERT_SECONDS", 30))
TUNED_CACHE = env_int("BENCH_TUNED_CACHE", 32768)
VECTORS = env_int("BENCH_VECTORS", 0)
SQL_ANN = env_int("BENCH_SQL_ANN", 0)
SQL_ANN_DIM = env_int("BENCH_SQL_ANN_DIM", 3)
GROUP_ROWS = env_int("BENCH_GROUP_ROWS", 0)
GROUP_MANY = env_int("BENCH_GROUP_MANY", 0) > 0
JOIN_MEMORY_ROWS = env_int("BENCH_JOIN_MEMORY_ROWS", 0)
FTS_DOCS = env_int("BENCH_FTS_DOCS", 100_000)
FTS_QUERIES = env_int("BENCH_FTS_QUERIES", 300)
KEEP_DIR = os.environ.get("BENCH_KEEP_DIR")
JOIN_ONLY = env_int("BENCH_JOIN_ONLY", 0) > 0

CREATE = "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price DOUBLE PRECISION, qty INTEGER)"
AGGREGATE = "SELECT qty, COUNT(*), SUM(price), MIN(id), MAX(id) FROM items GROUP BY qty ORDER BY qty"
# The two-table join: every item against a 10,000-row table on a column
# without an index, the small table filtered to 1% of its rows.
JOIN_ROWS = 10_000
JOIN_CREATE = "CREATE TABLE cats (id INTEGER PRIMARY KEY, label TEXT, flag INTEGER)"
JOIN_QUERY = ("SELECT COUNT(*), SUM(i.price), MIN(i.id) FROM items i JOIN cats c ON i.qty = c.id "
              "WHERE c.flag = 1")


def make_rows(n):
    # Exact binary fractions, so every engine's SUM is the same number.
    return [(i, f"item-{i:07d}", (i * 7919 % 100_000) * 0.25, i % 97) for i in range(1, n + 1)]


def sql_quote(text):
    return "'" + text.replace("'", "''") + "'"


# --- engines: each opens a fresh file, and runs the three workloads through
# its own public API in the plainest way its users would.

class Engine:
    name = ""
    mark = "?"
    encrypted = False
    note = ""

    @classmethod
    def unavailable(cls):
        return None  # or the reason it cannot run

    def insert_sql(self):
        m = self.mark
        params = ", ".join(f"${i}" if m == "$" else "?" for i in range(1, 5))
        return f"INSERT INTO items (id, name, price, qty) VALUES ({params})"

    def point_sql(self):
        return f"SELECT id, name, price, qty FROM items WHERE id = {'$1' if self.mark == '$' else '?'}"

    def range_sql(self):
        return (f"SELECT id, name, price FROM items WHERE id >= {'$1' if self.mark == '$' else '?'} "
                "ORDER BY id LIMIT 100")

    def window_sql(self):
        lo, hi = ("$1", "$2") if self.mark == "$" else ("?", "?")
        return (f"SELECT id, name, price FROM items WHERE id >= {lo} AND id < {hi} "
                "ORDER BY price DESC, id LIMIT 100")

    def bulk_fill(self, rows):
        # Rows left over after a capped INSERT run, loaded the same way.
        insert = self.insert_sql()
        run = self.run
        self.run("BEGIN")
        for r in rows:
            run(insert, r)
        self.run("COMMIT")

    def close(self):
        self.db.close()


class QuorvelDefault(Engine):
    name = "quorvel"
    mark = "$"
    encrypted = True

    def options(self):
        return None

    def __init__(self, path):
        self.db = qv.connect(path, key=KEY, options=self.options())
        self.run = self.db.execute
        self.fetch = lambda sql, params=None: self.db.query(sql, params).rows

    @property
    def note(self):
        return "DatabaseOptions() defaults: 256-page cache (8160-byte pages), sync_mode full, Argon2id desktop"


class QuorvelTuned(QuorvelDefault):
    name = "quorvel-tuned"

    def options(self):
        return qv.DatabaseOptions(cache_size=TUNED_CACHE, sync_mode="normal")

    @property
    def note(self):
        return f"DatabaseOptions(cache_size={TUNED_CACHE}, sync_mode='normal') ({TUNED_CACHE * 8160 >> 20} MiB cache)"


class Sqlite3(Engine):
    name = "sqlite3"
    mark = "?"

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        self.run = self.db.execute
        self.fetch = lambda sql, params=(): self.db.execute(sql, params).fetchall()

    @property
    def note(self):
        return f"Python sqlite3, SQLite {sqlite3.sqlite_version}, WAL, synchronous FULL, otherwise defaults (2 MB cache)"


class Sqlite3mc(Engine):
    name = "sqlite3mc"
    mark = "?"
    encrypted = True

    @classmethod
    def unavailable(cls):
        try:
            import apsw  # noqa: F401
            apsw.Connection(":memory:").execute("SELECT sqlite3mc_version()").fetchall()
        except Exception as e:  # not installed, or an apsw without the cipher
            return f"apsw-sqlite3mc not usable: {e}"
        return None

    def __init__(self, path):
        import apsw
        self.db = apsw.Connection(path)
        self.db.execute(f"PRAGMA key = {sql_quote(KEY)}")
        self.db.execute("SELECT count(*) FROM sqlite_master").fetchall()
        self.db.execute("PRAGMA journal_mode=WAL").fetchall()
        cursor = self.db.cursor()
        self.run = cursor.execute
        self.fetch = lambda sql, params=(): self.db.execute(sql, params).fetchall()
        (version,), = self.db.execute("SELECT sqlite3mc_version()").fetchall()
        (cipher,), = self.db.execute("PRAGMA cipher").fetchall()
        self.note = f"apsw {apsw.apsw_version()}, {version}, cipher {cipher}, PRAGMA key, WAL, otherwise defaults"


class SqlCipher(Engine):
    name = "sqlcipher"
    mark = "?"
    encrypted = True

    @classmethod
    def unavailable(cls):
        try:
            import sqlcipher3  # noqa: F401
        except Exception as e:
            return f"sqlcipher3-wheels not usable: {e}"
        return None

    def __init__(self, path):
        import sqlcipher3
        self.db = sqlcipher3.connect(path, isolation_level=None)
        self.db.execute(f"PRAGMA key = {sql_quote(KEY)}")
        self.db.execute("SELECT count(*) FROM sqlite_master").fetchall()
        self.db.execute("PRAGMA journal_mode=WAL").fetchall()
        self.run = self.db.execute
        self.fetch = lambda sql, params=(): self.db.execute(sql, params).fetchall()
        (version,), = self.db.execute("PRAGMA cipher_version").fetchall()
        self.note = f"sqlcipher3, SQLCipher {version}, PRAGMA key, WAL, otherwise defaults"


class DuckDb(Engine):
    name = "duckdb"
    mark = "?"

    @classmethod
    def unavailable(cls):
        try:
            import duckdb  # noqa: F401
        except Exception as e:
            return f"duckdb not usable: {e}"
        return None

    def __init__(self, path):
        import duckdb
        self.db = duckdb.connect(path)
        self.run = self.db.execute
        self.fetch = lambda sql, params=None: self.db.execute(sql, params or []).fetchall()
        self.note = f"duckdb {duckdb.__version__}, defaults, not encrypted"

    def bulk_fill(self, rows):
        # The same values as make_rows, generated inside duckdb.
        first = rows[0][0]
        self.db.execute(
            "INSERT INTO items SELECT i, 'item-' || lpad(CAST(i AS VARCHAR), 7, '0'), "
            "CAST(i * 7919 % 100000 AS DOUBLE) * 0.25, i % 97 FROM range(?, ?) t(i)", [first, ROWS + 1])


ENGINES = [QuorvelDefault, QuorvelTuned, Sqlite3, Sqlite3mc, SqlCipher, DuckDb]


# --- workloads

def load(engine, rows):
    """Single-row INSERTs of `rows` in one transaction; returns (seconds, rows inserted)."""
    insert = engine.insert_sql()
    run = engine.run
    deadline = time.perf_counter() + INSERT_SECONDS
    done = 0
    start = time.perf_counter()
    run("BEGIN")
    for block in range(0, len(rows), 1000):
        for r in rows[block:block + 1000]:
            run(insert, r)
        done = block + len(rows[block:block + 1000])
        if time.perf_counter() > deadline:
            break
    run("COMMIT")
    seconds = time.perf_counter() - start
    if done < len(rows):
        engine.bulk_fill(rows[done:])
    return seconds, done


def point_selects(engine, ids):
    query = engine.point_sql()
    fetch = engine.fetch
    deadline = time.perf_counter() + POINT_SECONDS
    done = 0
    start = time.perf_counter()
    for block in range(0, len(ids), 16):
        for i in ids[block:block + 16]:
            row = fetch(query, (i,))
        done = block + len(ids[block:block + 16])
        if time.perf_counter() > deadline:
            break
    seconds = time.perf_counter() - start
    if not row or row[0][0] != ids[done - 1]:
        raise RuntimeError(f"{engine.name}: point SELECT returned {row!r} for id {ids[done - 1]}")
    return seconds, done


def aggregate(engine):
    start = time.perf_counter()
    rows = engine.fetch(AGGREGATE)
    return time.perf_counter() - start, rows


def normalise(rows):
    return [tuple(round(float(v), 6) if isinstance(v, float) else int(v) for v in r) for r in rows]


def range_reads(engine, starts):
    query = engine.range_sql()
    fetch = engine.fetch
    start = time.perf_counter()
    for first in starts:
        rows = fetch(query, (first,))
    seconds = time.perf_counter() - start
    want = min(100, ROWS - starts[-1] + 1)
    if len(rows) != want or rows[0][0] != starts[-1]:
        raise RuntimeError(f"{engine.name}: range read from {starts[-1]} returned {len(rows)} rows")
    return seconds, len(starts)


def window_reads(engine, starts):
    """The top 100 by price of a 10,000-id window: every row of the window is
    read, few are returned."""
    query = engine.window_sql()
    fetch = engine.fetch
    start = time.perf_counter()
    for first in starts:
        rows = fetch(query, (first, first + WINDOW))
    seconds = time.perf_counter() - start
    last = starts[-1]
    want = sorted(((i, f"item-{i:07d}", (i * 7919 % 100_000) * 0.25) for i in range(last, min(last + WINDOW, ROWS + 1))),
                  key=lambda r: (-r[2], r[0]))[:100]
    if [tuple(r) for r in rows] != want:
        raise RuntimeError(f"{engine.name}: window read from {last} returned {rows[:3]!r}...")
    return seconds, len(starts)


class Runner:
    """One engine through the rounds: each round method times one run."""

    def __init__(self, cls, workdir):
        self.cls, self.workdir = cls, workdir
        self.engine = None
        self.rounds = 0
        self.rates = {"insert": [], "point": [], "range": [], "window": [], "join": [], "aggregate": []}
        self.capped = {"insert": False, "point": False, "range": False, "window": False, "join": False,
                       "aggregate": False}
        self.result_rows = None
        self.join_rows = None
        self.ticks = iter(range(1, 1 << 30))

    def files(self, rep):
        prefix = self.path(rep)
        folder = os.path.dirname(prefix)
        return [os.path.join(folder, p) for p in os.listdir(folder) if os.path.join(folder, p).startswith(prefix)]

    def path(self, rep):
        if KEEP_DIR:
            return os.path.join(KEEP_DIR, f"{self.cls.name}-{ROWS}.db")
        return os.path.join(self.workdir, f"{self.cls.name}-{rep}.db")

    def reuse_kept(self, rows):
        """Opens the kept file when it holds the rows; False (file removed) when it must be loaded."""
        if self.rounds > 0:
            return True
        if os.path.exists(self.path(0)):
            self.engine = self.cls(self.path(0))
            try:
                (count,), = [tuple(r) for r in self.engine.fetch("SELECT COUNT(*) FROM items")]
            except Exception:  # a file left half made
                count = None
            if count == len(rows):
                self.rounds = 1
                return True
            self.engine.close()
            self.engine = None
            for f in self.files(0):
                os.remove(f)
        return False

    def load_round(self, rows):
        if KEEP_DIR and self.reuse_kept(rows):
            return
        if self.engine is not None:
            self.engine.close()
            for f in self.files(self.rounds - 1):  # keep only the last file
                os.remove(f)
        self.engine = self.cls(self.path(self.rounds))  # opening is not timed
        self.engine.run(CREATE)
        if self.rounds == 0 or not self.capped["insert"]:
            seconds, done = load(self.engine, rows)
            self.rates["insert"].append(done / seconds)
            self.capped["insert"] |= done < len(rows)
        else:
            self.engine.bulk_fill(rows)
        self.rounds += 1

    def prepare(self, rows):
        (count,), = [tuple(r) for r in self.engine.fetch("SELECT COUNT(*) FROM items")]
        if count != len(rows):
            raise RuntimeError(f"{self.cls.name}: {count} rows after loading {len(rows)}")
        # One committed row in a side table before each timed run (not timed):
        # a cache keyed by the database's commit generation (Quorvel keeps small
        # results that way) cannot answer a run from the one before it.
        self.engine.run("DROP TABLE IF EXISTS tick")  # a kept file's, from its last run
        self.engine.run("CREATE TABLE tick (id INTEGER PRIMARY KEY)")
        self.engine.run("DROP TABLE IF EXISTS cats")
        self.engine.run(JOIN_CREATE)
        m = self.engine.mark
        insert = f"INSERT INTO cats VALUES ({', '.join('$' + str(i) if m == '$' else '?' for i in range(1, 4))})"
        self.engine.run("BEGIN")
        for i in range(JOIN_ROWS):
            self.engine.run(insert, (i, f"cat-{i}", 1 if i % 100 == 7 else 0))
        self.engine.run("COMMIT")

    def tick(self):
        self.engine.run(f"INSERT INTO tick VALUES ({next(self.ticks)})")

    def point_round(self, ids):
        if self.capped["point"]:
            return
        self.tick()
        seconds, done = point_selects(self.engine, ids)
        self.rates["point"].append(done / seconds)
        self.capped["point"] |= done < len(ids)

    def range_round(self, starts):
        self.tick()
        seconds, done = range_reads(self.engine, starts)
        self.rates["range"].append(done / seconds)

    def window_round(self, starts):
        self.tick()
        seconds, done = window_reads(self.engine, starts)
        self.rates["window"].append(done / seconds)

    def join_round(self):
        self.tick()
        start = time.perf_counter()
        self.join_rows = self.engine.fetch(JOIN_QUERY)
        self.rates["join"].append(ROWS / (time.perf_counter() - start))

    def aggregate_round(self):
        self.tick()
        seconds, self.result_rows = aggregate(self.engine)
        self.rates["aggregate"].append(ROWS / seconds)

    def finish(self):
        """Returns {workload: (median rate, capped)}, the engine's note and whether its file is encrypted."""
        encrypted_file = None
        if self.cls.encrypted:
            with open(sorted(self.files(self.rounds - 1))[0], "rb") as f:
                head = f.read(4096)
            encrypted_file = b"SQLite format 3" not in head and b"item-" not in head
        note = self.engine.note
        self.engine.close()
        if not KEEP_DIR:
            for f in self.files(self.rounds - 1):
                os.remove(f)
        # No INSERT figure when a kept file was reused.
        figures = {w: (statistics.median(r) if r else float("nan"), self.capped[w]) for w, r in self.rates.items()}
        return figures, note, encrypted_file


WORKLOADS = [
    ("point", "point SELECT by primary key", "calls/s"),
    ("range", "range + ORDER BY id LIMIT 100", "calls/s"),
    ("window", "10k-id window, top 100 by price", "calls/s"),
    ("join", "two-table join, selective small side", "rows/s"),
    ("insert", "single-row INSERT, one transaction", "rows/s"),
    ("aggregate", "GROUP BY aggregate", "rows/s"),
]


def fmt_ratio(ratio):
    if ratio != ratio:
        return "-"
    return f"{ratio:.2f}x" if ratio >= 0.1 else f"{ratio:.1e}x"


def fmt_rate(rate, capped):
    if rate != rate:
        return "-"
    if rate >= 1e6:
        text = f"{rate / 1e6:.2f}M"
    elif rate >= 1e3:
        text = f"{rate / 1e3:.1f}k"
    else:
        text = f"{rate:.1f}"
    return text + ("*" if capped else "")


def vector_workload(n, dim=64, k=10):
    try:
        import hnswlib
    except ImportError:
        hnswlib = None
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    ids = np.arange(n, dtype=np.int64)
    queries = rng.standard_normal((200, dim)).astype(np.float32)
    out = {}

    def timed(fn):
        start = time.perf_counter()
        value = fn()
        out_time = time.perf_counter() - start
        return out_time, value

    out["quorvel VectorIndex build"], index = timed(lambda: qv.VectorIndex(vectors, ids))
    out["quorvel VectorIndex 200 queries"], _ = timed(lambda: [index.search(q, k) for q in queries])
    out["numpy brute force 200 queries"], _ = timed(
        lambda: [np.argpartition(((vectors - q) ** 2).sum(axis=1), k)[:k] for q in queries])
    if hnswlib is not None:
        def build():
            h = hnswlib.Index(space="l2", dim=dim)
            h.init_index(max_elements=n, ef_construction=200, M=16)
            h.add_items(vectors, ids)
            return h
        out["hnswlib build"], h = timed(build)
        out["hnswlib 200 queries"], _ = timed(lambda: [h.knn_query(q, k) for q in queries])
    print(f"\nVector top-{k}, {n} x {dim} float32 (seconds)")
    for step, t in out.items():
        print(f"  {step:34s} {t:8.4f}")


def sql_ann_workload(n, dim, queries=50, k=10, limit=4096):
    """A filtered `ORDER BY embedding <=> q LIMIT 4096` over n rows, with a B-tree
    index on the filter column beside the ANN index: the plan must be ANN TOP-K,
    and its first k rows must match the exact answer's (recall@k). The exact
    answer comes from the same table through a WHERE the index cannot narrow
    (`region_id + 0 = 1` runs as the exact vector top-k)."""
    if np is None:
        print("\nSQL ANN top-k skipped: numpy missing")
        return
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    workdir = tempfile.mkdtemp(prefix="quorvel-sqlann-", dir=os.environ.get("BENCH_DIR"))
    db = qv.connect(os.path.join(workdir, "ann.qdb"), key=KEY, create=True,
                    options=qv.DatabaseOptions(argon2_profile="iot"))
    try:
        db.execute(f"CREATE TABLE a (id BIGINT PRIMARY KEY, region_id BIGINT, kind TEXT, embedding VECTOR({dim}))")
        db.execute("CREATE INDEX a_ann ON a USING ann (embedding) WITH (metric = 'cosine', filters = 'region_id,kind')")
        db.execute("CREATE INDEX a_ri ON a (region_id, id)")
        start = time.perf_counter()
        db.execute("BEGIN")
        for lo in range(0, n, 1000):
            values = ", ".join(
                f"({i + 1}, {i % 4}, '{'x' if i % 3 else 'y'}', "
                f"CAST('[{', '.join(repr(float(x)) for x in vectors[i])}]' AS VECTOR({dim})))"
                for i in range(lo, min(n, lo + 1000)))
            db.execute("INSERT INTO a VALUES " + values)
        db.execute("COMMIT")
        load = time.perf_counter() - start

        def literal(q):
            return f"CAST('[{', '.join(repr(float(x)) for x in q)}]' AS VECTOR({dim}))"

        def statement(where, q, lim=limit):
            return f"SELECT id FROM a WHERE {where} ORDER BY embedding <=> {literal(q)} LIMIT {lim}"

        qs = rng.standard_normal((queries, dim)).astype(np.float32)
        plan = db.query("EXPLAIN " + statement("region_id = 1", qs[0])).rows
        exact_plan = db.query("EXPLAIN " + statement("region_id + 0 = 1", qs[0])).rows
        start = time.perf_counter()
        db.query(statement("region_id = 1", qs[0]))
        first = time.perf_counter() - start
        hits, ann_time, exact_time = 0, 0.0, 0.0
        for q in qs:
            start = time.perf_counter()
            got = [r[0] for r in db.query(statement("region_id = 1", q)).rows]
            ann_time += time.perf_counter() - start
            start = time.perf_counter()
            want = [r[0] for r in db.query(statement("region_id + 0 = 1", q)).rows]
            exact_time += time.perf_counter() - start
            hits += len(set(got[:k]) & set(want[:k]))
        small = {}
        for where in ("region_id = 1", "region_id + 0 = 1"):
            start = time.perf_counter()
            for q in qs:
                db.query(statement(where, q, k))
            small[where] = 1000 * (time.perf_counter() - start) / queries
        print(f"\nSQL filtered top-k: {n} rows x VECTOR({dim}), cosine, WHERE region_id = 1 (1 row in 4), "
              f"LIMIT {limit}, {queries} queries")
        print(f"  load {load:.1f} s; first query (builds the index) {first:.2f} s")
        print(f"  plan: {plan[0][0]}")
        print(f"  exact plan: {exact_plan[0][0]}")
        print(f"  recall@{k}: {hits / (k * queries):.4f}")
        print(f"  per query at LIMIT {limit}: ANN {1000 * ann_time / queries:.2f} ms, "
              f"exact {1000 * exact_time / queries:.2f} ms")
        print(f"  per query at LIMIT {k}: ANN {small['region_id = 1']:.2f} ms, "
              f"exact {small['region_id + 0 = 1']:.2f} ms")
    finally:
        db.close()
        shutil.rmtree(workdir, ignore_errors=True)


GROUP_CREATE = "CREATE TABLE groups (id INTEGER PRIMARY KEY, grp INTEGER, v DOUBLE PRECISION, pad TEXT)"
GROUP_QUERY = "SELECT grp, COUNT(*), SUM(v), MIN(id), MAX(id) FROM groups GROUP BY grp ORDER BY grp"
# Joins of a large table with a 10,000-row one (no index on the join
# columns): the large table joined to the few rows a filter leaves of the
# small one, and the large table driving the join.
JOIN_MEMORY_CREATE = ("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, pad TEXT)",
                      "CREATE TABLE small (id INTEGER PRIMARY KEY, k INTEGER, f INTEGER)")
# The same rows grouped by an expression: the general grouping (no fused
# fold from the pages) over the scanned rows.
GROUP_EXPRESSION_QUERY = ("SELECT grp % 500, COUNT(*), SUM(v), MIN(id), MAX(id + grp) FROM groups "
                          "GROUP BY grp % 500 ORDER BY 1")
# Half as many groups as rows: what a grouping keeps per group, not per row,
# decides its memory.
GROUP_MANY_QUERY = ("SELECT id / 2, COUNT(*), SUM(v), MAX(grp) FROM groups GROUP BY id / 2 ORDER BY 1")
MEMORY_QUERIES = {
    "group": GROUP_QUERY,
    "group by expression": GROUP_EXPRESSION_QUERY,
    "group by expression, many groups": GROUP_MANY_QUERY,
    "join, large side joined": "SELECT COUNT(*), SUM(b.v) FROM small s JOIN big b ON s.k = b.k WHERE s.f = 3",
    "join, large side driving": "SELECT COUNT(*), SUM(b.v) FROM big b JOIN small s ON b.k = s.k",
}

# --- full-text search: the same documents in every engine; Quorvel's TEXT
# column with a full-text index (default configuration, english) queried the
# plain way, the SQLite peers' FTS5 table over their content table.

FTS_SYLLABLES = ["ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "va",
                 "zo", "fu", "gi", "ha", "ju", "be", "co", "xe", "wy", "qu"]
FTS_VOCABULARY = 5000
# Word ranks of the queries: frequent, middling and rare words in pairs.
FTS_PAIRS = [(1, 2), (0, 9), (3, 40), (7, 150), (25, 60), (5, 1200)]
# The second set: one of the four most frequent words (in 26% to 70% of the
# documents) with a rarer one (0.1% to 3%), the search a user most often
# types; the frequent word's postings are long, the matches few.
FTS_FREQUENT_PAIRS = [(0, 150), (1, 400), (0, 1200), (2, 60), (0, 40), (3, 900)]
# The third set asks the second's queries with ties broken by the key
# (Quorvel: ORDER BY r DESC, id; FTS5: ORDER BY bm25(fts), rowid).
QUERY_SETS = (("mixed", FTS_PAIRS, False), ("frequent+rare", FTS_FREQUENT_PAIRS, False),
              ("tie-broken", FTS_FREQUENT_PAIRS, True))


def fts_word(i):
    w = FTS_SYLLABLES[i % 20] + FTS_SYLLABLES[(i // 20) % 20]
    return w + FTS_SYLLABLES[(i // 400) % 20] + "n" if i >= 400 else w


def fts_documents(n):
    """n documents of 6 to 16 words drawn with probability 1 / (rank + 1)."""
    cumulative, total = [], 0.0
    for r in range(FTS_VOCABULARY):
        total += 1.0 / (r + 1)
        cumulative.append(total)
    cumulative = [c / total for c in cumulative]
    rnd = random.Random(7)
    return [" ".join(fts_word(min(bisect.bisect_left(cumulative, rnd.random()), FTS_VOCABULARY - 1))
                     for _ in range(6 + rnd.randrange(11))) for _ in range(n)]


class FtsRunner:
    """One engine through the full-text rounds: a fresh file per round, rows
    loaded untimed, then the index build and the ranked queries timed."""

    def __init__(self, cls, workdir):
        self.cls, self.workdir = cls, workdir
        self.quorvel = cls.mark == "$"
        self.build = []
        self.query = {name: [] for name, _, _ in QUERY_SETS}  # queries/s per round, per query set
        self.build_cpu = []     # CPU seconds of the build, every thread of the process
        self.build_thread = []  # CPU seconds of the build on the calling thread
        self.matches = None
        self.note = ""

    def round(self, rep, docs, queries):
        path = os.path.join(self.workdir, f"fts-{self.cls.name}-{rep}.db")
        engine = self.cls(path)
        run, fetch = engine.run, engine.fetch
        run("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
        if not self.quorvel:
            run("CREATE VIRTUAL TABLE fts USING fts5(body, content='docs', content_rowid='id')")
        insert = f"INSERT INTO docs VALUES ({'$1, $2' if self.quorvel else '?, ?'})"
        run("BEGIN")
        for i, body in enumerate(docs, 1):
            run(insert, (i, body))
        run("COMMIT")
        start, cpu, own = time.perf_counter(), time.process_time(), time.thread_time()
        if self.quorvel:
            run("CREATE INDEX docs_body ON docs USING fts (body)")
        else:
            run("INSERT INTO fts(fts) VALUES ('rebuild')")
        self.build.append(len(docs) / (time.perf_counter() - start))
        self.build_cpu.append(time.process_time() - cpu)
        self.build_thread.append(time.thread_time() - own)
        if self.quorvel:
            ranked = ("SELECT id, ts_rank(to_tsvector(body), to_tsquery($1)) AS r FROM docs "
                      "WHERE body @@ to_tsquery($1) ORDER BY r DESC{} LIMIT 10")
            tie_break = ", id"
            count = "SELECT count(*) FROM docs WHERE body @@ to_tsquery($1)"
            conjunction = "{} & {}"
        else:
            ranked = "SELECT rowid, bm25(fts) FROM fts WHERE fts MATCH ? ORDER BY bm25(fts){} LIMIT 10"
            tie_break = ", rowid"
            count = "SELECT count(*) FROM fts WHERE fts MATCH ?"
            conjunction = "{} AND {}"
        all_matches = []
        for set_name, pairs, tied in QUERY_SETS:
            query = ranked.format(tie_break if tied else "")
            texts = [conjunction.format(fts_word(a), fts_word(b)) for a, b in pairs]
            matches = [fetch(count, (t,))[0][0] for t in texts]
            all_matches.append(matches)
            start = time.perf_counter()
            for i in range(queries):
                t = i % len(texts)
                rows = fetch(query, (texts[t],))
                if len(rows) != min(10, matches[t]):
                    raise RuntimeError(f"{self.cls.name}: {len(rows)} ranked rows for {texts[t]!r}")
            self.query[set_name].append(queries / (time.perf_counter() - start))
        if self.matches is None:
            self.matches = all_matches
        self.note = engine.note
        engine.close()
        for f in os.listdir(self.workdir):
            if f.startswith(f"fts-{self.cls.name}-{rep}.db"):
                os.remove(os.path.join(self.workdir, f))


def available_engines(wanted, skipped=None, exclude=()):
    """The engine classes to run: those asked for (all when none are), minus
    `exclude` and those unavailable here, which are printed (and recorded in
    `skipped` when given)."""
    out = []
    for cls in ENGINES:
        if (wanted and cls.name not in wanted) or cls in exclude:
            continue
        reason = cls.unavailable()
        if reason:
            if skipped is not None:
                skipped[cls.name] = reason
            print(f"  {cls.name:14s} skipped: {reason}")
            continue
        out.append(cls)
    return out


def fts_workload(wanted):
    docs = fts_documents(FTS_DOCS)
    print(f"\nFull-text search: {FTS_DOCS} documents, {FTS_QUERIES} ranked top-10 queries of two words per round, "
          f"median of {REPEATS} interleaved rounds; load {os.getloadavg()[0]:.1f}", flush=True)
    workdir = tempfile.mkdtemp(prefix="quorvel-ftsbench-", dir=os.environ.get("BENCH_DIR"))
    runners = [FtsRunner(cls, workdir) for cls in available_engines(wanted, exclude=(DuckDb,))]
    try:
        for rep in range(REPEATS):
            for r in runners:
                r.round(rep, docs, FTS_QUERIES)
            print(f"  round {rep + 1} done", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    reference = next((r for r in runners if not r.quorvel), None)
    for r in runners:
        if reference is not None and r.matches != reference.matches:
            raise RuntimeError(f"{r.cls.name}: match counts {r.matches} differ from {reference.matches}")
    for (set_name, pairs, _), matches in zip(QUERY_SETS, runners[0].matches if runners else []):
        print(f"  {set_name} pairs (word ranks) {pairs}: matches per query {matches}")
    names = [n for n, _, _ in QUERY_SETS]
    figures = {r.cls.name: (statistics.median(r.build), {n: statistics.median(r.query[n]) for n in names})
               for r in runners}
    cpu = {r.cls.name: (statistics.median(r.build_cpu), statistics.median(r.build_thread)) for r in runners}
    print(f"  {'engine':14s} {'build docs/s':>14s} {'build CPU s':>12s} {'(own thread)':>13s}"
          + "".join(f"{n + ' q/s':>20s}" for n in names))
    for name, (build, query) in figures.items():
        print(f"  {name:14s} {fmt_rate(build, False):>14s} {cpu[name][0]:>12.3f} {cpu[name][1]:>13.3f}"
              + "".join(f"{fmt_rate(query[n], False):>20s}" for n in names))
    ours = [n for n in figures if n.startswith("quorvel")]
    peers = [n for n in figures if n not in ours]
    if ours and peers:
        print("  Ratios ours / peer (> 1 means Quorvel is faster); targets: build >= 1.0x, ranked queries >= 1.0x FTS5")
        for o in ours:
            for p in peers:
                b = figures[o][0] / figures[p][0]
                line = f"    {o:14s} / {p:10s} build {fmt_ratio(b):>7s} ({'met' if b >= 1.0 else 'NOT met'})"
                for n in names:
                    q = figures[o][1][n] / figures[p][1][n]
                    line += f"   {n} {fmt_ratio(q):>7s} ({'met' if q >= 1.0 else 'NOT met'})"
                print(line)


def memory_kib():
    """(VmRSS, VmHWM, RssAnon) of this process in KiB."""
    fields = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "RssAnon"):
                fields[key] = int(value.split()[0])
    return fields["VmRSS"], fields["VmHWM"], fields["RssAnon"]


def group_child(kind, mode, name, path, rows):
    """Runs in a process of its own: loads the tables, or times the query of
    `kind` (a MEMORY_QUERIES key) and prints its figures as JSON."""
    engine = {c.name: c for c in ENGINES}[name](path)
    if mode == "load":
        m = engine.mark

        def insert(table, width):
            return f"INSERT INTO {table} VALUES ({', '.join('$' + str(i) if m == '$' else '?' for i in range(1, width + 1))})"
        if kind.startswith("group"):
            engine.run(GROUP_CREATE)
            sql = insert("groups", 4)
            engine.run("BEGIN")
            for i in range(1, rows + 1):
                engine.run(sql, (i, i % 1000, (i * 7919 % 100_000) * 0.25, f"pad-{i:020d}"))
        else:
            for create in JOIN_MEMORY_CREATE:
                engine.run(create)
            big, small = insert("big", 4), insert("small", 3)
            engine.run("BEGIN")
            for i in range(10_000):
                engine.run(small, (i, i, i % 1000))
            for i in range(1, rows + 1):
                engine.run(big, (i, i * 7919 % 10_000, i % 97, f"pad-{i:020d}"))
        engine.run("COMMIT")
        engine.close()
        return
    import threading
    # The high-water mark so far is the open's (the key derivation takes tens
    # of MiB for a moment): count the query's from here.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before, _, anon_before = memory_kib()
    # The high-water RSS counts the pages of a memory-mapped file as well;
    # anonymous memory (heap, page buffers) is sampled on the side, the
    # engines running their query with the interpreter lock released.
    anon_peak = [anon_before]
    done = threading.Event()

    def sample():
        while not done.wait(0.002):
            anon_peak[0] = max(anon_peak[0], memory_kib()[2])

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.perf_counter()
    result = engine.fetch(MEMORY_QUERIES[kind])
    seconds = time.perf_counter() - start
    done.set()
    sampler.join()
    _, peak, anon_after = memory_kib()
    anon_peak[0] = max(anon_peak[0], anon_after)
    if kind == "group" and len(result) != min(rows, 1000):
        raise RuntimeError(f"{name}: GROUP BY gave {len(result)} groups")
    print(json.dumps({"seconds": seconds, "peak_mib": (peak - before) / 1024,
                      "anon_mib": (anon_peak[0] - anon_before) / 1024, "rows": normalise(result)}))
    engine.close()


def group_kinds():
    """The GROUP BY memory workloads this run asks for."""
    return ("group", "group by expression") + (("group by expression, many groups",) if GROUP_MANY else ())


def group_memory_workload(runners_wanted, kind="group", rows=GROUP_ROWS):
    """The query of `kind` over `rows` rows (GROUP BY over 1,000 groups, or a
    join): median time and peak memory per engine."""
    engines = [c for c in ENGINES if (not runners_wanted or c.name in runners_wanted) and not c.unavailable()]
    engines = [c for c in engines if c.name != "duckdb"]  # its own memory manager: another comparison
    workdir = tempfile.mkdtemp(prefix="quorvel-groupbench-", dir=os.environ.get("BENCH_DIR"))
    child = [sys.executable, os.path.abspath(__file__), "--group-child", kind]
    figures = {c.name: [] for c in engines}
    reference = None
    try:
        for c in engines:
            subprocess.run(child + ["load", c.name, os.path.join(workdir, c.name + ".db"), str(rows)], check=True)
        for _ in range(REPEATS):
            for c in engines:
                out = subprocess.run(child + ["query", c.name, os.path.join(workdir, c.name + ".db"), str(rows)],
                                     check=True, capture_output=True, text=True).stdout
                got = json.loads(out)
                if reference is None:
                    reference = got["rows"]
                elif got["rows"] != reference:
                    raise RuntimeError(f"{c.name}: {kind} result differs from the first engine's")
                figures[c.name].append(got)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    title = {"group": "GROUP BY over 1,000 groups",
             "group by expression": "GROUP BY an expression, 500 groups,",
             "group by expression, many groups": "GROUP BY an expression, a group per two rows,"}.get(
                 kind, f"{kind}, 10,000-row small table,")
    print(f"\n{title} of {rows} rows, each engine in its own process "
          f"(median of {REPEATS}; peak RSS = high-water RSS less RSS before the query, mapped file pages "
          f"included; anon = peak anonymous RSS sampled every 2 ms, less before)")
    for name, runs in figures.items():
        seconds = statistics.median(r["seconds"] for r in runs)
        peak = statistics.median(r["peak_mib"] for r in runs)
        anon = statistics.median(r["anon_mib"] for r in runs)
        print(f"  {name:14s} {seconds * 1000:9.1f} ms  {peak:8.1f} MiB peak RSS  {anon:8.1f} MiB anon")
    if "sqlite3" in figures:
        base = figures["sqlite3"]
        base_peak = max(statistics.median(r["peak_mib"] for r in base), 0.1)
        base_seconds = statistics.median(r["seconds"] for r in base)
        for o in ("quorvel", "quorvel-tuned"):
            if o in figures:
                runs = figures[o]
                print(f"  {o:14s} / sqlite3: time {base_seconds / statistics.median(r['seconds'] for r in runs):.2f}x "
                      f"(> 1 is faster), peak RSS {statistics.median(r['peak_mib'] for r in runs) / base_peak:.2f}x")


def main():
    wanted = os.environ.get("BENCH_ENGINES")
    wanted = set(wanted.split(",")) if wanted else None
    if wanted == {"none"}:
        if VECTORS > 0 and np is not None:
            vector_workload(VECTORS)
        if SQL_ANN > 0:
            sql_ann_workload(SQL_ANN, SQL_ANN_DIM)
        return
    print(f"python_bench: {ROWS} rows, {POINT_CALLS} point calls, {RANGE_CALLS} range calls, median of {REPEATS} "
          f"interleaved rounds ({REPEATS + 2} for the aggregate); python {sys.version.split()[0]}")
    print(f"load at start: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f} "
          f"on {os.cpu_count()} cpus")
    rows = make_rows(ROWS)
    rnd = random.Random(11)
    ids = [rnd.randint(1, ROWS) for _ in range(POINT_CALLS)]

    starts = [rnd.randint(1, ROWS) for _ in range(RANGE_CALLS)]
    window_starts = [rnd.randint(1, max(1, ROWS - WINDOW + 1)) for _ in range(WINDOW_CALLS)]
    results, notes, skipped = {}, {}, {}
    reference = join_reference = None
    base = os.environ.get("BENCH_DIR")
    workdir = tempfile.mkdtemp(prefix="quorvel-pybench-", dir=base)
    runners = [Runner(cls, workdir) for cls in available_engines(wanted, skipped)]
    try:
        # Round by round, every engine in turn, each workload in its own rounds.
        for rep in range(REPEATS):
            for r in runners:
                r.load_round(rows)
            print(f"  load round {rep + 1} done", flush=True)
        for r in runners:
            r.prepare(rows)
        for rep in range(REPEATS):
            if not JOIN_ONLY:
                for r in runners:
                    r.point_round(ids)
                for r in runners:
                    r.range_round(starts)
                for r in runners:
                    r.window_round(window_starts)
            for r in runners:
                r.join_round()
        for rep in range(0 if JOIN_ONLY else REPEATS + 2):
            for r in runners:
                r.aggregate_round()
        for r in runners:
            name = r.cls.name
            agg_rows = normalise(r.result_rows or [])
            if reference is None:
                reference = agg_rows
            elif agg_rows != reference:
                raise RuntimeError(f"{name}: GROUP BY result differs from the first engine's")
            join_rows = normalise(r.join_rows)
            if join_reference is None:
                join_reference = join_rows
            elif join_rows != join_reference:
                raise RuntimeError(f"{name}: join result {join_rows} differs from the first engine's {join_reference}")
            figures, note, encrypted_file = r.finish()
            results[name] = figures
            notes[name] = note + ("" if encrypted_file in (None, True) else "  [FILE NOT ENCRYPTED?]")
            print(f"  {name:14s} " + "  ".join(f"{w} {fmt_rate(*figures[w])}" for w, _, _ in WORKLOADS), flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"\nload at end: {os.getloadavg()[0]:.1f} {os.getloadavg()[1]:.1f} {os.getloadavg()[2]:.1f}")
    print("\nSettings:")
    for name, note in notes.items():
        print(f"  {name:14s} {note}")
    ours = [n for n in ("quorvel", "quorvel-tuned") if n in results]
    peers = [n for n in results if n not in ours]
    names = list(results)
    print("\nRates (median; * = time cap hit, rate over the calls done)")
    print(f"  {'workload':44s}" + "".join(f"{n:>15s}" for n in names))
    for w, label, unit in WORKLOADS:
        print(f"  {label + ' ' + unit:44s}" + "".join(f"{fmt_rate(*results[n][w]):>15s}" for n in names))
    if ours and peers:
        print("\nRatios ours / peer (rate over rate; > 1 means Quorvel is faster)")
        for o in ours:
            print(f"  {o + ' / peer':24s}" + "".join(f"{w:>14s}" for w, _, _ in WORKLOADS))
            for p in peers:
                print(f"    {p:22s}" + "".join(f"{fmt_ratio(results[o][w][0] / results[p][w][0]):>14s}"
                                             for w, _, _ in WORKLOADS))
        print("\nTargets (>= 1x sqlite3 on point SELECT, range + LIMIT, join and INSERT; >= 2x sqlite3mc and sqlcipher):")
        for o in ours:
            for w, label, _ in WORKLOADS:
                checks = []
                if w in ("point", "range", "window", "insert", "join") and "sqlite3" in results:
                    checks.append(("sqlite3", 1.0))
                checks += [(p, 2.0) for p in ("sqlite3mc", "sqlcipher") if p in results]
                for p, goal in checks:
                    ratio = results[o][w][0] / results[p][w][0]
                    if ratio != ratio:
                        continue
                    verdict = "met" if ratio >= goal else "NOT met"
                    print(f"  {o:14s} {label:36s} vs {p:10s} {fmt_ratio(ratio):>9s} (goal {goal:.0f}x) {verdict}")
    for name, reason in skipped.items():
        print(f"skipped {name}: {reason}")
    if VECTORS > 0 and np is not None:
        vector_workload(VECTORS)
    if SQL_ANN > 0:
        sql_ann_workload(SQL_ANN, SQL_ANN_DIM)
    if GROUP_ROWS > 0:
        for kind in group_kinds():
            group_memory_workload(wanted, kind)
    if JOIN_MEMORY_ROWS > 0:
        for kind in ("join, large side joined", "join, large side driving"):
            group_memory_workload(wanted, kind, JOIN_MEMORY_ROWS)
    if FTS_DOCS > 0:
        fts_workload(wanted)


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--group-child":
        group_child(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
    elif FTS_DOCS > 0 and os.environ.get("BENCH_FTS_ONLY"):
        wanted = os.environ.get("BENCH_ENGINES")
        fts_workload(set(wanted.split(",")) if wanted else None)
    elif GROUP_ROWS > 0 and os.environ.get("BENCH_GROUP_ONLY"):
        wanted = os.environ.get("BENCH_ENGINES")
        for kind in group_kinds():
            group_memory_workload(set(wanted.split(",")) if wanted else None, kind)
    elif JOIN_MEMORY_ROWS > 0 and os.environ.get("BENCH_JOIN_MEMORY_ONLY"):
        wanted = set(os.environ["BENCH_ENGINES"].split(",")) if os.environ.get("BENCH_ENGINES") else None
        for kind in ("join, large side joined", "join, large side driving"):
            group_memory_workload(wanted, kind, JOIN_MEMORY_ROWS)
    else:
        main()
