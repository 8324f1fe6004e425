"""Where the time of a full-text index build goes, by stage and by thread.

Loads the documents of python_bench.py's full-text part (BENCH_FTS_DOCS,
default 100,000) into a Quorvel file once, then runs `CREATE INDEX ... USING
fts (body)` on a fresh copy of it in a child process under `perf record
--call-graph dwarf`, sampling only while the statement runs (perf's control
fifo: opening the file, its key derivation and Python's start are left out).
Each sample is put in the first stage below whose functions are on its
stack, and the shares are printed for the whole build and per thread.

    PYTHONPATH=build/<dir>/py taskset -c 6,7 build/venv-bench/bin/python bench/fts_build_profile.py

Environment: BENCH_FTS_DOCS, PERF_FREQ [4999], BENCH_DIR (where the files go).
PERF_FAULTS=1 samples every 5th page fault instead of the CPU: where the
build first touches fresh memory (the shares are then of the faults).
BUILD_TIMES=n runs the build n times instead, each in a fresh child on a
fresh copy of the file, without perf, and prints each one's wall and CPU
time (for comparing two modules run in turn by PYTHONPATH).
"""

import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Stage names and the functions that mark them; the first match wins, so the
# narrower tokenizing stages come before the function that calls them all.
STAGES = [
    ("commit: leaf digests, page encryption, file write", ["WriteTxn::commit", "commit_with_ann"]),
    ("tokenize: stemming and stop words (word_lexeme)", ["fts::word_lexeme"]),
    ("tokenize: word split and normalising (DocumentWords::assign)", ["DocumentWords::assign"]),
    ("tokenize: word and lexeme hash tables (LexemeTable::intern)", ["LexemeTable::intern"]),
    ("tokenize: posting copy (Gathered::put)", ["Gathered::put"]),
    ("tokenize: a chunk's counting sort by lexeme (Gathered::group)", ["Gathered::group"]),
    ("tokenize: rest (per-document position sort, value bytes)", ["Gathered::add_text", "SortedPostingWriter::tokenize"]),
    ("write-out: B-tree append", ["insert_ascending", "BTree::try_append", "insert_in_tree"]),
    ("write-out: lexeme ranking, run order, entry layout", ["SortedPostingWriter::merge", "SortedPostingWriter::hold",
                                                           "SortedPostingWriter::flush", "SortedPostingWriter::finish"]),
    ("reading rows: table walk, page loads and decryption, row copies", ["for_each_entry_raw", "build_index_row_entry",
                                                                          "RowCollector"]),
    ("pool threads: waiting for work", ["clone3"]),
]
OTHER = "other: statement setup, catalog"


def child(path):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import python_bench as pb
    db = pb.QuorvelDefault(path)
    ctl, ack = os.environ.get("PERF_CTL"), os.environ.get("PERF_ACK")

    def perf(cmd):
        if not ctl:
            return
        with open(ctl, "w") as f:
            f.write(cmd + "\n")
        with open(ack) as f:
            f.read(5)

    perf("enable")
    start, cpu, own = time.perf_counter(), time.process_time(), time.thread_time()
    db.run("CREATE INDEX docs_body ON docs USING fts (body)")
    wall, cpu, own = time.perf_counter() - start, time.process_time() - cpu, time.thread_time() - own
    perf("disable")
    db.close()
    print(f"build: {wall:.3f} s wall, {cpu:.3f} s CPU of the process, {own:.3f} s of the calling thread"
          + (" (under perf)" if ctl else ""), flush=True)


def samples(script_text):
    """(thread id, stack of frame lines, leaf first) per sample of `perf script`."""
    tid, stack = None, []
    for line in script_text.splitlines():
        if not line.strip():
            if stack:
                yield tid, stack
            tid, stack = None, []
        elif line.strip().isdigit():  # a sample's header: its thread id, right-aligned
            tid = line.strip()
        else:
            stack.append(line.strip())
    if stack:
        yield tid, stack


def stage_of(stack):
    joined = "\n".join(stack)
    return next((name for name, marks in STAGES if any(m in joined for m in marks)), OTHER)


def report(script_text, freq):
    whole, by_thread, kernel = collections.Counter(), collections.defaultdict(collections.Counter), collections.Counter()
    for tid, stack in samples(script_text):
        s = stage_of(stack)
        whole[s] += 1
        by_thread[tid][s] += 1
        if "kallsyms" in stack[0]:
            kernel[s] += 1
    total = sum(whole.values())
    print(f"{total} samples at {freq} Hz ({total / freq:.3f} s of CPU under perf); share of the build's CPU, "
          f"of it in the kernel (page faults of fresh memory, file I/O):")
    for s, n in whole.most_common():
        print(f"  {100 * n / total:5.1f}%  (kernel {100 * kernel[s] / total:4.1f}%)  {s}")
    for tid, c in sorted(by_thread.items(), key=lambda t: -sum(t[1].values())):
        n = sum(c.values())
        print(f"thread {tid}: {n} samples ({n / freq:.3f} s)")
        for s, k in c.most_common():
            if k * 100 >= n:
                print(f"  {100 * k / n:5.1f}%  {s}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        return child(sys.argv[2])
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import python_bench as pb
    freq = os.environ.get("PERF_FREQ", "4999")
    work = tempfile.mkdtemp(prefix="quorvel-ftsprofile-", dir=os.environ.get("BENCH_DIR"))
    try:
        base = os.path.join(work, "base.db")
        db = pb.QuorvelDefault(base)
        db.run("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)")
        db.run("BEGIN")
        for i, body in enumerate(pb.fts_documents(pb.FTS_DOCS), 1):
            db.run("INSERT INTO docs VALUES ($1, $2)", (i, body))
        db.run("COMMIT")
        db.close()
        path = os.path.join(work, "build.db")

        def fresh_copy():
            for f in os.listdir(work):
                if f.startswith("build.db"):
                    os.remove(os.path.join(work, f))
            for f in os.listdir(work):
                if f.startswith("base.db"):
                    shutil.copy(os.path.join(work, f), os.path.join(work, "build" + f[len("base"):]))

        times = int(os.environ.get("BUILD_TIMES", "0"))
        if times > 0:
            print(f"{pb.FTS_DOCS} documents; load {os.getloadavg()[0]:.1f}", flush=True)
            for _ in range(times):
                fresh_copy()
                subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path], check=True)
            return
        fresh_copy()
        ctl, ack, data = (os.path.join(work, n) for n in ("ctl", "ack", "perf.data"))
        os.mkfifo(ctl)
        os.mkfifo(ack)
        print(f"{pb.FTS_DOCS} documents; load {os.getloadavg()[0]:.1f}", flush=True)
        event = ["-e", "page-faults", "-c", "5"] if os.environ.get("PERF_FAULTS") else ["-F", freq]
        subprocess.run(["perf", "record", "-q", *event, "--call-graph", "dwarf,16384", "-D", "-1",
                        "--control", f"fifo:{ctl},{ack}", "-o", data, "--",
                        sys.executable, os.path.abspath(__file__), "--child", path],
                       env=dict(os.environ, PERF_CTL=ctl, PERF_ACK=ack), check=True)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym,dso"], capture_output=True,
                                text=True, check=True).stdout
        if event[0] == "-e":
            print("page faults sampled 1 in 5; the seconds below are not meaningful")
        report(script, int(freq))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
