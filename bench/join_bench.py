"""Joins through Quorvel's Python module against its peers, in one run, on one
machine and on the same data: an inner equi-join of two tables on an INTEGER
key and on a TEXT key (an aggregate over the whole join, and a selective
variant that returns rows), a correlated EXISTS over every outer row, the
INTEGER join written as a comma list with a derived table linked by the WHERE,
and a scalar subquery run for every outer row that reads one row of a by its
primary key (written nested, and with the key computed from the outer value);
then correlated reads keyed on b.k: LATERAL aggregates, keys computed on
either side, IN against grouped aggregates and against a HAVING bound read
from the outer row, an IN of a computed value, and LATERAL queries with a
limit or groups.

Peers (each skipped, with the reason printed, when it cannot be imported or
fails; a peer that cannot run one statement shows it as failed): Python's
sqlite3, duckdb, and PostgreSQL (initdb, pg_ctl and psql on the PATH: a
throwaway cluster in the work folder, run as the postgres user when the
benchmark runs as root). Quorvel runs twice: with default options
and with a larger page cache and sync_mode="normal".

    bash bench/setup_bench_env.sh
    PYTHONPATH=build/<dir>/py build/venv-bench/bin/python bench/join_bench.py

Data: a(id, k, s, v) and b(id, k, s, v, flag). a.k is a permutation of
0..A-1; b.k takes values in [A/2, A/2 + 3B/4), so about half of b joins to a
and most of b's keys occur more than once. s is a TEXT spelling of k (the same
key, so the TEXT join has the INTEGER join's result). No index on k or s
unless BENCH_JOIN_INDEX=1. Every engine's answer is checked against one
computed in Python.

Sizes come from the environment (defaults in brackets):
  BENCH_JOIN_ROWS [1000000]     rows of a and of b (BENCH_JOIN_ROWS_A/_B set one)
  BENCH_REPEATS [3]             timed runs of each query; the median is shown
  BENCH_QUERY_SECONDS [120]     cap of one query run: it is cancelled, marked '>' and not repeated
  BENCH_TUNED_CACHE [32768]     page cache (pages) of the tuned Quorvel run
  BENCH_JOIN_INDEX [0]          1 creates indexes on b(k) and b(s) after loading (not timed)
  BENCH_ENGINES [all]           comma list, e.g. quorvel-tuned,sqlite3,duckdb
  BENCH_LATERAL_ROWS [3000]     rows of a the WHERE of the filtered LATERAL query keeps
  BENCH_DIR [a temp dir]        where the database files go
Loading (one transaction of parameterised single-row INSERTs for Quorvel and
sqlite3, COPY from a CSV file for duckdb and PostgreSQL, then ANALYZE for
PostgreSQL) is not part of any timing; its time
is printed for information only. Before each timed run one row is committed to
a side table (not timed), so that no engine answers from a cache of an earlier
run; one more run without that commit is shown apart, as the repeat figure.
"""

import csv
import math
import os
import shutil
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

import rerevuziz as qv

KEY = "bench passphrase: correct horse battery staple"


def env_int(name, default):
    return int(os.environ.get(name, default))


ROWS = env_int("BENCH_JOIN_ROWS", 1_000_000)
ROWS_A = env_int("BENCH_JOIN_ROWS_A", ROWS)
ROWS_B = env_int("BENCH_JOIN_ROWS_B", ROWS)
REPEATS = max(1, env_int("BENCH_REPEATS", 3))
QUERY_SECONDS = float(os.environ.get("BENCH_QUERY_SECONDS", 120))
TUNED_CACHE = env_int("BENCH_TUNED_CACHE", 32768)
WITH_INDEX = env_int("BENCH_JOIN_INDEX", 0) != 0
LATERAL_ROWS = env_int("BENCH_LATERAL_ROWS", 3000)

CREATE = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, v INTEGER)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, v INTEGER, flag INTEGER)",
    "CREATE TABLE tick (n INTEGER PRIMARY KEY)",
]
INDEXES = ["CREATE INDEX b_k ON b (k)", "CREATE INDEX b_s ON b (s)"]

# (name, label, SQL, returns rows?) -- the rows variants are compared as sorted lists.
QUERIES = [
    ("int_agg", "INTEGER join, COUNT/SUM over all",
     "SELECT COUNT(*), SUM(b.v) FROM a JOIN b ON a.k = b.k", False),
    ("int_rows", "INTEGER join, rows, a.v = 7",
     "SELECT a.id, b.id, b.v FROM a JOIN b ON a.k = b.k WHERE a.v = 7", True),
    ("text_agg", "TEXT join, COUNT/SUM over all",
     "SELECT COUNT(*), SUM(b.v) FROM a JOIN b ON a.s = b.s", False),
    ("text_rows", "TEXT join, rows, a.v = 7",
     "SELECT a.id, b.id, b.v FROM a JOIN b ON a.s = b.s WHERE a.v = 7", True),
    ("exists", "correlated EXISTS, COUNT",
     "SELECT COUNT(*) FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k AND b.flag = 1)", False),
    ("derived_list", "comma list, derived table, COUNT/SUM",
     "SELECT COUNT(*), SUM(b.v) FROM (SELECT k, v FROM a) s, b WHERE s.k = b.k", False),
    ("per_row", "per-row subquery by key, SUM",
     "SELECT SUM(x) FROM (SELECT (SELECT (SELECT i.v FROM a i WHERE i.id = o.id)) AS x FROM a o) z", False),
    ("per_row_expr", "per-row subquery, key o.id + 0, SUM",
     "SELECT SUM(x) FROM (SELECT (SELECT i.v FROM a i WHERE i.id = o.id + 0) AS x FROM a o) z", False),
    # Correlated reads keyed on b.k, which is no key of b (no index unless
    # BENCH_JOIN_INDEX=1): a LATERAL aggregate per row of a (all of a, and the
    # rows a WHERE on a keeps), and keys computed from a's row.
    ("lateral_agg", "LATERAL MAX per row, COUNT/SUM",
     "SELECT COUNT(*), SUM(l.m) FROM a, LATERAL (SELECT MAX(v) AS m FROM b WHERE b.k = a.k) l", False),
    ("lateral_where", f"LATERAL MAX, a.id <= {LATERAL_ROWS}",
     "SELECT COUNT(*), SUM(l.m) FROM a, LATERAL (SELECT MAX(v) AS m FROM b WHERE b.k = a.k) l "
     f"WHERE a.id <= {LATERAL_ROWS}", False),
    ("scalar_expr", "scalar MAX, key a.k + 1, SUM",
     "SELECT SUM((SELECT MAX(v) FROM b WHERE b.k = a.k + 1)) FROM a", False),
    ("exists_expr", "EXISTS, key a.k + 1, COUNT",
     "SELECT COUNT(*) FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k = a.k + 1)", False),
    ("in_expr", "IN, key a.k + 1, COUNT",
     "SELECT COUNT(*) FROM a WHERE a.v IN (SELECT v FROM b WHERE b.k = a.k + 1)", False),
    # IN against aggregates: the largest v of each flag group of a's key, and
    # the keys of b whose row count passes a bound read from a's row.
    ("in_grouped", "IN MAX per flag group, key a.k, COUNT",
     "SELECT COUNT(*) FROM a WHERE a.v IN (SELECT MAX(b.v) FROM b WHERE b.k = a.k GROUP BY b.flag)", False),
    ("in_having", "IN GROUP BY k HAVING COUNT(*) > a.id % 3",
     "SELECT COUNT(*) FROM a WHERE a.k IN (SELECT b.k FROM b GROUP BY b.k HAVING COUNT(*) > a.id % 3)", False),
    # A key computed on the inner side, and an IN whose value is computed.
    ("exists_inner", "EXISTS, key b.k + 1 = a.k, COUNT",
     "SELECT COUNT(*) FROM a WHERE EXISTS (SELECT 1 FROM b WHERE b.k + 1 = a.k)", False),
    ("in_value_expr", "IN of b.v + 1, key a.k, COUNT",
     "SELECT COUNT(*) FROM a WHERE a.v IN (SELECT b.v + 1 FROM b WHERE b.k = a.k)", False),
    # LATERAL queries keyed by a.k with a limit, and with groups.
    ("lateral_top", "LATERAL top v * 2 (ORDER BY LIMIT 1)",
     "SELECT COUNT(*), SUM(l.w) FROM a, LATERAL (SELECT v * 2 AS w FROM b WHERE b.k = a.k ORDER BY v DESC LIMIT 1) l",
     False),
    ("lateral_group", "LATERAL MAX GROUP BY flag, COUNT/SUM",
     "SELECT COUNT(*), SUM(l.m) FROM a, LATERAL (SELECT MAX(v) AS m FROM b WHERE b.k = a.k GROUP BY b.flag) l",
     False),
]


# --- data: deterministic, with the keys scattered so that neither table is
# stored in key order.

def coprime_step(n, start):
    step = start
    while math.gcd(step, n) != 1:
        step += 1
    return step


def text_key(k):
    # Unique per key (the suffix), with a scattered prefix so that the strings
    # do not share long common prefixes in key order.
    return f"{(k * 2654435761) & 0xFFFFFFFF:08x}-{k}"


def make_a(n):
    step = coprime_step(n, 7919)
    rows = []
    for i in range(1, n + 1):
        k = (i * step) % n
        rows.append((i, k, text_key(k), i % 1000))
    return rows


def make_b(n, n_a):
    span = max(1, n * 3 // 4)
    step = coprime_step(span, 104729)
    base = n_a // 2
    rows = []
    for j in range(1, n + 1):
        k = base + (j * step) % span
        rows.append((j, k, text_key(k), j % 1000, 1 if j % 3 == 0 else 0))
    return rows


def expected_results(a_rows, b_rows):
    a_by_k = {r[1]: r for r in a_rows}
    count = total = 0
    picked = []
    flagged = set()
    for bid, k, _s, v, flag in b_rows:
        ar = a_by_k.get(k)
        if ar is None:
            continue
        count += 1
        total += v
        if ar[3] == 7:
            picked.append((ar[0], bid, v))
        if flag == 1:
            flagged.add(k)
    picked.sort()
    agg = [(count, total)]
    a_sum = [(sum(r[3] for r in a_rows),)]
    b_max, b_values = {}, {}
    for _bid, k, _s, v, _flag in b_rows:
        b_max[k] = max(v, b_max.get(k, v))
        b_values.setdefault(k, set()).add(v)

    flag_max, b_count = {}, {}
    for _bid, k, _s, v, flag in b_rows:
        groups = flag_max.setdefault(k, {})
        groups[flag] = max(v, groups.get(flag, v))
        b_count[k] = b_count.get(k, 0) + 1
    group_maxes = [m for r in a_rows for m in flag_max.get(r[1], {}).values()]

    def lateral(rows):
        found = [b_max[r[1]] for r in rows if r[1] in b_max]
        return [(len(rows), sum(found) if found else None)]

    return {
        "int_agg": agg, "int_rows": picked,
        "text_agg": agg, "text_rows": picked,
        "exists": [(len(flagged),)],
        "derived_list": agg, "per_row": a_sum, "per_row_expr": a_sum,
        "lateral_agg": lateral(a_rows),
        "lateral_where": lateral([r for r in a_rows if r[0] <= LATERAL_ROWS]),
        "scalar_expr": [(sum(b_max[r[1] + 1] for r in a_rows if r[1] + 1 in b_max),)],
        "exists_expr": [(sum(1 for r in a_rows if r[1] + 1 in b_max),)],
        "in_expr": [(sum(1 for r in a_rows if r[3] in b_values.get(r[1] + 1, ())),)],
        "in_grouped": [(sum(1 for r in a_rows if r[3] in flag_max.get(r[1], {}).values()),)],
        "in_having": [(sum(1 for r in a_rows if b_count.get(r[1], 0) > r[0] % 3),)],
        "exists_inner": [(sum(1 for r in a_rows if r[1] - 1 in b_max),)],
        "in_value_expr": [(sum(1 for r in a_rows if r[3] - 1 in b_values.get(r[1], ())),)],
        "lateral_top": [(sum(1 for r in a_rows if r[1] in b_max),
                         sum(2 * b_max[r[1]] for r in a_rows if r[1] in b_max) or None)],
        "lateral_group": [(len(group_maxes), sum(group_maxes) if group_maxes else None)],
    }


def normalise(rows, sort):
    out = [tuple(None if v is None else int(v) for v in r) for r in rows]
    return sorted(out) if sort else out


# --- engines: each opens a fresh file and uses its own public API in the
# plainest way its users would.

class Cancelled(Exception):
    pass


class Engine:
    name = ""
    mark = "?"
    note = ""

    @classmethod
    def unavailable(cls):
        return None  # or the reason it cannot run

    def insert_sql(self, table, width):
        marks = ", ".join(f"${i}" if self.mark == "$" else "?" for i in range(1, width + 1))
        return f"INSERT INTO {table} VALUES ({marks})"

    def load(self, tables, workdir):
        run = self.db.execute
        run("BEGIN")
        for table, rows in tables:
            insert = self.insert_sql(table, len(rows[0]))
            for r in rows:
                run(insert, r)
        run("COMMIT")

    def tick(self):
        # Commits one row to a side table before each timed run, outside the
        # timing, so that a cache keyed by the database's commit generation
        # (Quorvel keeps small results and join inputs that way) cannot answer
        # from an earlier run: every engine computes the join each time.
        self.ticks = getattr(self, "ticks", 0) + 1
        self.db.execute(f"INSERT INTO tick VALUES ({self.ticks})")

    def close(self):
        self.db.close()


class QuorvelDefault(Engine):
    name = "quorvel"
    mark = "$"

    def options(self):
        return qv.DatabaseOptions()

    def __init__(self, path):
        self.db = qv.connect(path, key=KEY, create=True, options=self.options())

    @property
    def note(self):
        return "DatabaseOptions() defaults: 256-page cache (8160-byte pages), sync_mode full, encrypted"

    def fetch(self, sql):
        token = qv.CancelToken()  # a tripped token stays tripped: one per query
        self.db.set_cancel(token)
        timer = threading.Timer(QUERY_SECONDS, token.cancel)
        timer.start()
        try:
            return self.db.query(sql).rows
        except Exception as e:
            if token.is_cancelled:
                raise Cancelled() from e
            raise
        finally:
            timer.cancel()
            self.db.set_cancel(None)

    def plan(self, sql):
        try:
            return " / ".join(str(r[0]) for r in self.db.query("EXPLAIN " + sql).rows)
        except Exception as e:
            return f"EXPLAIN failed: {e}"


class QuorvelTuned(QuorvelDefault):
    name = "quorvel-tuned"

    def options(self):
        return qv.DatabaseOptions(cache_size=TUNED_CACHE, sync_mode="normal")

    @property
    def note(self):
        return (f"DatabaseOptions(cache_size={TUNED_CACHE}, sync_mode='normal') "
                f"({TUNED_CACHE * 8160 >> 20} MiB cache), encrypted")


class Sqlite3(Engine):
    name = "sqlite3"

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.note = f"Python sqlite3, SQLite {sqlite3.sqlite_version}, defaults (2 MB cache), not encrypted"

    def load(self, tables, workdir):
        # executemany is the plain sqlite3 bulk path; still one transaction.
        self.db.execute("BEGIN")
        for table, rows in tables:
            self.db.executemany(self.insert_sql(table, len(rows[0])), rows)
        self.db.execute("COMMIT")

    def fetch(self, sql):
        timer = threading.Timer(QUERY_SECONDS, self.db.interrupt)
        timer.start()
        try:
            return self.db.execute(sql).fetchall()
        except sqlite3.OperationalError as e:
            if "interrupted" in str(e):
                raise Cancelled() from e
            raise
        finally:
            timer.cancel()

    def plan(self, sql):
        return " / ".join(r[3] for r in self.db.execute("EXPLAIN QUERY PLAN " + sql))


class DuckDb(Engine):
    name = "duckdb"

    @classmethod
    def unavailable(cls):
        try:
            import duckdb  # noqa: F401
        except Exception as e:
            return f"duckdb not usable: {e}"
        return None

    def __init__(self, path):
        import duckdb
        self.duckdb = duckdb
        self.db = duckdb.connect(path)
        self.note = f"duckdb {duckdb.__version__}, defaults ({self.threads()} threads), not encrypted"

    def threads(self):
        return self.db.execute("SELECT current_setting('threads')").fetchall()[0][0]

    def load(self, tables, workdir):
        # Row-at-a-time INSERTs through duckdb's Python API are far too slow
        # for a million rows; its bulk path is COPY.
        for table, rows in tables:
            path = os.path.join(workdir, f"duckdb-{table}.csv")
            with open(path, "w", newline="") as f:
                csv.writer(f).writerows(rows)
            self.db.execute(f"COPY {table} FROM '{path}' (HEADER false)")
            os.remove(path)

    def fetch(self, sql):
        timer = threading.Timer(QUERY_SECONDS, self.db.interrupt)
        timer.start()
        try:
            return self.db.execute(sql).fetchall()
        except self.duckdb.InterruptException as e:
            raise Cancelled() from e
        finally:
            timer.cancel()

    def plan(self, sql):
        return ""


class Postgres(Engine):
    """A throwaway PostgreSQL cluster (initdb into the work folder, a Unix
    socket there, no TCP), driven through psql. Times are the server's own
    (psql's \\timing), so starting psql is not counted."""
    name = "postgres"

    @classmethod
    def unavailable(cls):
        for tool in ("initdb", "pg_ctl", "psql"):
            if not shutil.which(tool):
                return f"{tool} not found"
        return None

    def __init__(self, path):
        import subprocess
        self.subprocess = subprocess
        self.dir = path + ".pg"
        os.makedirs(self.dir)
        os.chmod(os.path.dirname(path), 0o711)  # the server's user reaches its folder
        # The server refuses to run as root: it runs as the postgres user then.
        self.as_server = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self.as_server:
            shutil.chown(self.dir, "postgres")
        self.server(["initdb", "-D", self.dir + "/data", "-A", "trust", "-U", "bench", "--no-sync", "-E", "UTF8"])
        self.server(["pg_ctl", "-D", self.dir + "/data", "-w", "-l", self.dir + "/log", "-o",
                     f"-k {self.dir} -c listen_addresses='' -c fsync=off -c synchronous_commit=off", "start"])
        self.db = self
        version = self.fetch("SHOW server_version")[0][0]
        self.note = (f"PostgreSQL {version}, defaults (shared_buffers, work_mem) with fsync off, "
                     "ANALYZE after loading, not encrypted")

    def server(self, argv):
        self.subprocess.run(self.as_server + argv, check=True, stdout=self.subprocess.DEVNULL,
                            stderr=self.subprocess.DEVNULL)

    def psql(self, script):
        r = self.subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.dir,
                                 "-U", "bench", "-d", "postgres"], input=script, capture_output=True, text=True)
        if r.returncode != 0:
            if "statement timeout" in r.stderr:
                raise Cancelled()
            raise RuntimeError(r.stderr.strip())
        return r.stdout

    def execute(self, sql, params=None):
        self.psql(sql + ";\n")

    def load(self, tables, workdir):
        for table, rows in tables:
            path = os.path.join(workdir, f"pg-{table}.csv")
            with open(path, "w", newline="") as f:
                csv.writer(f).writerows(rows)
            self.psql(f"\\copy {table} FROM '{path}' CSV\n")
            os.remove(path)
        self.psql("ANALYZE;\n")

    def fetch(self, sql):
        out = self.psql(f"SET statement_timeout = {int(QUERY_SECONDS * 1000)};\n\\timing on\n{sql};\n")
        rows, self.last_seconds = [], None
        for line in out.splitlines():
            if line.startswith("Time: "):
                self.last_seconds = float(line.split()[1]) / 1000
            elif line:
                rows.append(tuple(None if v == "" else v for v in line.split("|")))
        return rows

    def plan(self, sql):
        return " / ".join(r[0].strip() for r in self.fetch("EXPLAIN " + sql))

    def close(self):
        self.server(["pg_ctl", "-D", self.dir + "/data", "-w", "-m", "fast", "stop"])
        shutil.rmtree(self.dir, ignore_errors=True)


ENGINES = [QuorvelDefault, QuorvelTuned, Sqlite3, DuckDb, Postgres]


# --- the run

def run_engine(cls, workdir, a_rows, b_rows, expected):
    """Returns {query: (median seconds, capped)}, the load seconds, the note and the plans."""
    path = os.path.join(workdir, f"{cls.name}.db")
    engine = cls(path)  # opening (key derivation) is not timed
    try:
        for sql in CREATE:
            engine.db.execute(sql)
        start = time.perf_counter()
        engine.load([("a", a_rows), ("b", b_rows)], workdir)
        if WITH_INDEX:
            for sql in INDEXES:
                engine.db.execute(sql)
        load_seconds = time.perf_counter() - start
        for table, n in (("a", len(a_rows)), ("b", len(b_rows))):
            (count,), = [tuple(r) for r in engine.fetch(f"SELECT COUNT(*) FROM {table}")]
            if int(count) != n:
                raise RuntimeError(f"{cls.name}: {count} rows in {table} after loading {n}")
        figures, repeats, plans = {}, {}, {}
        for name, label, sql, sort in QUERIES:
            try:
                plans[name] = engine.plan(sql)
            except Exception as e:
                plans[name] = f"EXPLAIN failed: {e}"
            times, capped = [], False
            for _ in range(REPEATS):
                engine.tick()
                start = time.perf_counter()
                try:
                    rows = engine.fetch(sql)
                except Cancelled:
                    times.append(time.perf_counter() - start)
                    capped = True
                    break
                except Exception as e:
                    # A peer that cannot run one statement (sqlite3 has no
                    # LATERAL) still runs the others.
                    if cls.name.startswith("quorvel"):
                        raise
                    print(f"    {cls.name:14s} {name:10s} failed: {e}", flush=True)
                    break
                # An engine timed by its server reports that time instead.
                times.append(getattr(engine, "last_seconds", None) or time.perf_counter() - start)
                got = normalise(rows, sort)
                if got != expected[name]:
                    shown = got if len(got) < 4 else f"{len(got)} rows"
                    want = expected[name] if len(expected[name]) < 4 else f"{len(expected[name])} rows"
                    raise RuntimeError(f"{cls.name}: {name} returned {shown}, expected {want}")
            if not times:
                figures[name] = repeats[name] = None
                continue
            figures[name] = (max(times) if capped else statistics.median(times), capped)
            again = None
            if not capped:  # once more with nothing committed in between
                start = time.perf_counter()
                rows = engine.fetch(sql)
                again = (getattr(engine, "last_seconds", None) or time.perf_counter() - start, False)
                if normalise(rows, sort) != expected[name]:
                    raise RuntimeError(f"{cls.name}: {name} returned another result when repeated")
            repeats[name] = again
            print(f"    {cls.name:14s} {name:10s} {fmt_time(figures[name]):>10s}  "
                  f"runs {' '.join(f'{t:.3f}' for t in times)}"
                  + (f"  unchanged-data repeat {again[0]:.4f}" if again else ""), flush=True)
        return figures, repeats, load_seconds, engine.note, plans
    finally:
        engine.close()
        for p in os.listdir(workdir):
            if p.startswith(f"{cls.name}.db"):
                os.remove(os.path.join(workdir, p))


def fmt_time(figure):
    if figure is None:
        return "failed"
    seconds, capped = figure
    if capped:
        return f">{seconds:.1f}s"
    if seconds >= 1:
        return f"{seconds:.2f}s"
    return f"{seconds * 1000:.1f}ms"


def fmt_ratio(ours, peer):
    if ours is None or peer is None:
        return "n/a"
    (t, capped), (p, peer_capped) = ours, peer
    if capped and peer_capped:
        return "n/a"
    ratio = t / p
    text = f"{ratio:.2f}x" if ratio >= 0.1 else f"{ratio:.1e}x"
    # A capped side's time is a bound, so the ratio is one too.
    return (">" + text) if capped else ("<" + text) if peer_capped else text


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"{one:.1f} {five:.1f} {fifteen:.1f}"


def main():
    wanted = os.environ.get("BENCH_ENGINES")
    wanted = set(wanted.split(",")) if wanted else None
    print(f"join_bench: a {ROWS_A} rows, b {ROWS_B} rows, "
          f"{'indexes on b(k), b(s)' if WITH_INDEX else 'no index on the join keys'}, "
          f"median of {REPEATS} runs, cap {QUERY_SECONDS:.0f} s per run; python {sys.version.split()[0]}")
    print(f"load at start: {load_line()} on {os.cpu_count()} cpus")
    a_rows = make_a(ROWS_A)
    b_rows = make_b(ROWS_B, ROWS_A)
    expected = expected_results(a_rows, b_rows)
    print(f"expected: join {expected['int_agg'][0][0]} rows (SUM {expected['int_agg'][0][1]}), "
          f"selective variant {len(expected['int_rows'])} rows, EXISTS {expected['exists'][0][0]}")

    results, repeated, loads, notes, plans, skipped = {}, {}, {}, {}, {}, {}
    base = os.environ.get("BENCH_DIR")
    workdir = tempfile.mkdtemp(prefix="quorvel-joinbench-", dir=base)
    try:
        for cls in ENGINES:
            if wanted and cls.name not in wanted:
                continue
            reason = cls.unavailable()
            if reason:
                skipped[cls.name] = reason
                print(f"  {cls.name:14s} skipped: {reason}")
                continue
            start = time.perf_counter()
            try:
                figures, again, load_seconds, note, engine_plans = run_engine(
                    cls, workdir, a_rows, b_rows, expected)
            except Exception as e:
                if cls.name.startswith("quorvel"):
                    raise
                skipped[cls.name] = f"failed: {e}"
                print(f"  {cls.name:14s} skipped: failed: {e}")
                continue
            results[cls.name], loads[cls.name], notes[cls.name] = figures, load_seconds, note
            repeated[cls.name] = again
            plans[cls.name] = engine_plans
            print(f"  {cls.name:14s} done in {time.perf_counter() - start:6.1f} s "
                  f"(load {load_seconds:.1f} s, not timed)  load avg {load_line()}", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"\nload at end: {load_line()}")
    print("\nSettings:")
    for name, note in notes.items():
        print(f"  {name:14s} {note}")
    print("\nPlans:")
    for name, label, sql, _ in QUERIES:
        print(f"  {name}: {sql}")
        for engine, engine_plans in plans.items():
            if engine_plans.get(name):
                print(f"    {engine:14s} {engine_plans[name]}")
    names = list(results)
    print("\nTimes (median; > = cancelled at the cap, not repeated)")
    print(f"  {'query':36s}" + "".join(f"{n:>15s}" for n in names))
    for name, label, _, _ in QUERIES:
        print(f"  {label:36s}" + "".join(f"{fmt_time(results[n][name]):>15s}" for n in names))
    print("\nThe same statement once more, nothing committed since (served by any result cache)")
    print(f"  {'query':36s}" + "".join(f"{n:>15s}" for n in names))
    for name, label, _, _ in QUERIES:
        print(f"  {label:36s}" + "".join(
            f"{fmt_time(repeated[n][name]) if repeated[n][name] else '-':>15s}" for n in names))
    print("\nLoad, not part of any timing (seconds): "
          + ", ".join(f"{n} {loads[n]:.1f}" for n in names))
    ours = [n for n in ("quorvel", "quorvel-tuned") if n in results]
    peers = [n for n in ("sqlite3", "duckdb", "postgres") if n in results]
    if ours and peers:
        print("\nRatios Quorvel time / peer time (< 1 means Quorvel is faster)")
        columns = [(o, p) for o in ours for p in peers]
        print(f"  {'query':36s}" + "".join(f"{o + '/' + p:>24s}" for o, p in columns))
        for name, label, _, _ in QUERIES:
            print(f"  {label:36s}" + "".join(f"{fmt_ratio(results[o][name], results[p][name]):>24s}"
                                              for o, p in columns))
    for name, reason in skipped.items():
        print(f"skipped {name}: {reason}")


if __name__ == "__main__":
    main()
