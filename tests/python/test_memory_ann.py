"""Persisting a region's recall index and reporting how recall is served."""
import hashlib
import os
import subprocess
import sys
import time

import pytest

from rerevuziz import _core


def atoms(n, kind="fact"):
    return [dict(kind=kind, text=f"atom {i}", embedding=[float(i + 1)] + [1.0] * 7) for i in range(n)]


def test_encrypted_persist_reopen_loads_segment(db_path, fast, keyed_db):
    memory = keyed_db.memory()
    memory.create_encrypted_region("vault", _core.MockEmbedder(8))
    with pytest.raises(_core.DataError, match="^nothing to persist: the sealed region has no live atoms$"):
        memory.persist_ann_index("vault")
    memory.remember_batch("vault", atoms(5))
    assert memory.ann_cache_status("vault") is None

    first = memory.persist_ann_index("vault")
    assert list(first) == ["segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"]
    assert (len(first["segment_b3"]), len(first["content_fingerprint"])) == (32, 32)
    assert (first["n"], first["dim"], first["chunk_count"]) == (5, 8, 1)
    second = memory.persist_ann_index(region="vault")
    assert second["segment_b3"] != first["segment_b3"]
    assert {k: second[k] for k in ("content_fingerprint", "n", "dim", "metric_tag")} == \
        {k: first[k] for k in ("content_fingerprint", "n", "dim", "metric_tag")}
    del memory  # the engine shares the database: the last handle closes it
    keyed_db.close()

    db = _core.connect(db_path, key="correct horse battery staple", region_keys=True, options=fast)
    try:
        memory = db.memory()
        memory.create_encrypted_region("vault", _core.MockEmbedder(8))  # attaches the stored region
        assert memory.ann_cache_status("vault") is None
        assert len(memory.recall("vault", embedding=[1.0] * 8, k=3)) == 3
        assert memory.ann_cache_status("vault") == {"source": "loaded", "segment_b3": second["segment_b3"]}
        hit = memory.recall("vault", embedding=[1.0] * 8, k=1)[0]
        memory.forget("vault", [hit.id])
        assert memory.ann_cache_status("vault") is None
        memory.recall("vault", embedding=[1.0] * 8, k=3)
        status = memory.ann_cache_status("vault")
        assert status["source"] == "built" and list(status) == ["source", "refusal"]
    finally:
        db.close()


def test_plaintext_persist_covers_the_shared_table(mem_db):
    memory = mem_db.memory()
    memory.create_region("a", _core.MockEmbedder(8))
    memory.create_region("b", _core.MockEmbedder(8))
    memory.remember_batch("a", atoms(3))
    memory.remember_batch("b", atoms(2))
    manifest = memory.persist_ann_index("a")
    assert (manifest["n"], manifest["dim"]) == (5, 8)
    status = memory.ann_cache_status("a")
    assert status is None or status["source"] in ("loaded", "built")


@pytest.mark.parametrize("call, exc", [
    (lambda m: m.persist_ann_index(1), TypeError),
    (lambda m: m.ann_cache_status(None), TypeError),
    (lambda m: m.persist_ann_index("missing"), _core.ProgrammingError),
    (lambda m: m.ann_cache_status("missing"), _core.ProgrammingError),
])
def test_errors(mem_db, call, exc):
    with pytest.raises(exc):
        call(mem_db.memory())


def test_docstrings():
    assert _core.Memory.persist_ann_index.__text_signature__ == "($self, region)"
    assert _core.Memory.ann_cache_status.__doc__ == (
        'How this region\'s recall is served: `None` if nothing is cached yet, else\n'
        '`{"source": "loaded", "segment_b3": bytes}` or `{"source": "built",\n"refusal": str|None}`.')


def reopen_vault(db_path, fast):
    db = _core.connect(db_path, key="correct horse battery staple", region_keys=True, options=fast)
    memory = db.memory()
    memory.create_encrypted_region("vault", _core.MockEmbedder(8))  # attaches the stored region
    return db, memory


def nearest_ids(memory, stored):
    """The id each atom's own vector recalls first, by semantic weight alone."""
    semantic = _core.RecallOptions(weights=(1.0, 0.0, 0.0, 0.0))
    return [memory.recall("vault", embedding=a["embedding"], k=1, options=semantic)[0].id for a in stored]


@pytest.mark.parametrize("recall_first, newer", [(False, 0), (True, 0), (True, 2)])
def test_persisted_segment_indexes_every_atom(db_path, fast, keyed_db, recall_first, newer):
    # A persist may freeze the index a recall has just cached instead of
    # building one; with two atoms newer than that index (scored apart) it
    # must build. Either way the reopened region loads the segment and finds
    # every atom by its own vector.
    stored = atoms(8 + newer)
    memory = keyed_db.memory()
    memory.create_encrypted_region("vault", _core.MockEmbedder(8))
    ids = memory.remember_batch("vault", stored[:8])
    if recall_first:
        memory.recall("vault", embedding=[1.0] * 8, k=3)
    if newer:
        ids += memory.remember_batch("vault", stored[8:])
        memory.recall("vault", embedding=[1.0] * 8, k=3)
    manifest = memory.persist_ann_index("vault")
    assert manifest["n"] == len(stored)
    del memory
    keyed_db.close()

    db, memory = reopen_vault(db_path, fast)
    try:
        assert nearest_ids(memory, stored) == ids
        assert memory.ann_cache_status("vault") == {"source": "loaded", "segment_b3": manifest["segment_b3"]}
    finally:
        db.close()


ADDING_WRITES = {
    "remember": lambda m, a: [m.remember("vault", x) for x in a],
    "remember_batch": lambda m, a: m.remember_batch("vault", a),
    "remember_if_absent_keyed_batch": lambda m, a: [
        o.id for o in m.remember_if_absent_keyed_batch("vault", [(x, f"key {x['text']}") for x in a])],
}


@pytest.mark.parametrize("write", ADDING_WRITES)
def test_encrypted_index_follows_writes_that_add_a_few_atoms(db_path, fast, keyed_db, write):
    # The index loaded from the segment stays and takes the new atoms in
    # (scored exactly) whichever write added them, one at a time or in a batch.
    stored = atoms(48)
    memory = keyed_db.memory()
    memory.create_encrypted_region("vault", _core.MockEmbedder(8))
    memory.remember_batch("vault", stored[:40])
    manifest = memory.persist_ann_index("vault")
    del memory
    keyed_db.close()

    db, memory = reopen_vault(db_path, fast)
    try:
        memory.recall("vault", embedding=[1.0] * 8, k=3)
        loaded = {"source": "loaded", "segment_b3": manifest["segment_b3"]}
        assert memory.ann_cache_status("vault") == loaded
        for added in (stored[40:41], stored[41:44]):
            ids = ADDING_WRITES[write](memory, added)
            assert memory.ann_cache_status("vault") == loaded
            assert nearest_ids(memory, added) == ids
            assert memory.ann_cache_status("vault") == loaded
    finally:
        db.close()


def test_encrypted_index_follows_a_replacing_write_until_it_replaces(keyed_db):
    # A replacing write whose key is new only adds its atom; one that replaces
    # an atom takes it out of the region, and the index goes with it.
    memory = keyed_db.memory()
    memory.create_encrypted_region("vault", _core.MockEmbedder(8))
    stored = atoms(42)
    memory.remember_batch("vault", stored[:40])
    memory.recall("vault", embedding=[1.0] * 8, k=3)
    built = memory.ann_cache_status("vault")
    assert built["source"] == "built"
    first = memory.remember_replacing_keyed("vault", stored[40], "k")
    assert memory.ann_cache_status("vault") == built
    assert nearest_ids(memory, stored[40:41]) == [first]
    memory.remember_replacing_keyed("vault", stored[41], "k")
    assert memory.ann_cache_status("vault") is None


def file_digests(directory):
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


@pytest.fixture
def contended_cores():
    """This thread (and the threads it starts) pinned to two cores that six busy loops share."""
    saved = os.sched_getaffinity(0)
    if len(saved) < 2:
        pytest.skip("needs two cores")
    cores = set(sorted(saved)[-2:])
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(6)]
    try:
        for p in loops:
            os.sched_setaffinity(p.pid, cores)
        os.sched_setaffinity(0, cores)
        yield
    finally:
        os.sched_setaffinity(0, saved)
        for p in loops:
            p.kill()
            p.wait()


@pytest.mark.parametrize("encrypted, rounds", [(True, 24), (False, 12)])
def test_close_lets_go_of_the_file_while_the_hit_fill_runs(tmp_path, fast, contended_cores, encrypted, rounds):
    # The first recall after an open loads the persisted index (an encrypted
    # region) or runs the candidate statement (a plaintext one) and fills the
    # region's hits on a thread of its own. close() stops and joins that
    # thread: the file can be opened again at once (with options, which only a
    # fresh open accepts), and nothing of the database is written after
    # close() returns.
    key = "correct horse battery staple"
    path = str(tmp_path / "fill.qdb")

    def attach(memory):
        create = memory.create_encrypted_region if encrypted else memory.create_region
        create("vault", _core.MockEmbedder(8))

    db = _core.connect(path, key=key, create=True, region_keys=True, options=fast)
    memory = db.memory()
    attach(memory)
    memory.remember_batch("vault", atoms(100))
    memory.persist_ann_index("vault")
    del memory
    db.close()
    # Each round's open derives the key (the cheapest setting still costs a
    # fifth of a second, more under the load).
    for i in range(rounds):
        db = _core.connect(path, key=key, region_keys=True, options=fast)
        memory = db.memory()
        attach(memory)
        assert len(memory.recall("vault", embedding=[1.0] * 8, k=3)) == 3
        del memory
        db.close()
        if i % 2:
            closed = file_digests(tmp_path)
            time.sleep(0.02)
            assert file_digests(tmp_path) == closed, f"written after close() in round {i}"
    _core.connect(path, key=key, region_keys=True, options=fast).close()
