"""One Memory shared by threads: every writer waits for the others instead of
failing, and both kinds of region answer the same query vectors alike."""
import re
import threading
import time

import numpy as np
import pytest

from rerevuziz import _core

from conftest import KEY

DIM = 16
SEED = 20


class Model:
    """A Python embedder of any model id (MockEmbedder vectors), so a region
    can be re-embedded again and again with the same dimension."""

    metric = "cosine"

    def __init__(self, model_id):
        self.dim, self.model_id = DIM, model_id
        self.inner = _core.MockEmbedder(DIM)

    def embed_with_cancel(self, texts, cancel_token):
        return self.inner.embed(texts)


def atom(text):
    return dict(kind="note", text=text, payload={"text": text})


def kinds():
    return (("plain", False), ("sealed", True))


def seed(memory):
    """Per kind: a region written to, one re-embedded and one relabelled; the
    seed ids of the written ones."""
    seeded = {}
    for name, encrypted in kinds():
        create = memory.create_encrypted_region if encrypted else memory.create_region
        create(name, _core.MockEmbedder(DIM))
        create(name + "_moving", Model("m0"))
        create(name + "_label", Model("l0"))
        seeded[name] = memory.remember_batch(name, [atom(f"seed {i}") for i in range(SEED)])
        memory.remember_batch(name + "_moving", [atom(f"moving {i}") for i in range(SEED)])
    return seeded


def scratch(memory, name, encrypted, round_):
    """A region made, written, linked, evolved, evicted and dropped."""
    region = f"{name}_scratch{round_}"
    (memory.create_encrypted_region if encrypted else memory.create_region)(region, _core.MockEmbedder(DIM))
    a, b = memory.remember_batch(region, [atom("scratch a"), atom("scratch b")])
    memory.link(region, a, b, "causes")
    memory.evolve(region, a, 1, 2.0)
    memory.evict(region, _core.EvictionPolicy.purge_region())
    memory.drop_region(region)


def workload(memory, seeded):
    """Independent jobs: each is a list of calls run in order, one thread per
    job (or all in one thread for the serial run)."""
    jobs = []
    for name, encrypted in kinds():
        kept = seeded[name][1::2]
        jobs += [
            [lambda n=name, i=i: memory.remember(n, atom(f"single {i}")) for i in range(24)],
            [lambda n=name, b=b: memory.remember_batch(n, [atom(f"batch {b}.{j}") for j in range(5)])
             for b in range(5)],
            [lambda n=name, a=a: memory.forget(n, [a]) for a in seeded[name][::2]],
            [lambda n=name, a=a: memory.update_atom_payload(n, a, {"text": f"updated {a}"}) for a in kept[:5]]
            + [lambda n=name, a=a, b=b: memory.link(n, a, b, "causes") for a, b in zip(kept, kept[1:])],
            [lambda n=name: memory.persist_ann_index(n) for _ in range(3)],
            [lambda n=name + "_moving", r=r: memory.reembed_region(n, Model(f"m{r}")) for r in range(1, 3)],
            [lambda n=name + "_label", r=r: memory.reclassify_region(n, f"l{r}") for r in range(1, 4)]
            + [lambda e=encrypted, n=name, r=r: scratch(memory, n, e, r) for r in range(2)],
        ]
    return jobs


def rows(memory):
    out = {}
    for name, _ in kinds():
        for region in (name, name + "_moving"):
            out[region] = sorted((h.text, h.payload["text"]) for h in memory.fetch(region, "note", limit=1000))
            out[region + " model"] = memory.region(region).model_id
        out[name + " links"] = len(memory.fetch_edges(name, kind="causes"))
        out[name + " label"] = memory.region(name + "_label").model_id
        out[name + " regions"] = sorted(r.name for r in memory.regions())
    return out


def open_memory(path, fast):
    db = _core.connect(path, key=KEY, create=True, region_keys=True, options=fast)
    return db, db.memory()


def test_writers_of_one_memory_wait_for_each_other(tmp_path, fast):
    serial_db, serial = open_memory(str(tmp_path / "serial.qdb"), fast)
    for job in workload(serial, seed(serial)):
        for call in job:
            call()
    expected = rows(serial)
    serial_db.close()

    db, memory = open_memory(str(tmp_path / "threads.qdb"), fast)
    jobs = workload(memory, seed(memory))
    failures = []
    start = threading.Barrier(len(jobs))

    def run(job):
        start.wait()
        for call in job:
            try:
                call()
            except Exception as e:  # every failure counts, whatever its class
                failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    try:
        assert failures == []
        assert rows(memory) == expected
        for name, _ in kinds():
            # Not left stopped part-way through a re-embedding: it recalls.
            assert memory.region(name + "_moving").model_id == "m2"
            assert memory.recall(name + "_moving", text="moving 1", k=1)[0].text == "moving 1"
            assert memory.persist_ann_index(name)["n"] > 0
    finally:
        db.close()


# --- query vectors at the edges of the float range

OUT_OF_RANGE = (_core.DataError, r"^query embedding for region 'R' has a component out of range at index 0: its "
                r"magnitude must be at most 1\.630477179574589e\+18 for dimension 16$")
NON_FINITE = (ValueError, "^embedding contains non-finite values")


def odd_queries():
    """(label, query, what both kinds answer: a hit count or an error)."""
    ones = np.ones(DIM, dtype=np.float32)
    nan, inf = ones.copy(), ones.copy()
    nan[3], inf[0] = np.nan, np.inf
    return [
        ("zero", np.zeros(DIM, dtype=np.float32), 5),
        ("huge", np.full(DIM, 1e30, dtype=np.float32), OUT_OF_RANGE),
        ("largest float", np.full(DIM, np.finfo(np.float32).max, dtype=np.float32), OUT_OF_RANGE),
        ("subnormal", np.full(DIM, 1e-45, dtype=np.float32), 5),
        ("nan", nan, NON_FINITE),
        ("inf", inf, NON_FINITE),
        ("short", np.ones(DIM - 1, dtype=np.float32),
         (_core.DataError, r"^region 'R' exists with dim 16, embedder has dim 15 \(15 is the length of the embedding "
                           r"given by the caller, not the embedder's dimension: the region takes vectors of 16\)$")),
        ("long", np.ones(DIM + 1, dtype=np.float32),
         (_core.DataError, r"^region 'R' exists with dim 16, embedder has dim 17 \(17 is the length")),
        ("ones", ones, 5),
    ]


@pytest.mark.parametrize("metric", ["cosine", "l2", "inner"])
def test_both_region_kinds_answer_odd_query_vectors_alike(keyed_db, metric):
    memory = keyed_db.memory()
    texts = [f"alpha {i} beta {i % 3}" for i in range(12)]
    # One creation time for every atom: recency is reckoned in f32 from each
    # atom's age, and atoms remembered a few milliseconds apart straddle one
    # of its rounding steps about once in every 0.22 s of age (a later atom
    # then ranks above an earlier one that ties with it in every other way).
    created = time.time_ns() // 1000
    for name, encrypted in kinds():
        create = memory.create_encrypted_region if encrypted else memory.create_region
        create(name, _core.MockEmbedder(DIM, metric=metric))
        memory.remember_batch(name, [dict(atom(t), created_at=created) for t in texts])

    def answer(name, query):
        try:
            return [(h.text, h.distance) for h in memory.recall(name, embedding=query, k=5)]
        except Exception as e:  # compared across kinds, whatever the class
            return type(e), str(e).replace(f"'{name}'", "'R'")

    # A stored vector beyond the range would make every recall of the
    # encrypted region fail (its index cannot hold it): refused by both.
    for name, _ in kinds():
        with pytest.raises(_core.DataError) as info:
            memory.remember(name, dict(atom("huge"), embedding=np.full(DIM, 1e30, dtype=np.float32)))
        assert str(info.value) == (f"passage embedding for region '{name}' has a component out of range at index 0: "
                                   "its magnitude must be at most 1.630477179574589e+18 for dimension 16")

    for label, query, expected in odd_queries():
        plain, sealed = answer("plain", query), answer("sealed", query)
        assert plain == sealed, label
        if isinstance(expected, int):
            assert len(plain) == expected, label
            # A zero cosine query measures nothing: hits without a distance.
            assert all((d is None) == (label == "zero" and metric == "cosine") for _, d in plain), label
        else:
            assert plain[0] is expected[0], label
            assert re.search(expected[1], plain[1]), (label, plain[1])
    # Every atom ties under a zero query (inner and l2 measure it alike for
    # all, cosine not at all): both kinds, whichever path answers (the
    # statement, then the plaintext store once filled), give the first five
    # by id, recall after recall.
    zero = np.zeros(DIM, dtype=np.float32)
    if metric != "l2":
        for round_ in range(15):
            for name, _ in kinds():
                assert [h.text for h in memory.recall(name, embedding=zero, k=5)] == texts[:5], (name, round_)
