"""Remembering one atom per call through the Python module, beside what a user would write instead:
SQLite (WAL, synchronous FULL) with an FTS5 table holding the atom, hnswlib (M 16) adding its vector,
one transaction per atom.

Rounds alternate the sides (a plaintext region, an encrypted region, the peer), each remembering
BENCH_ATOMS atoms into its own store after 20 warm-up atoms, so that all of them meet the same
machine load. Atoms: texts of about 8 words, 384-dimension vectors given to both sides, importance
(i % 10) / 10, a small JSON payload. Printed per side: atoms per second (median of rounds), wall
and CPU time per remember (user and system time of this process).

    PYTHONPATH=build/dev/py taskset -c 4,5 .venv/bin/python bench/single_remember_bench.py

Environment (defaults in brackets):
  BENCH_ATOMS [1000]   atoms per side and round
  BENCH_ROUNDS [3]     alternating rounds
  BENCH_DIR [a temp dir]
"""

import os
import resource
import shutil
import statistics
import tempfile
import time

import numpy as np

import rerevuziz as qv

from memory_bench import peer_store

try:
    import hnswlib
except ImportError:  # the peer is then skipped
    hnswlib = None

ATOMS = int(os.environ.get("BENCH_ATOMS", "1000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
DIM = 384
WARM = 20


def atom(i, vectors):
    return {"text": f"atom {i} with some words about things", "kind": "fact", "importance": (i % 10) / 10,
            "payload": {"n": i, "tag": "x"}, "embedding": vectors[i]}


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def ours(directory, vectors, encrypted):
    db = qv.connect(os.path.join(directory, "a.qdb"), key="k", create=True, region_keys=encrypted,
                    options=qv.DatabaseOptions(argon2_profile="iot"))
    memory = db.memory()
    embedder = qv.MockEmbedder(DIM)
    (memory.create_encrypted_region if encrypted else memory.create_region)("r", embedder)
    for i in range(WARM):
        memory.remember("r", atom(i, vectors))
    cpu, start = cpu_seconds(), time.perf_counter()
    for i in range(WARM, WARM + ATOMS):
        memory.remember("r", atom(i, vectors))
    out = time.perf_counter() - start, cpu_seconds() - cpu
    del memory
    db.close()
    return out


def peer(directory, vectors):
    conn = peer_store(directory)
    index = hnswlib.Index(space="cosine", dim=DIM)
    index.init_index(max_elements=WARM + ATOMS, ef_construction=200, M=16, random_seed=1)
    index.set_num_threads(1)

    def one(i):
        a = atom(i, vectors)
        with conn:
            conn.execute("INSERT INTO atoms VALUES (?, ?, ?, ?, ?, ?, ?)",
                         (i + 1, a["kind"], a["text"], f'{{"n":{i},"tag":"x"}}', a["importance"],
                          time.time_ns() // 1000, a["embedding"].tobytes()))
            conn.execute("INSERT INTO atoms_fts (rowid, text) VALUES (?, ?)", (i + 1, a["text"]))
        index.add_items(a["embedding"][None, :], [i + 1])

    for i in range(WARM):
        one(i)
    cpu, start = cpu_seconds(), time.perf_counter()
    for i in range(WARM, WARM + ATOMS):
        one(i)
    out = time.perf_counter() - start, cpu_seconds() - cpu
    conn.close()
    return out


def main():
    vectors = np.random.default_rng(1).standard_normal((WARM + ATOMS, DIM)).astype(np.float32)
    sides = {"plaintext": lambda d: ours(d, vectors, False), "encrypted": lambda d: ours(d, vectors, True)}
    if hnswlib is not None:
        sides["peer"] = lambda d: peer(d, vectors)
    results = {name: [] for name in sides}
    base = os.environ.get("BENCH_DIR") or tempfile.mkdtemp(prefix="single-remember-")
    print(f"load {os.getloadavg()[0]:.1f}; {ATOMS:,} single remembers per side, {ROUNDS} rounds", flush=True)
    for r in range(ROUNDS):
        names = list(sides) if r % 2 == 0 else list(reversed(sides))
        for name in names:
            directory = os.path.join(base, f"{name}-{r}")
            os.makedirs(directory, exist_ok=True)
            results[name].append(sides[name](directory))
            shutil.rmtree(directory, ignore_errors=True)
    for name, runs in results.items():
        rate = statistics.median(ATOMS / w for w, _ in runs)
        wall = statistics.median(w for w, _ in runs) / ATOMS * 1e3
        cpu = statistics.median(c for _, c in runs) / ATOMS * 1e3
        print(f"{name:<10} {rate:>8,.0f} atoms/s   wall {wall:.3f} ms   CPU {cpu:.3f} ms per remember")
    if "peer" in results:
        peer_rate = statistics.median(ATOMS / w for w, _ in results["peer"])
        for name in ("plaintext", "encrypted"):
            ratio = statistics.median(ATOMS / w for w, _ in results[name]) / peer_rate
            print(f"{name} / peer: {ratio:.2f}x")
    print(f"load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
