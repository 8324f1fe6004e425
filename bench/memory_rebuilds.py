"""Which writes make the next recall build a region's index again.

For each kind of region (BENCH_KINDS [plain,sealed]) and each way the index
came to be (loaded from a persisted segment, or built by the process's first
recall), a region of BENCH_ATOMS [10000] atoms of dimension 8 is filled once;
then each write (those named as arguments, else all of WRITES) runs on a
fresh copy of it after a first recall, and the recall right after the write
is watched: "rebuilds" when it built an index (the build timer's "engine
checks" lines, which QUORVEL_ANN_BUILD_TIMES=1 has the module print on
stderr), "follows" otherwise.

    PYTHONPATH=build/dev/py .venv/bin/python bench/memory_rebuilds.py ["remember_batch of 1" ...]
"""

import glob
import os
import shutil
import sys
import tempfile

os.environ["QUORVEL_ANN_BUILD_TIMES"] = "1"

import numpy as np  # noqa: E402

from rerevuziz import _core  # noqa: E402

N = int(os.environ.get("BENCH_ATOMS", 10000))
KINDS = os.environ.get("BENCH_KINDS", "plain,sealed").split(",")
DIM = 8
KEY = "correct horse battery staple"
OPTS = _core.DatabaseOptions(argon2_profile="iot")
VEC = np.random.default_rng(7).standard_normal((N + 5000, DIM)).astype(np.float32)


def atom(i):
    return dict(kind="fact", text=f"atom {i}", embedding=VEC[i])


WRITES = {
    "remember": lambda m, k, ids: m.remember(k, atom(N)),
    "remember_batch of 1": lambda m, k, ids: m.remember_batch(k, [atom(N)]),
    "remember_batch of 2,000": lambda m, k, ids: m.remember_batch(k, [atom(N + i) for i in range(2000)]),
    "remember_batch of 2,049": lambda m, k, ids: m.remember_batch(k, [atom(N + i) for i in range(2049)]),
    "remember_if_absent_keyed (new key)": lambda m, k, ids: m.remember_if_absent_keyed(k, atom(N), "new"),
    "remember_if_absent_keyed_batch (new keys)":
        lambda m, k, ids: m.remember_if_absent_keyed_batch(k, [(atom(N), "n1"), (atom(N + 1), "n2")]),
    "remember_replacing_keyed (new key)": lambda m, k, ids: m.remember_replacing_keyed(k, atom(N), "fresh"),
    "remember_replacing_keyed (replacing)": lambda m, k, ids: m.remember_replacing_keyed(k, atom(N + 1), "kept"),
    "update_atom_payload": lambda m, k, ids: m.update_atom_payload(k, ids[0], {"x": 1}),
    "link": lambda m, k, ids: m.link(k, ids[0], ids[1], "causes"),
    "forget": lambda m, k, ids: m.forget(k, [ids[0]]),
}


def open_db(path, kind, create=False):
    db = _core.connect(path, key=KEY, create=create, region_keys=True, options=OPTS)
    m = db.memory()
    (m.create_encrypted_region if kind == "sealed" else m.create_region)(kind, _core.MockEmbedder(DIM))
    return db, m


def fill(path, kind, persisted):
    db, m = open_db(path, kind, create=True)
    for s in range(0, N, 2000):
        m.remember_batch(kind, [atom(i) for i in range(s, min(s + 2000, N))])
    m.remember_replacing_keyed(kind, atom(N + 4000), "kept")
    if persisted:
        m.persist_ann_index(kind)
    del m
    db.close()


def main():
    # The module's stderr goes to a file the builds are counted in; the
    # verdicts go to the stderr the script was given.
    log_fd, log = tempfile.mkstemp(suffix=".log")
    verdicts = os.dup(2)
    os.dup2(log_fd, 2)

    def builds_since(offset):
        with open(log) as f:
            f.seek(offset)
            return sum(1 for line in f if line.startswith("[ann build] engine ") and "checks" in line)

    root = tempfile.mkdtemp()
    try:
        for kind in KINDS:
            for persisted in (True, False):
                base = os.path.join(root, f"{kind}-{persisted}", "base.qdb")
                os.makedirs(os.path.dirname(base))
                fill(base, kind, persisted)
                for name in sys.argv[1:] or list(WRITES):
                    run = os.path.join(root, "run")
                    shutil.rmtree(run, ignore_errors=True)
                    os.makedirs(run)
                    for f in glob.glob(base + "*"):
                        shutil.copy2(f, run)
                    db, m = open_db(os.path.join(run, "base.qdb"), kind)
                    ids = [h.id for h in m.recall(kind, embedding=VEC[3], k=3)]
                    assert (m.ann_cache_status(kind)["source"] == "loaded") == persisted
                    WRITES[name](m, kind, ids)
                    mark = os.path.getsize(log)
                    m.recall(kind, embedding=VEC[5], k=3)
                    verdict = "rebuilds" if builds_since(mark) else "follows"
                    line = f"{kind:7} {'loaded' if persisted else 'built':7} {name:45} {verdict}\n"
                    os.write(verdicts, line.encode())
                    del m
                    db.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)
        os.unlink(log)


if __name__ == "__main__":
    main()
