"""Vector search through SQL against hnswlib and NumPy, in one run, on the same
clustered float32 rows (100,000 x 128 by default) in an encrypted file.

Through SQL (`rerevuziz`): the first query after `CREATE INDEX ... USING ann
(v) WITH (metric = 'l2', filters = 'tag')` (the index is built on demand and
timed apart), then QPS and recall@10 of unfiltered top-10 queries and of
queries filtered to 1%, 10% and 50% of the rows by `tag`, and the exact
`ORDER BY v <-> $1 LIMIT 10` of a copy of the table without an index, kept in
a file of its own so that its size is what one exact query reads and
decrypts. That rate is set beside the page-decrypt limit of the machine: the
HMAC-SHA256 and AES-256-CTR throughput of `openssl speed` over 8 KiB blocks,
on one process and on BENCH_ANN_THREADS processes at once, in the same run.
The same unfiltered queries on an index without filter columns over a copy
of the rows (one cell) show what a query that need not serve filters costs
(BENCH_ANN_ONE_CELL=0 leaves that build out).
Peers: hnswlib (build on one thread and on every thread, queries with ef
tuned to the engine's recall where it can, a filter functor for the filtered
queries) and NumPy brute force over the same vectors in memory. Recall is
measured against NumPy's exact answer.

    bash bench/setup_bench_env.sh     # numpy and hnswlib in build/venv-bench
    PYTHONPATH=build/<dir>/py build/venv-bench/bin/python bench/ann_sql_bench.py

Sizes come from the environment (defaults in brackets):
  BENCH_ANN_ROWS [100000]    rows
  BENCH_ANN_DIM [128]        vector dimension
  BENCH_ANN_QUERIES [200]    queries per figure
  BENCH_ANN_EXACT_QUERIES [20] queries of the exact SQL path
  BENCH_ANN_THREADS [8]      hnswlib's threads for the parallel build
  BENCH_ANN_ONE_CELL [1]     also time an index without filter columns
  BENCH_ANN_EXACT_ONLY [0]   1: only the exact path, NumPy and the page-decrypt
                             limit (no index build, no hnswlib)
  BENCH_DIR [a temp dir]     where the database file goes
  BENCH_ANN_NOOP [0]         1: only the ANN query after statements that change
                             no row (see below)
  BENCH_ANN_SCALE_ROWS [unset] a comma list of row counts: time only the
                             builds at each (see below) and stop

With BENCH_ANN_NOOP=1 the run times only the ANN query after statements that
change no row (a DELETE and an UPDATE that match nothing, an INSERT ... ON
CONFLICT DO NOTHING on an existing key, the same three in one transaction):
the first query (the build), the median of BENCH_ANN_QUERIES steady queries,
then each statement followed by one timed query and the cache's status (built
at the same generation, or rebuilt). Nothing of hnswlib or NumPy is needed.

With BENCH_ANN_SCALE_ROWS (for instance 25000,50000,100000,200000) the run
times, at each row count, the on-demand build of the filtered index and of the
one-cell index (first query after CREATE INDEX, wall and process CPU) and
hnswlib's build of the same rows on one thread and on BENCH_ANN_THREADS, and
prints how each grows against n log n, the one-cell wall time against
hnswlib's on BENCH_ANN_THREADS threads (pin the run with taskset to that many
cores) and the one-cell CPU per row. QUORVEL_ANN_BUILD_TIMES=1 makes the module print the wall
and CPU time of each phase of its builds (table scan, copy into the point
store, partition, quantizing, graphs) to stderr.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

import numpy as np

import rerevuziz as qv

try:
    import hnswlib
except ImportError:
    hnswlib = None


def env_int(name, default):
    return int(os.environ.get(name, default))


ROWS = env_int("BENCH_ANN_ROWS", 100_000)
DIM = env_int("BENCH_ANN_DIM", 128)
QUERIES = env_int("BENCH_ANN_QUERIES", 200)
EXACT_QUERIES = env_int("BENCH_ANN_EXACT_QUERIES", 20)
THREADS = env_int("BENCH_ANN_THREADS", 8)
ONE_CELL = env_int("BENCH_ANN_ONE_CELL", 1)
EXACT_ONLY = env_int("BENCH_ANN_EXACT_ONLY", 0)
K = 10
TAGS = 100  # tag = row % 100: one tag is 1% of the rows
FILTERS = {"1%": [7], "10%": list(range(10)), "50%": list(range(0, 100, 2))}
KEY = "bench passphrase: correct horse battery staple"


def make_data():
    rng = np.random.default_rng(46)
    centers = rng.normal(0, 4, size=(64, DIM)).astype(np.float32)
    labels = rng.integers(0, len(centers), size=ROWS + QUERIES)
    points = centers[labels] + rng.normal(0, 1, size=(ROWS + QUERIES, DIM)).astype(np.float32)
    return points[:ROWS].copy(), points[ROWS:].copy()


def exact_answers(data, queries, allowed=None):
    """Ids (row + 1) of the K nearest rows by L2, ties by id, as SQL orders them."""
    sq = (data * data).sum(axis=1)
    out = []
    for q in queries:
        d = sq - 2.0 * (data @ q)
        if allowed is not None:
            d = np.where(allowed, d, np.inf)
        top = np.argpartition(d, K)[:K]
        out.append(set((top + 1).tolist()))
    return out


def recall(got, want):
    return sum(len(g & w) for g, w in zip(got, want)) / max(1, sum(len(w) for w in want))


def timed(fn, items):
    start = time.perf_counter()
    results = [fn(x) for x in items]
    return results, time.perf_counter() - start


def fill(db, table, data):
    db.execute(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, tag INTEGER, v VECTOR({DIM}))")
    db.execute("BEGIN")
    for i, row in enumerate(data):
        db.execute(f"INSERT INTO {table} VALUES ($1, $2, $3)", [i + 1, i % TAGS, row])
    db.execute("COMMIT")


def timed_first_query(db, sql, query):
    """Wall and process CPU seconds of the first query (the on-demand build)."""
    wall, cpu = time.perf_counter(), time.process_time()
    db.query(sql, [query])
    return time.perf_counter() - wall, time.process_time() - cpu


def build_scaling(counts):
    """Build times at each row count: filtered and one-cell SQL indexes, hnswlib on one thread."""
    global ROWS
    print(f"build scaling, {DIM} dimensions, load {os.getloadavg()[0]:.1f}")
    print(f"{'rows':>8} | {'SQL filtered wall/cpu s':>23} | {'SQL one cell wall/cpu s':>23} | "
          f"{'hnswlib 1t wall/cpu s':>21} | {f'hnswlib {THREADS}t wall/cpu s':>21} | one cell cpu / hnswlib 1t cpu | "
          f"one cell wall / hnswlib {THREADS}t wall | one cell CPU us per row")
    base = None
    for n in counts:
        ROWS = n
        data, queries = make_data()
        workdir = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="qv-ann-sql-")
        try:
            db = qv.connect(os.path.join(workdir, f"scale{n}.qv"), key=KEY, create=True)
            fill(db, "t", data)
            fill(db, "u", data)
            db.execute("CREATE INDEX t_ann ON t USING ann (v) WITH (metric = 'l2', filters = 'tag')")
            db.execute("CREATE INDEX u_ann ON u USING ann (v) WITH (metric = 'l2')")
            filtered = timed_first_query(db, f"SELECT id FROM t ORDER BY v <-> $1 LIMIT {K}", queries[0])
            one = timed_first_query(db, f"SELECT id FROM u ORDER BY v <-> $1 LIMIT {K}", queries[0])
            db.close()
        finally:
            if not os.environ.get("BENCH_DIR"):
                shutil.rmtree(workdir, ignore_errors=True)
        peer = {1: (float("nan"), float("nan")), THREADS: (float("nan"), float("nan"))}
        if hnswlib is not None:
            for threads in sorted({1, THREADS}):
                index = hnswlib.Index(space="l2", dim=DIM)
                index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=46)
                index.set_num_threads(threads)
                wall, cpu = time.perf_counter(), time.process_time()
                index.add_items(data, np.arange(1, n + 1))
                peer[threads] = (time.perf_counter() - wall, time.process_time() - cpu)
        p1, pt = peer[1], peer[THREADS]
        print(f"{n:>8} | {filtered[0]:>10.2f} {filtered[1]:>12.2f} | {one[0]:>10.2f} {one[1]:>12.2f} | "
              f"{p1[0]:>9.2f} {p1[1]:>11.2f} | {pt[0]:>9.2f} {pt[1]:>11.2f} | {one[1] / p1[1]:.2f}x | "
              f"{one[0] / pt[0]:.2f}x | {one[1] * 1e6 / n:.0f}", flush=True)
        peer = p1
        if base is None:
            base = (n, filtered[1], one[1], peer[1])
        else:
            nlogn = (n * np.log(n)) / (base[0] * np.log(base[0]))
            print(f"{'':>8}   CPU growth since {base[0]} rows: filtered {filtered[1] / base[1]:.2f}x, one cell "
                  f"{one[1] / base[2]:.2f}x, hnswlib {peer[1] / base[3]:.2f}x; n log n {nlogn:.2f}x", flush=True)
    print(f"load {os.getloadavg()[0]:.1f}")


def no_op_statements(counts):
    """The ANN query after statements that change no row, beside a steady query."""
    data, queries = make_data()
    workdir = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="qv-ann-sql-")
    try:
        db = qv.connect(os.path.join(workdir, "noop.qv"), key=KEY, create=True)
        fill(db, "t", data)
        db.execute("CREATE INDEX t_ann ON t USING ann (v) WITH (metric = 'l2')")
        top = f"SELECT id FROM t ORDER BY v <-> $1 LIMIT {K}"
        wall, cpu = timed_first_query(db, top, queries[0])
        print(f"{ROWS} rows x {DIM}, load {os.getloadavg()[0]:.1f}; build (first query): {wall:.2f} s, "
              f"{cpu:.2f} s CPU")
        built = db.ann_cache_status("t", "v")
        steady = []
        for q in queries[1:counts + 1]:
            start = time.perf_counter()
            db.query(top, [q])
            steady.append(time.perf_counter() - start)
        print(f"steady query: median {np.median(steady) * 1e3:.2f} ms over {len(steady)}")
        statements = [
            ["DELETE FROM t WHERE id < 0"],
            ["UPDATE t SET v = v WHERE id < 0"],
            ["INSERT INTO t VALUES (1, 0, $1) ON CONFLICT (id) DO NOTHING"],
            ["BEGIN", "DELETE FROM t WHERE id < 0", "UPDATE t SET v = v WHERE id < 0",
             "INSERT INTO t VALUES (1, 0, $1) ON CONFLICT (id) DO NOTHING", "COMMIT"],
        ]
        for group in statements:
            for sql in group:
                if "$1" in sql:
                    db.execute(sql, [data[0]])
                else:
                    db.execute(sql)
            # Read before the query, which would build a removed index again.
            kept = db.ann_cache_status("t", "v") == built
            start = time.perf_counter()
            db.query(top, [queries[0]])
            after = time.perf_counter() - start
            generation = db.ann_cache_status("t", "v")["generation"]
            print(f"after {' ; '.join(group)}: index {'kept' if kept else 'removed'}, next query "
                  f"{after * 1e3:.2f} ms (generation {built['generation']} -> {generation})", flush=True)
        db.close()
    finally:
        if not os.environ.get("BENCH_DIR"):
            shutil.rmtree(workdir, ignore_errors=True)


def sql_side(path, plain_path, data, queries, truth):
    db = qv.connect(path, key=KEY, create=True)
    start = time.perf_counter()
    fill(db, "t", data)
    print(f"loaded {ROWS} rows in {time.perf_counter() - start:.1f} s (not timed below)")
    db.execute("CREATE INDEX t_ann ON t USING ann (v) WITH (metric = 'l2', filters = 'tag')")
    top = f"SELECT id FROM t {{}}ORDER BY v <-> $1 LIMIT {K}"
    plan = db.query("EXPLAIN " + top.format(""), [queries[0]]).rows[0][0]
    wall, cpu = timed_first_query(db, top.format(""), queries[0])
    report = {"build_s": wall, "build_cpu_s": cpu, "plan": plan}

    def run(where):
        sql = top.format(where)
        return lambda q: {r[0] for r in db.query(sql, [q]).rows}

    got, secs = timed(run(""), queries)
    report["unfiltered"] = (len(queries) / secs, recall(got, truth[None]))
    for name, tags in FILTERS.items():
        where = f"WHERE tag IN ({', '.join(map(str, tags))}) " if len(tags) > 1 else f"WHERE tag = {tags[0]} "
        got, secs = timed(run(where), queries)
        report[name] = (len(queries) / secs, recall(got, truth[name]))
    if ONE_CELL:
        fill(db, "u", data)
        db.execute("CREATE INDEX u_ann ON u USING ann (v) WITH (metric = 'l2')")
        one = f"SELECT id FROM u ORDER BY v <-> $1 LIMIT {K}"
        report["one_cell_build_s"], report["one_cell_build_cpu_s"] = timed_first_query(db, one, queries[0])
        got, secs = timed(lambda q: {r[0] for r in db.query(one, [q]).rows}, queries)
        report["one_cell"] = (len(queries) / secs, recall(got, truth[None]))
    db.close()
    report.update(exact_side(plain_path, data, queries, truth))
    return report


def exact_side(plain_path, data, queries, truth):
    """The exact path over a file of its own: its size is what one query reads and decrypts."""
    plain_db = qv.connect(plain_path, key=KEY, create=True)
    fill(plain_db, "plain", data)
    report = {}
    exact = f"SELECT id FROM plain ORDER BY v <-> $1 LIMIT {K}"
    report["exact_plan"] = plain_db.query("EXPLAIN " + exact, [queries[0]]).rows[0][0]
    few = queries[:EXACT_QUERIES]
    plain_db.query(exact, [few[0]])
    cpu = time.process_time()
    got, secs = timed(lambda q: {r[0] for r in plain_db.query(exact, [q]).rows}, few)
    report["exact"] = (len(few) / secs, recall(got, truth[None][: len(few)]))
    report["exact_cpu_s"] = (time.process_time() - cpu) / len(few)
    plain_db.close()
    report["exact_bytes"] = os.path.getsize(plain_path)
    return report


def openssl_rate(algorithm, processes):
    """Bytes per second of `openssl speed` over 8 KiB blocks, all processes together."""
    cmd = ["openssl", "speed", "-bytes", "8192", "-seconds", "2", "-evp", algorithm]
    if processes > 1:
        cmd[2:2] = ["-multi", str(processes)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    found = re.findall(rf"^{re.escape(algorithm)}\s+([0-9.]+)k", out, re.M | re.I)
    return float(found[-1]) * 1000 if found else None


def decrypt_limit(processes):
    """Page bytes per second that HMAC-SHA256 plus AES-256-CTR allow."""
    sha, aes = openssl_rate("sha256", processes), openssl_rate("aes-256-ctr", processes)
    return None if not sha or not aes else 1.0 / (1.0 / sha + 1.0 / aes)


def hnsw_side(data, queries, truth, target):
    if hnswlib is None:
        return None
    report = {}
    ids = np.arange(1, ROWS + 1)
    for threads in (1, THREADS):
        index = hnswlib.Index(space="l2", dim=DIM)
        index.init_index(max_elements=ROWS, M=16, ef_construction=200, random_seed=46)
        index.set_num_threads(threads)
        start, cpu = time.perf_counter(), time.process_time()
        index.add_items(data, ids)
        report[f"build_{threads}t_s"] = time.perf_counter() - start
        report[f"build_{threads}t_cpu_s"] = time.process_time() - cpu
    index.set_num_threads(1)
    tags = (ids - 1) % TAGS

    def search(ef, allowed=None):
        index.set_ef(max(ef, K))
        flt = None if allowed is None else (lambda label: allowed[label - 1])
        return lambda q: set(index.knn_query(q, k=K, filter=flt)[0][0].tolist())

    for name in [None, *FILTERS]:
        allowed = None if name is None else np.isin(tags, FILTERS[name])
        # The smallest ef of a doubling ladder that reaches the engine's recall.
        for ef in (10, 20, 40, 80, 160, 320, 640):
            got, secs = timed(search(ef, allowed), queries)
            r = recall(got, truth[name])
            if r >= target.get(name, 1.0) - 1e-9:
                break
        report[name or "unfiltered"] = (len(queries) / secs, r, ef)
    return report


def numpy_side(data, queries):
    sq = (data * data).sum(axis=1)

    def brute(q):
        d = sq - 2.0 * (data @ q)
        return np.argpartition(d, K)[:K]

    _, secs = timed(brute, queries)
    return len(queries) / secs


def main():
    if env_int("BENCH_ANN_NOOP", 0):
        no_op_statements(QUERIES)
        return
    if os.environ.get("BENCH_ANN_SCALE_ROWS"):
        build_scaling([int(x) for x in os.environ["BENCH_ANN_SCALE_ROWS"].split(",")])
        return
    print(f"{ROWS} rows x {DIM}, {QUERIES} queries, k={K}, load {os.getloadavg()[0]:.1f}")
    data, queries = make_data()
    tags = np.arange(ROWS) % TAGS
    truth = {None: exact_answers(data, queries)}
    for name, allowed_tags in FILTERS.items():
        truth[name] = exact_answers(data, queries, np.isin(tags, allowed_tags))
    workdir = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="qv-ann-sql-")
    try:
        if EXACT_ONLY:
            ours = exact_side(os.path.join(workdir, "plain.qv"), data, queries, truth)
        else:
            ours = sql_side(os.path.join(workdir, "ann.qv"), os.path.join(workdir, "plain.qv"), data, queries, truth)
    finally:
        if not os.environ.get("BENCH_DIR"):
            shutil.rmtree(workdir, ignore_errors=True)
    if not EXACT_ONLY:
        print_index_figures(ours, data, queries, truth)
    exact_figures(ours, data, queries)


def print_index_figures(ours, data, queries, truth):
    print(f"plan: {ours['plan']}")
    print(f"SQL on-demand build (first query): {ours['build_s']:.1f} s, {ours['build_cpu_s']:.1f} s CPU")
    target = {None: ours["unfiltered"][1], **{n: ours[n][1] for n in FILTERS}}
    peer = hnsw_side(data, queries, truth, target)
    if peer is None:
        print("hnswlib: peer missing")
    else:
        b1, bn = peer["build_1t_s"], peer[f"build_{THREADS}t_s"]
        print(f"hnswlib build: {b1:.1f} s on 1 thread ({peer['build_1t_cpu_s']:.1f} s CPU), {bn:.1f} s on "
              f"{THREADS}; SQL build / hnswlib {THREADS}-thread: {ours['build_s'] / bn:.2f}x wall; SQL build CPU / "
              f"hnswlib 1-thread CPU: {ours['build_cpu_s'] / peer['build_1t_cpu_s']:.2f}x")
    for name in ["unfiltered", *FILTERS]:
        qps, rec = ours[name]
        line = f"{name:>10}: SQL {qps:8.1f} QPS recall@10 {rec:.4f}"
        if peer is not None:
            pq, pr, ef = peer[name]
            line += f" | hnswlib {pq:8.1f} QPS recall@10 {pr:.4f} (ef {ef}) | ratio {qps / pq:.2f}"
        print(line)
    if "one_cell" in ours:
        qps, rec = ours["one_cell"]
        print(f"  one cell: SQL {qps:8.1f} QPS recall@10 {rec:.4f} (index without filter columns, built in "
              f"{ours['one_cell_build_s']:.1f} s, {ours['one_cell_build_cpu_s']:.1f} s CPU); unfiltered with filter columns / one cell: "
              f"{ours['unfiltered'][0] / qps:.2f}")


def exact_figures(ours, data, queries):
    np_qps = numpy_side(data, queries)
    qps, rec = ours["exact"]
    print(f"exact: SQL {qps:.1f} QPS (recall {rec:.4f}; {ours['exact_plan']}) | numpy brute force "
          f"{np_qps:.1f} QPS | ratio {qps / np_qps:.3f}")
    rate = ours["exact_bytes"] * qps
    print(f"exact: {ours['exact_bytes'] / 1e6:.1f} MB of pages per query, {rate / 1e9:.2f} GB/s, "
          f"{ours['exact_cpu_s'] * 1e3:.1f} ms CPU per query")
    one, many = decrypt_limit(1), decrypt_limit(THREADS)
    if one and many:
        print(f"page-decrypt limit (openssl speed, HMAC-SHA256 + AES-256-CTR): {one / 1e9:.2f} GB/s on one "
              f"process, {many / 1e9:.2f} GB/s on {THREADS}; exact path / limit: {rate / many:.2f}; decrypt share "
              f"of its CPU: {ours['exact_bytes'] / one / ours['exact_cpu_s']:.2f}")
    else:
        print("page-decrypt limit: openssl speed unavailable")


if __name__ == "__main__":
    main()
