"""mem_recall through the MCP server over stdio against `Memory.recall` in-process, on the same
region of one database file, with the same queries and the settings mem_recall uses by default
(k 5, the narrative kinds, weights 0.45/0.2/0/0.15, the mock embedder of dimension 256).

The region is filled through the module and its ANN index is built once and persisted
(`Memory.persist_ann_index`); then, round after round, the database is opened in-process for a
block of recalls and closed, and the server (`mcp_main`) opens the same file and answers the
same block one call at a time, so that both sides see the same machine load. The first recall
of each opening loads the persisted index and is shown apart, with how the in-process side's
index was served ("loaded" expected). With BENCH_DIR holding a database of an earlier run of
the same size, the fill and the build are skipped.

    PYTHONPATH=build/dev/py nice -n 5 .venv/bin/python bench/mcp_recall_bench.py

Environment (defaults in brackets):
  BENCH_ATOMS [100000]          atoms in the region (about 30 words each)
  BENCH_QUERIES [200]           timed recalls per side and round
  BENCH_ROUNDS [3]              alternating rounds of both sides
  BENCH_REGION_MODE [encrypted] encrypted or plaintext, as the server's --region-mode
  BENCH_DIR [a temp dir]        where the database goes
Target: the server adds at most 1 ms at p50.
"""

import os
import random
import statistics
import sys
import tempfile
import time

import rerevuziz as qv

from mcp_bench import KEY, StdioServer

ATOMS = int(os.environ.get("BENCH_ATOMS", "100000"))
QUERIES = int(os.environ.get("BENCH_QUERIES", "200"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
REGION_MODE = os.environ.get("BENCH_REGION_MODE", "encrypted")
REGION = "bench"
DIM = 256
K = 5
KINDS = ["evidence", "fact", "reflection"]
WEIGHTS = (0.45, 0.2, 0.0, 0.15)
BATCH = 1000


def words(rng, vocabulary, n):
    return " ".join(rng.choice(vocabulary) for _ in range(n))


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def show(label, firsts, per):
    print(f"{label:<12} first {statistics.median(firsts) * 1e3:>10,.1f} ms   p50 {percentile(per, 50) * 1e3:>8.2f} ms"
          f"   p95 {percentile(per, 95) * 1e3:>8.2f} ms")


def open_db(path, create=False):
    return qv.connect(path, key=KEY, create=create, region_keys=REGION_MODE == "encrypted",
                      options=qv.DatabaseOptions(argon2_profile="iot"))


def fill(path, texts):
    db = open_db(path, create=True)
    memory = db.memory()
    embedder = qv.MockEmbedder(DIM)
    if REGION_MODE == "encrypted":
        memory.create_encrypted_region(REGION, embedder)
    else:
        memory.create_region(REGION, embedder)
    start = time.perf_counter()
    for s in range(0, len(texts), BATCH):
        memory.remember_batch(REGION, [dict(kind="fact", text=t) for t in texts[s:s + BATCH]])
    print(f"remembered {len(texts):,} atoms in {time.perf_counter() - start:.1f} s", flush=True)
    # Built once here and frozen, so that no opening below builds it again.
    start = time.perf_counter()
    manifest = memory.persist_ann_index(REGION)
    print(f"built and persisted the index of {manifest['n']:,} atoms in {time.perf_counter() - start:.1f} s",
          flush=True)
    del memory
    db.close()


sources = []  # how each in-process opening's first recall was served
cpu_per_call = {"in-process": [], "over MCP": []}  # per round: CPU seconds of the recalling process per call


def process_cpu_seconds(pid):
    """User and system time of every thread of a process, from /proc (clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def in_process(path, queries):
    db = open_db(path)
    memory = db.memory()
    if REGION_MODE == "encrypted":
        memory.create_encrypted_region(REGION, qv.MockEmbedder(DIM))
    else:
        memory.create_region(REGION, qv.MockEmbedder(DIM))
    options = qv.RecallOptions(weights=WEIGHTS)

    def recall(text):
        start = time.perf_counter()
        hits = memory.recall(REGION, text=text, k=K, kinds=KINDS, options=options)
        return time.perf_counter() - start, [h.id for h in hits]

    first, _ = recall(queries[0])
    status = memory.ann_cache_status(REGION)
    sources.append(status["source"] if status else "none")
    cpu = time.process_time()
    timed = [recall(q) for q in queries[1:]]
    cpu_per_call["in-process"].append((time.process_time() - cpu) / len(timed))
    del memory
    db.close()
    return first, [t for t, _ in timed], [ids for _, ids in timed]


def over_mcp(path, queries):
    env = {**os.environ, "QUORVEL_KEY": KEY}
    server = StdioServer([sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.mcp_main(sys.argv[1:]))",
                          "--db", path, "--region", REGION, "--embedder", "mock", "--region-mode", REGION_MODE,
                          "--tool-rate-limit", "4000000000"], env)
    server.handshake()

    def recall(i, text):
        start = time.perf_counter()
        reply = server.call({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                             "params": {"name": "mem_recall", "arguments": {"query": text}}})
        elapsed = time.perf_counter() - start
        result = reply["result"]
        assert not result.get("isError"), result
        return elapsed, [h["id"] for h in result["structuredContent"]["hits"]]

    first, _ = recall(0, queries[0])
    cpu = process_cpu_seconds(server.process.pid)
    timed = [recall(i, q) for i, q in enumerate(queries[1:], 1)]
    cpu_per_call["over MCP"].append((process_cpu_seconds(server.process.pid) - cpu) / len(timed))
    server.close()
    return first, [t for t, _ in timed], [ids for _, ids in timed]


def main():
    rng = random.Random(7)
    vocabulary = [f"w{i}" for i in range(5000)]
    texts = [words(rng, vocabulary, 30) for _ in range(ATOMS)]
    queries = [words(rng, vocabulary, 4) for _ in range(QUERIES + 1)]
    scratch = None if os.environ.get("BENCH_DIR") else tempfile.TemporaryDirectory(prefix="mcp-recall-bench-")
    directory = os.environ.get("BENCH_DIR") or scratch.name
    path = os.path.join(directory, f"recall-{ATOMS}-{REGION_MODE}.qdb")
    print(f"load {os.getloadavg()[0]:.1f}; {ATOMS:,} atoms, {REGION_MODE} region, {ROUNDS} rounds of {QUERIES} "
          f"queries, k {K}", flush=True)
    if os.path.exists(path):
        print("reusing the database of an earlier run", flush=True)
    else:
        fill(path, texts)

    sides = {"in-process": ([], [], []), "over MCP": ([], [], [])}
    for _ in range(ROUNDS):
        for name, run in (("in-process", lambda: in_process(path, queries)), ("over MCP", lambda: over_mcp(path, queries))):
            first, per, ids = run()
            sides[name][0].append(first)
            sides[name][1].extend(per)
            sides[name][2].extend(ids)
    for name, (firsts, per, _) in sides.items():
        show(name, firsts, per)
        print(f"{'':<12} CPU per call (whole process, median of rounds) "
              f"{statistics.median(cpu_per_call[name]) * 1e3:.2f} ms")
    print(f"in-process index per opening: {', '.join(sources)}")
    local, mcp = sides["in-process"][1], sides["over MCP"][1]
    same = sum(a == b for a, b in zip(sides["in-process"][2], sides["over MCP"][2]))
    added = (percentile(mcp, 50) - percentile(local, 50)) * 1e3
    print(f"added at p50 {added:+.2f} ms (target at most 1 ms); same hits for {same} of {len(local)} queries; "
          f"load {os.getloadavg()[0]:.1f}")
    # On a loaded machine wall time mostly measures the scheduler (the in-process loop never
    # sleeps, the server's thread wakes per request); CPU time is what the server adds.
    cpu_added = (statistics.median(cpu_per_call["over MCP"]) - statistics.median(cpu_per_call["in-process"])) * 1e3
    print(f"CPU added per call {cpu_added:+.2f} ms")


if __name__ == "__main__":
    main()
