"""Agent memory at several sizes beside the pipeline a user would write instead,
through the Python module, one size after another (BENCH_SIZES).

The workload is memory_bench.py's (made by its code): texts of 24 to 36 Zipf-distributed words
over 4,000 words, 384-dimension vectors from `MockEmbedder` computed once and
given to both sides, importance (i % 10) / 10, a small JSON payload; queries
of 3 words with their vectors given.

The peer: SQLite (WAL, synchronous FULL) holding the atoms with an FTS5 table
over their texts, hnswlib (M 16, ef_construction 200) holding the vectors. A
recall takes hnswlib's 4,096 nearest, then either scores BM25 over that pool
(its texts read back from SQLite; "peer pool") or runs one FTS5 MATCH for the
query words and keeps the pool's scores ("peer fts5"), and fuses the signals
as the engine does (semantic and importance min-max over the pool, keyword
over its top, recency with a 30-day half-life; weights 0.45/0.2/0.2/0.15).

Every phase that reports a memory figure runs in a process of its own, so that
one side's allocations never count against the other:
  fill      remember every atom (batches of 1,000) and time the first recall,
            which builds the index; the process's peak RSS is the build's
            peak; then the index is persisted (the peer saves its hnswlib file)
  open      a new process opens the database, attaches the region and times
            the first recall (the persisted index is loaded; its peak RSS,
            less what the process held before opening, is "peak_mib"); "RSS" is what
            the process holds after that recall and BENCH_WARM more, less
            what it held before opening
  serve     one process holds all three and sends each query to every side
            in turn: p50/p95 of warm recall (k 10); with BENCH_WRITE_EVERY=N
            each of our regions also remembers one atom (untimed) right after
            its first recall, as an agent that writes while it recalls, and
            after every N of its timed recalls, the peer writing nothing
With BENCH_MODE=persist only the fill runs (or is reused), then for each kind
  persist   a new process opens the database, recalls once (the persisted
            index is loaded), waits for the region to settle (the background
            fill of an encrypted region's hits) and persists the index again:
            its time, the segment's size (chunk count x 1 MiB), the peak RSS
            during the persist above the RSS before it (VmHWM reset through
            /proc/self/clear_refs, and a thread sampling VmRSS every 2 ms),
            and the RSS after it, less the RSS before
With BENCH_MODE=serve only the fill runs (or is reused), then `serve`, and the
warm recall figures are printed.
With BENCH_MODE=phases only the fill runs (or is reused), then twice for each kind
  phases    a new process opens the database and recalls once, each step
            timed apart (wall and CPU seconds of the process): connect,
            db.memory(), attaching the region, the first recall
With BENCH_MODE=loop only our fills run (or are reused), then for each kind
  loop      a new process opens the database and runs an agent's loop,
            BENCH_QUERIES rounds of one recall (k 10, timed), one remember
            right after it (untimed, no work between) and a pause of
            BENCH_PAUSE seconds: p50/p95 of the recalls, the first included,
            for a plaintext region how many of them its recall store
            answered (the "plain recall fused" lines the process prints with
            QUORVEL_ANN_BUILD_TIMES=1, which this mode sets), and how many
            index builds ran after the first round (the build timer's
            "engine checks" lines after the second round's start); with
            BENCH_LOOP_FIRST=N the process remembers N atoms before its
            first recall (an agent that has written before it recalls: its
            appends precede the index's build, so the first recall builds it);
            with BENCH_LOOP_BATCH=1 each round remembers its atom through
            `remember_batch` of that one atom
With BENCH_MODE=rebuild only our fills run (or are reused), then for each kind
  rebuild   a new process opens a copy of the database and recalls once (the
            persisted index is loaded), then, for each of BENCH_WRITES in
            turn, makes that write, which retires the region's index, and
            times the recall after it, which builds the index again:
            "forget" one `forget`, "update" one `update_atom_payload`,
            "batch" one `remember_batch` of 2,049 atoms, "persist" ten
            forgets in one call followed by `persist_ann_index` (timed too:
            the build moves there); BENCH_SETTLE seconds pass after each
            recall (what it started on threads of its own may end)
Pin the whole run to two cores so both sides share them, e.g.

    BENCH_SIZES=10000,100000 PYTHONPATH=build/dev/py taskset -c 2,3 \\
        build/venv-bench/bin/python -u bench/memory_sweep.py

Environment (defaults in brackets): BENCH_SIZES [10000,100000,300000],
BENCH_QUERIES [100] timed per side in `serve`, BENCH_WARM [50] recalls before
the RSS reading in `open`, BENCH_DIM [384] the vectors' dimension (the
workload's is 384; another gives the mock embedder's vectors of that length),
BENCH_DIR [a temporary directory, removed after; a
given one keeps each size's files in BENCH_DIR/<size>, emptied first],
BENCH_KINDS [plain,sealed] which kinds of region to run, BENCH_SETTLE [0]
seconds `serve` waits after each side's first recall before timing, BENCH_REUSE [0]: 1
with BENCH_DIR reopens the databases an earlier run filled there (its fill
figures are shown when it saved them) instead of filling them again (the
writes of BENCH_WRITE_EVERY stay in them), BENCH_WRITE_EVERY [0] remember one
atom after the first recall and every that many recalls in `serve` (0: none),
BENCH_PAUSE [0] seconds `loop` waits after each remember, BENCH_LOOP_FIRST [0]
atoms `loop` remembers before its first recall, BENCH_LOOP_BATCH [0] 1: `loop`
remembers through remember_batch, BENCH_WRITES
[forget,update,batch,persist] the writes of `rebuild`.
"""

import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

DIM = int(os.environ.get("BENCH_DIM", 384))
BATCH = 1000
K = 10
POOL = 4096
WEIGHTS = (0.45, 0.2, 0.2, 0.15)
KEY = "bench passphrase: correct horse battery staple"
HALF_LIFE_DAYS = 30.0


def env_list(name, default):
    return [x for x in os.environ.get(name, default).split(",") if x]


SIZES = [int(x) for x in env_list("BENCH_SIZES", "10000,100000,300000")]
QUERIES = int(os.environ.get("BENCH_QUERIES", 100))
WARM = int(os.environ.get("BENCH_WARM", 50))
KINDS = env_list("BENCH_KINDS", "plain,sealed")
REUSE = os.environ.get("BENCH_REUSE", "0") != "0"
SETTLE = float(os.environ.get("BENCH_SETTLE", 0))
MODE = os.environ.get("BENCH_MODE", "sweep")
WRITE_EVERY = int(os.environ.get("BENCH_WRITE_EVERY", 0))
PAUSE = float(os.environ.get("BENCH_PAUSE", 0))
LOOP_FIRST = int(os.environ.get("BENCH_LOOP_FIRST", 0))
LOOP_BATCH = os.environ.get("BENCH_LOOP_BATCH", "0") != "0"
WRITES = env_list("BENCH_WRITES", "forget,update,batch,persist")


# --- workload (written once per size, read by every process)


def make_workload(n, queries, path):
    import memory_bench
    memory_bench.DIM = DIM
    w = memory_bench.make_workload(np.random.default_rng(7), n, queries)
    np.save(os.path.join(path, "vectors.npy"), w["vectors"])
    np.save(os.path.join(path, "query_vectors.npy"), w["query_vectors"])
    with open(os.path.join(path, "texts.json"), "w") as f:
        json.dump(dict(texts=[str(t) for t in w["texts"]], query_texts=[str(t) for t in w["query_texts"]]), f)


def load_workload(path):
    with open(os.path.join(path, "texts.json")) as f:
        w = json.load(f)
    w["vectors"] = np.load(os.path.join(path, "vectors.npy"))
    w["query_vectors"] = np.load(os.path.join(path, "query_vectors.npy"))
    n = len(w["texts"])
    w["importance"] = (np.arange(n) % 10 / 10).astype(np.float32)
    return w


def rss_mib(field="VmRSS"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0


# --- this engine


def ours_open(path, kind, create=False):
    import rerevuziz as qv
    db = qv.connect(path, key=KEY, create=create, region_keys=True, options=qv.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    make = memory.create_region if kind == "plain" else memory.create_encrypted_region
    make(kind, qv.MockEmbedder(DIM))  # attaches the stored region when it exists
    return db, memory


def ours_recall(memory, kind, w, q):
    return memory.recall(kind, text=w["query_texts"][q], embedding=w["query_vectors"][q], k=K)


def ours_write(memory, kind, w, i, batch=False):
    """One more atom, the workload's i-th again (the ids go on from the last);
    with `batch`, through remember_batch of that one atom."""
    i %= len(w["texts"])
    atom = dict(kind="note", text=w["texts"][i], embedding=w["vectors"][i], importance=float(w["importance"][i]),
                payload={"source": "bench write", "n": i})
    if batch:
        memory.remember_batch(kind, [atom])
    else:
        memory.remember(kind, atom)


def ours_fill(path, kind, w):
    db, memory = ours_open(path, kind, create=True)
    texts, vectors, importance = w["texts"], w["vectors"], w["importance"]
    n = len(texts)
    t = time.perf_counter()
    for s in range(0, n, BATCH):
        memory.remember_batch(kind, [
            dict(kind="note", text=texts[i], embedding=vectors[i], importance=float(importance[i]),
                 payload={"source": "bench", "n": i}) for i in range(s, min(s + BATCH, n))])
    out = dict(remember_s=time.perf_counter() - t)
    base = rss_mib()
    t, cpu = time.perf_counter(), time.process_time()
    ours_recall(memory, kind, w, 0)
    out.update(first_s=time.perf_counter() - t, first_cpu_s=time.process_time() - cpu,
               build_peak_mib=rss_mib("VmHWM") - base)
    memory.persist_ann_index(kind)
    del memory
    db.close()
    return out


def ours_reopen(path, kind, w):
    base = rss_mib()
    t = time.perf_counter()
    db, memory = ours_open(path, kind)
    ours_recall(memory, kind, w, 0)
    out = dict(reopen_s=time.perf_counter() - t, rss_first_mib=rss_mib() - base,
               peak_mib=rss_mib("VmHWM") - base)
    status = memory.ann_cache_status(kind)
    out["index"] = status["source"] if status else "none"
    for q in range(WARM):
        ours_recall(memory, kind, w, q % len(w["query_texts"]))
    out["rss_mib"] = rss_mib() - base
    del memory
    db.close()
    return out


def ours_reopen_phases(path, kind, w):
    """One reopen cut into its steps: wall and CPU seconds of each."""
    import rerevuziz as qv
    marks = [(time.perf_counter(), time.process_time())]

    def mark():
        marks.append((time.perf_counter(), time.process_time()))

    db = qv.connect(path, key=KEY, region_keys=True, options=qv.DatabaseOptions(argon2_profile="iot"))
    mark()
    memory = db.memory()
    mark()
    make = memory.create_region if kind == "plain" else memory.create_encrypted_region
    make(kind, qv.MockEmbedder(DIM))
    mark()
    ours_recall(memory, kind, w, 0)
    mark()
    status = memory.ann_cache_status(kind)
    out = {"index": status["source"] if status else "none"}
    for i, step in enumerate(("connect", "memory", "attach", "first_recall")):
        out[f"{step}_s"] = marks[i + 1][0] - marks[i][0]
        out[f"{step}_cpu_s"] = marks[i + 1][1] - marks[i][1]
    del memory
    db.close()
    return out


def ours_loop(path, kind, w):
    """An agent's loop: recall, remember at once, pause; every recall timed."""
    db, memory = ours_open(path, kind)
    for i in range(LOOP_FIRST):
        ours_write(memory, kind, w, QUERIES + i)
    lat = []
    for q in range(QUERIES):
        # Marks the rounds among the build timer's lines on stderr.
        print(f"[loop] round {q}", file=sys.stderr, flush=True)
        t = time.perf_counter()
        ours_recall(memory, kind, w, q % len(w["query_texts"]))
        lat.append(time.perf_counter() - t)
        ours_write(memory, kind, w, q, batch=LOOP_BATCH)
        time.sleep(PAUSE)
    del memory
    db.close()
    return dict(p50_ms=1e3 * statistics.median(lat), p95_ms=1e3 * pct(lat, 0.95), rounds=len(lat))


def ours_rebuild(path, kind, w):
    """The recall after each write that retires the region's index, timed."""
    db, memory = ours_open(path, kind)
    out = {}

    def timed(name, fn):
        t = time.perf_counter()
        r = fn()
        out[name] = time.perf_counter() - t
        return r

    def recall(name):
        hits = timed(name, lambda: ours_recall(memory, kind, w, 1))
        time.sleep(SETTLE)
        return [h.id for h in hits]

    n = len(w["texts"])
    writes = {
        "forget": lambda ids: memory.forget(kind, ids[:1]),
        "update": lambda ids: memory.update_atom_payload(kind, ids[0], {"source": "bench update"}),
        "batch": lambda ids: memory.remember_batch(kind, [
            dict(kind="note", text=w["texts"][i % n], embedding=w["vectors"][i % n], payload={"source": "bench batch"})
            for i in range(2049)]),
        "persist": lambda ids: (memory.forget(kind, ids), timed("persist_s", lambda: memory.persist_ann_index(kind))),
    }
    ids = recall("open_recall_s")
    for write in WRITES:
        writes[write](ids)
        ids = recall(f"after_{write}_s")
    del memory
    db.close()
    return out


def settle_rss(quiet_s=1.0, most_s=120.0):
    """Waits until VmRSS has moved by under 1 MiB for `quiet_s`."""
    end = time.monotonic() + most_s
    last, since = rss_mib(), time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.1)
        now = rss_mib()
        if abs(now - last) >= 1.0:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            break
    return rss_mib()


def ours_persist(path, kind, w):
    import threading
    db, memory = ours_open(path, kind)
    ours_recall(memory, kind, w, 0)
    status = memory.ann_cache_status(kind)
    before = settle_rss()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # VmHWM back to the current RSS
        hwm_reset = True
    except OSError:
        hwm_reset = False
    sampled = [before]
    done = threading.Event()

    def sample():
        while not done.is_set():
            sampled[0] = max(sampled[0], rss_mib())
            time.sleep(0.002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t = time.perf_counter()
    manifest = memory.persist_ann_index(kind)
    persist_s = time.perf_counter() - t
    done.set()
    sampler.join()
    peak = max(sampled[0], rss_mib("VmHWM") if hwm_reset else 0.0)
    after = rss_mib()
    out = dict(index=status["source"] if status else "none", region_mib=before, persist_s=persist_s,
               segment_mib=float(manifest["chunk_count"]), peak_above_mib=peak - before,
               after_minus_before_mib=after - before)
    del memory
    db.close()
    return out


# --- the peer


def peer_paths(workdir):
    return os.path.join(workdir, "peer.sqlite"), os.path.join(workdir, "peer.hnsw")


def peer_connect(db_path):
    conn = sqlite3.connect(db_path)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    return conn


class Peer:
    def __init__(self, conn, index, n):
        self.conn, self.index, self.n = conn, index, n
        self.newest = conn.execute("SELECT max(created_at) FROM atoms").fetchone()[0]
        index.set_ef(POOL)

    def pool(self, vec):
        labels, dist = self.index.knn_query(vec, k=min(POOL, self.n * 9 // 10))
        return labels[0].astype(np.int64), 1.0 - dist[0]

    def recall(self, vec, text, fts5):
        ids, semantic = self.pool(vec)
        in_list = ",".join(map(str, ids.tolist()))
        terms = text.split()
        keyword = np.zeros(len(ids), dtype=np.float32)
        pos = {int(i): p for p, i in enumerate(ids)}
        imp = np.empty(len(ids), dtype=np.float32)
        created = np.empty(len(ids), dtype=np.float64)
        if fts5:
            match = " OR ".join(f'"{t}"' for t in terms)
            for rowid, s in self.conn.execute(
                    "SELECT rowid, -bm25(atoms_fts) FROM atoms_fts WHERE atoms_fts MATCH ?", (match,)):
                p = pos.get(rowid)
                if p is not None:
                    keyword[p] = s
            for i, score, at in self.conn.execute(
                    f"SELECT id, score, created_at FROM atoms WHERE id IN ({in_list})"):
                imp[pos[i]], created[pos[i]] = score, at
        else:
            docs = [None] * len(ids)
            for i, body, score, at in self.conn.execute(
                    f"SELECT id, text, score, created_at FROM atoms WHERE id IN ({in_list})"):
                p = pos[i]
                docs[p] = body.split()
                imp[p], created[p] = score, at
            keyword = bm25_over(docs, terms)
        age_days = (self.newest - created) / 86_400e6
        recency = np.exp(-np.log(2) * age_days / HALF_LIFE_DAYS).astype(np.float32)
        top = float(keyword.max()) if len(keyword) else 0.0
        fused = (WEIGHTS[0] * minmax(semantic) + WEIGHTS[1] * (keyword / top if top > 0 else keyword)
                 + WEIGHTS[2] * recency + WEIGHTS[3] * minmax(imp))
        chosen = ids[np.argsort(-fused, kind="stable")[:K]].tolist()
        return self.conn.execute(f"SELECT id, text, payload FROM atoms WHERE id IN ({','.join(map(str, chosen))})"
                                 ).fetchall()


def bm25_over(docs, terms):
    """BM25 (k1 1.2, b 0.75) of the query terms over the pool as its own corpus."""
    n = len(docs)
    lengths = np.array([len(d) for d in docs], dtype=np.float32)
    avgdl = max(float(lengths.mean()), 1e-9) if n else 1.0
    out = np.zeros(n, dtype=np.float32)
    for t in set(terms):
        tf = np.array([d.count(t) for d in docs], dtype=np.float32)
        df = float(np.count_nonzero(tf))
        if df == 0:
            continue
        idf = np.log(1.0 + (n - df + 0.5) / (df + 0.5))
        out += idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * lengths / avgdl))
    return out


def minmax(x):
    lo, hi = float(x.min()), float(x.max())
    return np.zeros_like(x) if hi <= lo else (x - lo) / (hi - lo)


def peer_fill(workdir, w):
    import hnswlib
    db_path, index_path = peer_paths(workdir)
    texts, vectors, importance = w["texts"], w["vectors"], w["importance"]
    n = len(texts)
    conn = peer_connect(db_path)
    conn.execute("CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT, score REAL, "
                 "created_at INTEGER)")
    conn.execute("CREATE VIRTUAL TABLE atoms_fts USING fts5(text, content='atoms', content_rowid='id')")
    created = 1_700_000_000_000_000 + np.arange(n, dtype=np.int64)
    t = time.perf_counter()
    for s in range(0, n, BATCH):
        e = min(s + BATCH, n)
        with conn:
            conn.executemany("INSERT INTO atoms VALUES (?, 'note', ?, ?, ?, ?)",
                             [(i + 1, texts[i], f'{{"source":"bench","n":{i}}}', float(importance[i]),
                               int(created[i])) for i in range(s, e)])
            conn.executemany("INSERT INTO atoms_fts (rowid, text) VALUES (?, ?)",
                             [(i + 1, texts[i]) for i in range(s, e)])
    out = dict(remember_s=time.perf_counter() - t)
    base = rss_mib()
    t, cpu = time.perf_counter(), time.process_time()
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=n, ef_construction=200, M=16, random_seed=1)
    index.set_num_threads(len(os.sched_getaffinity(0)))
    index.add_items(vectors, np.arange(1, n + 1))
    Peer(conn, index, n).recall(w["query_vectors"][0], w["query_texts"][0], False)
    out.update(first_s=time.perf_counter() - t, first_cpu_s=time.process_time() - cpu,
               build_peak_mib=rss_mib("VmHWM") - base)
    index.save_index(index_path)
    conn.close()
    return out


def peer_load(workdir, n):
    import hnswlib
    db_path, index_path = peer_paths(workdir)
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.load_index(index_path, max_elements=n)
    return Peer(peer_connect(db_path), index, n)


def peer_reopen(workdir, w):
    n = len(w["texts"])
    base = rss_mib()
    t = time.perf_counter()
    peer = peer_load(workdir, n)
    peer.recall(w["query_vectors"][0], w["query_texts"][0], False)
    out = dict(reopen_s=time.perf_counter() - t, rss_first_mib=rss_mib() - base,
               peak_mib=rss_mib("VmHWM") - base)
    for q in range(WARM):
        q %= len(w["query_texts"])
        peer.recall(w["query_vectors"][q], w["query_texts"][q], q % 2 == 1)
    out["rss_mib"] = rss_mib() - base
    peer.conn.close()
    return out


# --- warm recall, every query sent to each side in turn


def serve(workdir, w):
    n = len(w["texts"])
    sides = {}
    opened = []
    writes = {}
    for kind in KINDS:
        db, memory = ours_open(os.path.join(workdir, f"{kind}.qdb"), kind)
        ours_recall(memory, kind, w, 0)
        if WRITE_EVERY:
            ours_write(memory, kind, w, 0)
        opened.append((db, memory))
        sides[f"ours {kind}"] = lambda q, m=memory, k=kind: ours_recall(m, k, w, q)
        writes[f"ours {kind}"] = lambda q, m=memory, k=kind: ours_write(m, k, w, q)
    peer = peer_load(workdir, n)
    sides["peer pool"] = lambda q: peer.recall(w["query_vectors"][q], w["query_texts"][q], False)
    sides["peer fts5"] = lambda q: peer.recall(w["query_vectors"][q], w["query_texts"][q], True)
    for fn in sides.values():
        fn(0)
    # What the first recalls started on threads of their own (an encrypted
    # region's hit fill, a plaintext region's recall store) may be let end.
    time.sleep(SETTLE)
    lat = {name: [] for name in sides}
    for q in range(QUERIES):
        for name, fn in sides.items():
            t = time.perf_counter()
            fn(q)
            lat[name].append(time.perf_counter() - t)
            if WRITE_EVERY and name in writes and (q + 1) % WRITE_EVERY == 0:
                writes[name](q)
    peer.conn.close()
    for db, memory in opened:
        del memory
        db.close()
    return {name: dict(p50_ms=1e3 * statistics.median(v), p95_ms=1e3 * pct(v, 0.95)) for name, v in lat.items()}


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(p * len(s)))]


# --- driver


def child(role, workdir):
    w = load_workload(workdir)
    if role == "peer-fill":
        out = peer_fill(workdir, w)
    elif role == "peer-open":
        out = peer_reopen(workdir, w)
    elif role == "serve":
        out = serve(workdir, w)
    else:
        what, kind = role.split(":")
        path = os.path.join(workdir, f"{kind}.qdb")
        out = {"fill": ours_fill, "open": ours_reopen, "persist": ours_persist,
               "phases": ours_reopen_phases, "loop": ours_loop, "rebuild": ours_rebuild}[what](path, kind, w)
    print(json.dumps(out))


def run_child(role, workdir, env=None, stderr=None):
    done = subprocess.run([sys.executable, __file__, "--child", role, workdir], stdout=subprocess.PIPE, text=True,
                          env=env, stderr=stderr)
    if done.returncode != 0:
        if done.stderr:
            sys.stderr.write(done.stderr[-4000:])
        done.check_returncode()
    out = json.loads(done.stdout.strip().splitlines()[-1])
    if stderr is not None:
        out["stderr"] = done.stderr
    return out


def progress(text):
    print(f"  .. {text}", flush=True)


def fill_once(n, workdir, roles):
    fill = {}
    saved = os.path.join(workdir, "fill.json")
    if REUSE and os.path.exists(os.path.join(workdir, "texts.json")):
        if os.path.exists(saved):
            with open(saved) as f:
                fill = json.load(f)
        progress(f"{n}: reusing the filled databases in {workdir}")
        return fill
    make_workload(n, QUERIES, workdir)
    for role in roles:
        fill[role] = run_child(role, workdir)
        progress(f"{n}: {role} {fill[role]}")
    with open(saved, "w") as f:
        json.dump(fill, f)
    return fill


def persist_one(n, workdir):
    fill_once(n, workdir, [f"fill:{k}" for k in KINDS])
    print(f"\n{n:,} atoms, dim {DIM}: persist_ann_index of a loaded region; load {os.getloadavg()[0]:.1f}; "
          f"cores {sorted(os.sched_getaffinity(0))}")
    print(f"  {'':14}{'index':>8}{'region MiB':>12}{'segment MiB':>13}{'persist s':>11}{'peak above MiB':>16}"
          f"{'/ segment':>11}{'after - before MiB':>20}")
    for k in KINDS:
        r = run_child(f"persist:{k}", workdir)
        print(f"  ours {k:9}{r['index']:>8}{r['region_mib']:12.0f}{r['segment_mib']:13.0f}{r['persist_s']:11.2f}"
              f"{r['peak_above_mib']:16.0f}{r['peak_above_mib'] / r['segment_mib']:11.2f}"
              f"{r['after_minus_before_mib']:20.0f}", flush=True)


def phases_one(n, workdir):
    fill_once(n, workdir, [f"fill:{k}" for k in KINDS])
    print(f"\n{n:,} atoms, dim {DIM}: one reopen in steps, wall / CPU s; load {os.getloadavg()[0]:.1f}; "
          f"cores {sorted(os.sched_getaffinity(0))}")
    steps = ("connect", "memory", "attach", "first_recall")
    print(f"  {'':14}{'index':>8}" + "".join(f"{s:>16}" for s in steps) + f"{'total':>16}")
    for _ in range(2):
        for k in KINDS:
            r = run_child(f"phases:{k}", workdir)
            cells = "".join(f"{r[s + '_s']:8.2f} /{r[s + '_cpu_s']:6.2f}" for s in steps)
            total = sum(r[s + "_s"] for s in steps), sum(r[s + "_cpu_s"] for s in steps)
            print(f"  ours {k:9}{r['index']:>8}{cells}{total[0]:8.2f} /{total[1]:6.2f}", flush=True)


def serve_one(n, workdir):
    fill_once(n, workdir, [f"fill:{k}" for k in KINDS] + ["peer-fill"])
    warm = run_child("serve", workdir)
    print(f"\n{n:,} atoms, dim {DIM}: warm recall, a write every {WRITE_EVERY or 'no'} recalls of each of our "
          f"regions; load {os.getloadavg()[0]:.1f}; cores {sorted(os.sched_getaffinity(0))}")
    print(f"  {'':24}{'p50 ms':>9}{'p95 ms':>9}")
    for name, r in warm.items():
        print(f"  {name:24}{r['p50_ms']:9.1f}{r['p95_ms']:9.1f}")
    if all(f"ours {k}" in warm for k in ("plain", "sealed")):
        print(f"  plain / sealed p50 {warm['ours plain']['p50_ms'] / warm['ours sealed']['p50_ms']:.2f}x", flush=True)


def run_on_copy(role, kind, workdir, **kw):
    """A child on a copy of the kind's database as the fill left it."""
    run_dir = tempfile.mkdtemp(prefix="copy-", dir=workdir)
    for name in os.listdir(workdir):
        if name.startswith(f"{kind}.qdb") or name in ("texts.json", "vectors.npy", "query_vectors.npy"):
            shutil.copy2(os.path.join(workdir, name), run_dir)
    try:
        return run_child(f"{role}:{kind}", run_dir, **kw)
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)


def rebuild_one(n, workdir):
    fill_once(n, workdir, [f"fill:{k}" for k in KINDS])
    print(f"\n{n:,} atoms, dim {DIM}: the recall after a write that retires the index, s; load "
          f"{os.getloadavg()[0]:.1f}; cores {sorted(os.sched_getaffinity(0))}")
    steps = ["open_recall"] + [s for w in WRITES for s in (("persist", "after_persist") if w == "persist"
                                                          else (f"after_{w}",))]
    print(f"  {'':14}" + "".join(f"{s:>15}" for s in steps))
    for k in KINDS:
        r = run_on_copy("rebuild", k, workdir)
        print(f"  ours {k:9}" + "".join(f"{r[s + '_s']:15.2f}" for s in steps), flush=True)


def loop_one(n, workdir):
    fill_once(n, workdir, [f"fill:{k}" for k in KINDS])
    print(f"\n{n:,} atoms, dim {DIM}: an agent's loop of {QUERIES} rounds (recall, remember at once, pause "
          f"{PAUSE:g} s; {LOOP_FIRST} remembered before the first{'; remember_batch of one' if LOOP_BATCH else ''}); "
          f"load {os.getloadavg()[0]:.1f}; "
          f"cores {sorted(os.sched_getaffinity(0))}")
    print(f"  {'':24}{'p50 ms':>9}{'p95 ms':>9}{'store answers':>15}{'rebuilds':>10}")
    p50 = {}
    for k in KINDS:
        env = dict(os.environ, QUORVEL_ANN_BUILD_TIMES="1")
        r = run_on_copy("loop", k, workdir, env=env, stderr=subprocess.PIPE)
        answers = f"{r['stderr'].count('plain recall fused')}/{r['rounds']}" if k == "plain" else ""
        later = r["stderr"].partition("[loop] round 1\n")[2]
        rebuilds = sum(1 for line in later.splitlines() if line.startswith("[ann build] engine ") and "checks" in line)
        p50[k] = r["p50_ms"]
        print(f"  ours {k:19}{r['p50_ms']:9.1f}{r['p95_ms']:9.1f}{answers:>15}{rebuilds:>10}", flush=True)
    if all(k in p50 for k in ("plain", "sealed")):
        print(f"  plain / sealed p50 {p50['plain'] / p50['sealed']:.2f}x", flush=True)


def sweep_one(n, workdir):
    reopen = {}
    fill = fill_once(n, workdir, [f"fill:{k}" for k in KINDS] + ["peer-fill"])
    # Reopened twice per side, alternating, the better of each kept.
    for _ in range(2):
        for role in [f"open:{k}" for k in KINDS] + ["peer-open"]:
            r = run_child(role, workdir)
            progress(f"{n}: {role} {r}")
            if role not in reopen or r["reopen_s"] < reopen[role]["reopen_s"]:
                reopen[role] = r
    warm = run_child("serve", workdir)
    progress(f"{n}: serve {warm}")
    return fill, reopen, warm


def report(n, fill, reopen, warm):
    peer_fill_, peer_open = fill.get("peer-fill"), reopen["peer-open"]
    print(f"\n{n:,} atoms, dim {DIM}; load {os.getloadavg()[0]:.1f}; cores {sorted(os.sched_getaffinity(0))}")
    print(f"  {'':24}{'first recall s':>15}{'build peak MiB':>16}{'reopen+recall s':>17}{'RSS MiB':>9}"
          f"{'p50 ms':>9}{'p95 ms':>9}")
    rows = [(f"ours {k}", fill.get(f"fill:{k}"), reopen[f"open:{k}"]) for k in KINDS]
    rows.append(("peer pool", peer_fill_, peer_open))
    rows.append(("peer fts5", None, None))
    for name, f, r in rows:
        cells = (f"{f['first_s']:15.2f}{f['build_peak_mib']:16.0f}" if f else " " * 31) + \
                (f"{r['reopen_s']:17.2f}{r['rss_mib']:9.0f}" if r else " " * 26)
        print(f"  {name:24}{cells}{warm[name]['p50_ms']:9.1f}{warm[name]['p95_ms']:9.1f}")
    for k in KINDS:
        f, r, mine = fill.get(f"fill:{k}"), reopen[f"open:{k}"], warm[f"ours {k}"]
        first = f"{f['first_s'] / peer_fill_['first_s']:.2f}x" if f and peer_fill_ else "-"
        print(f"  ours {k} / peer: first recall {first}, "
              f"reopen {r['reopen_s'] / peer_open['reopen_s']:.2f}x, RSS {r['rss_mib'] / peer_open['rss_mib']:.2f}x "
              f"(after the first recall {r['rss_first_mib']:.0f} / {peer_open['rss_first_mib']:.0f} MiB, "
              f"index {r['index']}), p50 {mine['p50_ms'] / warm['peer pool']['p50_ms']:.2f}x pool, "
              f"{mine['p50_ms'] / warm['peer fts5']['p50_ms']:.2f}x fts5")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        return child(sys.argv[2], sys.argv[3])
    print(f"memory sweep: sizes {SIZES}, kinds {KINDS}, {QUERIES} warm queries per side, "
          f"{WARM} recalls before the RSS reading, a write every {WRITE_EVERY or 'no'} recalls; "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    for n in SIZES:
        workdir = os.environ.get("BENCH_DIR")
        if workdir:
            workdir = os.path.join(workdir, str(n))
            if not REUSE:
                shutil.rmtree(workdir, ignore_errors=True)
            os.makedirs(workdir, exist_ok=True)
        else:
            workdir = tempfile.mkdtemp(prefix=f"quorvel-sweep-{n}-")
        try:
            if MODE == "persist":
                persist_one(n, workdir)
            elif MODE == "phases":
                phases_one(n, workdir)
            elif MODE == "serve":
                serve_one(n, workdir)
            elif MODE == "loop":
                loop_one(n, workdir)
            elif MODE == "rebuild":
                rebuild_one(n, workdir)
            else:
                report(n, *sweep_one(n, workdir))
        finally:
            if "BENCH_DIR" not in os.environ:
                shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
