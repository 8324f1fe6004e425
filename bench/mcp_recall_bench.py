"""mem_recall through the MCP server over stdio against `Memory.recall` in-process, on the same
region of one database file, with the same queries and the settings mem_recall uses by default
(k 5, the narrative kinds, weights 0.45/0.2/0/0.15, the mock embedder of dimension 256).

The region is filled through the module and its ANN index is built once and persisted
(`Memory.persist_ann_index`); the database is then copied, so that the two sides can be open
at once (a database is held by one process): in each round the server (`mcp_main`) opens the
file and the module opens the copy, and the same queries go to both in turn, one call at a
time, so that both meet the same machine load. The first recall of each opening loads the
persisted index and is shown apart, with how the in-process side's index was served ("loaded"
expected). Beside wall time, the CPU time per call of the process that recalls (the bench's
own for the module, the server's for MCP): on a loaded machine the wall time mostly measures
the scheduler. With BENCH_DIR holding a database of an earlier run of the same size, the fill
and the build are skipped.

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
import shutil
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


def thread_cpu_seconds(pid):
    """User and system time of each thread of a process, from /proc (clock ticks)."""
    out = {}
    task = f"/proc/{pid}/task"
    for tid in os.listdir(task):
        with open(f"{task}/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        out[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return out


def busiest_per_call(before, after, calls):
    """CPU seconds per call of each thread that worked between two readings, busiest first."""
    spent = sorted((t - before.get(tid, 0.0) for tid, t in after.items()), reverse=True)
    return [t / calls for t in spent if t > 0]


class InProcess:
    """`Memory.recall` on its own copy of the database."""

    def __init__(self, path):
        self.db = open_db(path)
        self.memory = self.db.memory()
        if REGION_MODE == "encrypted":
            self.memory.create_encrypted_region(REGION, qv.MockEmbedder(DIM))
        else:
            self.memory.create_region(REGION, qv.MockEmbedder(DIM))
        self.options = qv.RecallOptions(weights=WEIGHTS)
        self.cpu = 0.0  # process CPU time spent in timed recalls

    def recall(self, i, text):
        cpu, start = time.process_time(), time.perf_counter()
        hits = self.memory.recall(REGION, text=text, k=K, kinds=KINDS, options=self.options)
        elapsed = time.perf_counter() - start
        self.cpu += time.process_time() - cpu
        return elapsed, [h.id for h in hits]

    def source(self):
        status = self.memory.ann_cache_status(REGION)
        return status["source"] if status else "none"

    def close(self):
        del self.memory
        self.db.close()


class OverMcp:
    """mem_recall through the server (`mcp_main`) over stdio."""

    def __init__(self, path):
        env = {**os.environ, "QUORVEL_KEY": KEY}
        self.server = StdioServer(
            [sys.executable, "-c", "import sys, rerevuziz; sys.exit(rerevuziz.mcp_main(sys.argv[1:]))",
             "--db", path, "--region", REGION, "--embedder", "mock", "--region-mode", REGION_MODE,
             "--tool-rate-limit", "4000000000"], env)
        self.server.handshake()
        self.host_cpu = 0.0  # the bench's CPU time sending the calls and decoding the replies

    def recall(self, i, text):
        cpu, start = time.process_time(), time.perf_counter()
        reply = self.server.call({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                  "params": {"name": "mem_recall", "arguments": {"query": text}}})
        elapsed = time.perf_counter() - start
        result = reply["result"]
        assert not result.get("isError"), result
        hits = [h["id"] for h in result["structuredContent"]["hits"]]
        self.host_cpu += time.process_time() - cpu
        return elapsed, hits

    def thread_cpu_seconds(self):
        return thread_cpu_seconds(self.server.process.pid)

    def close(self):
        self.server.close()


def twin_of(path):
    """A copy of the database and its side files, for the in-process side."""
    directory, name = os.path.split(path)
    twin = os.path.join(directory, "twin-" + name)
    for entry in os.listdir(directory):
        if entry.startswith(name):
            shutil.copyfile(os.path.join(directory, entry), os.path.join(directory, "twin-" + entry))
    return twin


def run_round(path, twin, queries, sides, sources, cpu_per_call, server_threads, local_threads):
    local, remote = InProcess(twin), OverMcp(path)
    try:
        for name, side in (("in-process", local), ("over MCP", remote)):
            sides[name][0].append(side.recall(0, queries[0])[0])
        sources.append(local.source())
        # The first recall of an opening loads the index (seconds of CPU): it
        # is shown apart, and the CPU per call counts the timed calls alone.
        local.cpu = remote.host_cpu = 0.0
        server_cpu = remote.thread_cpu_seconds()
        local_cpu = thread_cpu_seconds(os.getpid())
        # Query by query, the two sides in turn (the first alternating), so
        # that both meet the same moment of the machine's load.
        for i, q in enumerate(queries[1:], 1):
            order = (("in-process", local), ("over MCP", remote))
            for name, side in order if i % 2 else order[::-1]:
                elapsed, ids = side.recall(i, q)
                sides[name][1].append(elapsed)
                sides[name][2].append(ids)
        calls = len(queries) - 1
        # The bench's own threads over the round: the recalls and the pool
        # working for them, but also the bench talking to the server.
        local_threads.append(busiest_per_call(local_cpu, thread_cpu_seconds(os.getpid()), calls))
        cpu_per_call["in-process"].append(local.cpu / calls)
        spent = busiest_per_call(server_cpu, remote.thread_cpu_seconds(), calls)
        cpu_per_call["over MCP"].append(sum(spent))
        cpu_per_call["host"].append(remote.host_cpu / calls)
        server_threads.append(spent)
    finally:
        local.close()
        remote.close()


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

    twin = twin_of(path)
    sides = {"in-process": ([], [], []), "over MCP": ([], [], [])}
    sources = []  # how each in-process opening's first recall was served
    # Per round: CPU seconds per call of the recalling process, of the bench
    # talking to the server, and of each busy server thread (busiest first).
    cpu_per_call = {"in-process": [], "over MCP": [], "host": []}
    server_threads, local_threads = [], []
    for _ in range(ROUNDS):
        run_round(path, twin, queries, sides, sources, cpu_per_call, server_threads, local_threads)
    for name, (firsts, per, _) in sides.items():
        show(name, firsts, per)
        print(f"{'':<12} CPU per call (whole process, median of rounds) "
              f"{statistics.median(cpu_per_call[name]) * 1e3:.2f} ms")
    print(f"in-process index per opening: {', '.join(sources)}")
    for n, threads in enumerate(server_threads, 1):
        print(f"round {n}: server threads CPU per call {', '.join(f'{t * 1e3:.3f}' for t in threads)} ms; "
              f"the bench sending and decoding {cpu_per_call['host'][n - 1] * 1e3:.3f} ms")
        print(f"{'':<9}bench threads CPU per call {', '.join(f'{t * 1e3:.3f}' for t in local_threads[n - 1])} ms")
    local, mcp = sides["in-process"][1], sides["over MCP"][1]
    same = sum(a == b for a, b in zip(sides["in-process"][2], sides["over MCP"][2]))
    added = (percentile(mcp, 50) - percentile(local, 50)) * 1e3
    print(f"added at p50 {added:+.2f} ms (target at most 1 ms); same hits for {same} of {len(local)} queries; "
          f"load {os.getloadavg()[0]:.1f}")
    # The same query went to both sides one right after the other, so the
    # per-query difference cancels most of what the machine's load does to
    # both; its median, with the order statistics that bound that median at
    # about 95% confidence, is the steadier reading of what the server adds.
    diffs = sorted((m - l) * 1e3 for m, l in zip(mcp, local))
    n = len(diffs)
    half_width = int(0.98 * n ** 0.5)  # 1.96 * sqrt(n) / 2
    low, high = diffs[max(0, n // 2 - half_width)], diffs[min(n - 1, n // 2 + half_width)]
    print(f"added per query, median of paired differences {statistics.median(diffs):+.2f} ms "
          f"(95% interval {low:+.2f} to {high:+.2f} ms, {n} pairs)")
    # On a loaded machine wall time mostly measures the scheduler (the in-process loop never
    # sleeps, the server's thread wakes per request); CPU time is what the server adds.
    cpu_added = (statistics.median(cpu_per_call["over MCP"]) - statistics.median(cpu_per_call["in-process"])) * 1e3
    print(f"CPU added per call {cpu_added:+.2f} ms")


if __name__ == "__main__":
    main()
