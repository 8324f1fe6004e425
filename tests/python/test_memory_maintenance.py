"""MemoryMaintenance: the model-free handle over stored memory data, its
inventory entries, and the concurrency of recall with forgetting."""
import threading
import time

import pytest

from rerevuziz import _core

from conftest import KEY

NOT_ATTACHED = "region 'notes' exists but is not attached to an embedder in this engine " \
               "(call attach_existing_region first)"
FORGOTTEN = "region '{}' has been forgotten: its content key was cryptographically erased"


def atom(text="t", kind="fact", **kw):
    return dict(kind=kind, text=text, **kw)


def cancelled(db):
    token = _core.CancelToken()
    token.cancel()
    db.set_cancel(token)


# --- obtaining the handle


def test_memory_maintenance_needs_the_memory_schema(mem_db):
    with pytest.raises(_core.DataError, match="^memory schema is not present$"):
        mem_db.memory_maintenance()
    mem_db.execute("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT, embedding_dim INTEGER, "
                   "embedding_metric INTEGER, model_id TEXT, encrypted BOOLEAN, rsk_slot INTEGER, metadata TEXT)")
    with pytest.raises(_core.DataError) as info:
        mem_db.memory_maintenance()
    assert str(info.value) == "incompatible memory schema: memory_regions lacks 'rsk_gen'"
    mem_db.execute("ALTER TABLE memory_regions DROP COLUMN name")
    with pytest.raises(_core.DataError) as info:
        mem_db.memory_maintenance()
    assert str(info.value) == "incompatible memory schema: memory_regions lacks 'name'"


def test_memory_maintenance_refuses_a_tripped_token_and_a_closed_handle(mem_db):
    mem_db.memory()
    cancelled(mem_db)
    with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
        mem_db.memory_maintenance()
    mem_db.set_cancel(None)
    assert type(mem_db.memory_maintenance()) is _core.MemoryMaintenance
    mem_db.close()
    with pytest.raises(_core.ProgrammingError):
        mem_db.memory_maintenance()


# --- unattached regions, across reopen, threads and close


@pytest.fixture
def reopened(db_path, fast):
    """A file database whose region 'notes' holds three atoms (kinds a, b, a)
    and was written by an engine that is gone: nothing is attached."""
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    m = db.memory()
    m.create_region("notes", _core.MockEmbedder(8))
    ids = m.remember_batch("notes", [atom("one", "a"), atom("two", "b"), atom("three", "a", payload={"x": 1})])
    del m
    db.close()
    db = _core.connect(db_path, key=KEY, options=fast)
    yield db, ids
    db.close()


def test_unattached_regions_are_read_without_an_embedder(reopened):
    db, ids = reopened
    maint = db.memory_maintenance()
    with pytest.raises(_core.ProgrammingError) as info:
        db.memory().count("notes", "a")
    assert str(info.value) == NOT_ATTACHED
    assert maint.count("NOTES") == 3
    assert [h.id for h in maint.fetch("Notes")] == ids
    assert [h.text for h in maint.fetch("notes", "a")] == ["one", "three"]
    assert [h.id for h in maint.fetch("notes", payload_filter={"x": 1})] == [ids[2]]
    assert [h.id for h in maint.fetch("notes", limit=2, newest=True)] == ids[1:]
    assert [h.id for h in maint.fetch("notes", after_id=ids[0], limit=1)] == [ids[1]]
    hits = maint.fetch_by_ids("notes", [ids[2], 999, ids[0]])
    assert [h and h.id for h in hits] == [ids[2], None, ids[0]]
    assert (hits[0].relevance, hits[0].distance, hits[0].graph_depth) == (None, None, None)
    assert [a.verdict for a in maint.verify("notes", [ids[0], 999])] == ["plaintext_unattested", "missing"]
    receipt = maint.forget("notes", ids[:1])
    assert repr(receipt) == "ErasureReceipt(cryptographic_erasure=false, erased_count=0, rows_deleted=1)"
    assert maint.count("notes") == 2


def test_maintenance_outlives_the_database_and_crosses_threads(reopened):
    db, ids = reopened
    maint = db.memory_maintenance()
    db.close()
    results = []
    worker = threading.Thread(target=lambda: results.append((maint.count("notes"), len(maint.regions()))))
    worker.start()
    worker.join()
    assert results == [(3, 1)]
    assert maint.fetch_by_ids("notes", ids[:1])[0].text == "one"


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.count("nope"), _core.ProgrammingError, "region 'nope' not found (call create_region first)"),
    (lambda m: m.fetch("nope", limit=0), _core.ProgrammingError, "region 'nope' not found (call create_region first)"),
    (lambda m: m.verify("nope", []), _core.ProgrammingError, "region 'nope' not found (call create_region first)"),
    (lambda m: m.fetch_by_ids("notes", [1, 2, 1]), _core.DataError, "atom ids must be unique; duplicate id 1"),
    (lambda m: m.fetch_by_ids("nope", [1, 1]), _core.DataError, "atom ids must be unique; duplicate id 1"),
    (lambda m: m.count(3), TypeError, None),
    (lambda m: m.fetch("notes", limit=-1), OverflowError, None),
    (lambda m: m.fetch("notes", kind=1), TypeError, None),
    (lambda m: m.forget("notes", "12"), TypeError, None),
    (lambda m: m.forget("notes", [1], force=1), TypeError, None),
    (lambda m: m.verify("notes", [2 ** 63]), OverflowError, None),
])
def test_argument_and_region_errors(reopened, call, exc, text):
    maint = reopened[0].memory_maintenance()
    with pytest.raises(exc) as info:
        call(maint)
    if text is not None:
        assert str(info.value) == text


def test_empty_requests(reopened):
    maint = reopened[0].memory_maintenance()
    assert maint.fetch_by_ids("no such region", []) == []
    assert maint.fetch("notes", limit=0) == []
    assert maint.verify("notes", ()) == []


def test_cancelled_maintenance_calls(reopened):
    db, ids = reopened
    maint = db.memory_maintenance()
    cancelled(db)
    try:
        for call in (lambda: maint.count("notes"), lambda: maint.fetch("notes"), maint.regions, maint.inventory,
                     lambda: maint.forget("notes", ids)):
            with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
                call()
    finally:
        db.set_cancel(None)
    assert maint.count("notes") == 3


# --- encrypted regions: counts, forgotten keys, inventory


def test_encrypted_counts_skip_expired_and_erased_atoms(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region("vault", _core.MockEmbedder(8))
    ids = m.remember_batch("vault", [atom("a"), atom("b", "other"), atom("c"), atom("gone", expires_at=1)])
    maint = keyed_db.memory_maintenance()
    assert maint.count("vault") == 3
    receipt = maint.forget("vault", ids[:1])
    assert (receipt.cryptographic_erasure, receipt.erased_count, receipt.rows_deleted) == (True, 1, 1)
    assert [s.atom_id for s in receipt.slots_erased] == ids[:1]
    assert maint.count("vault") == 2
    assert [h.text for h in maint.fetch("vault")] == ["b", "c"]
    verdicts = maint.verify("vault", ids[:3])
    assert [v.verdict for v in verdicts] == ["missing", "authentic", "authentic"]
    assert verdicts[1].aad_bound and isinstance(verdicts[1].key_slot, int)


def test_a_region_whose_key_is_gone_stays_listed(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region("vault", _core.MockEmbedder(8))
    m.create_region("plain", _core.MockEmbedder(4, "l2"))
    m.remember("vault", atom("secret"))
    m.remember_batch("plain", [atom("x"), atom("y")])
    # A row naming a key generation the store no longer holds: its key is gone.
    keyed_db.execute("UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE name = 'vault'")
    maint = keyed_db.memory_maintenance()
    with pytest.raises(_core.EncryptionError) as info:
        maint.count("vault")
    assert str(info.value) == FORGOTTEN.format("vault")
    with pytest.raises(_core.EncryptionError):
        m.regions()
    listed = maint.regions()
    assert [repr(r) for r in listed] == [
        'MemoryRegionInfo(name="plain", dim=4, metric="l2", encrypted=false, model_id="mock-fnv1a-bow-v1")',
        'MemoryRegionInfo(name="vault", dim=8, metric="cosine", encrypted=true, model_id="mock-fnv1a-bow-v1")']
    plain, vault = maint.inventory()
    assert (plain.live_atoms, plain.unavailable) == (2, None)
    assert repr(plain) == 'MemoryRegionInventory(region="plain", live_atoms=Some(2), unavailable=None)'
    assert (vault.live_atoms, vault.unavailable) == (None, FORGOTTEN.format("vault"))
    assert repr(vault) == ('MemoryRegionInventory(region="vault", live_atoms=None, unavailable=Some("'
                           + FORGOTTEN.format("vault") + '"))')
    first, second = vault.region, vault.region
    assert first is not second and repr(first) == repr(second) == repr(listed[1])
    with pytest.raises(AttributeError):
        vault.live_atoms = 1


def test_maintenance_of_encrypted_regions_needs_region_keys(db_path, fast):
    db = _core.connect(db_path, key=KEY, create=True, region_keys=True, options=fast)
    db.memory().create_encrypted_region("vault", _core.MockEmbedder(8))
    db.close()
    db = _core.connect(db_path, key=KEY, options=fast)
    try:
        with pytest.raises(_core.ProgrammingError) as info:
            db.memory_maintenance().count("vault")
        assert str(info.value).startswith("per-region cryptographic erasure is not enabled for this database; "
                                          "pass region_keys=True to connect")
    finally:
        db.close()


def test_regions_and_inventory_of_no_regions(mem_db):
    mem_db.memory()
    maint = mem_db.memory_maintenance()
    assert (maint.regions(), maint.inventory()) == ([], [])


# --- a region fenced by an unfinished re-embedding


class StopsAfterFirstPage:
    """An embedder of another model that embeds one page, then is interrupted."""

    dim, metric, model_id = 16, "cosine", "next-model"

    def __init__(self):
        self.inner, self.calls = _core.MockEmbedder(16), 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.calls > 1:
            raise InterruptedError("stop")
        return self.inner.embed(texts)


def test_a_region_marked_for_reembedding_is_fenced(mem_db):
    m = mem_db.memory()
    m.create_region("notes", _core.MockEmbedder(8))
    ids = m.remember_batch("notes", [atom(f"fact {i}") for i in range(300)])
    with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
        m.reembed_region("notes", StopsAfterFirstPage())
    fenced = "region 'notes' stopped during re-embedding to 'next-model'; resume reembed_region before using it"
    maint = mem_db.memory_maintenance()
    for call in (lambda: maint.count("notes"), lambda: maint.fetch("notes", limit=0),
                 lambda: maint.fetch_by_ids("notes", ids[:1]), lambda: maint.verify("notes", ids[:1]),
                 lambda: maint.forget("notes", ids[:1])):
        with pytest.raises(_core.DataError) as info:
            call()
        assert str(info.value) == fenced
    [entry] = maint.inventory()
    assert entry.live_atoms is None and "stopped during re-embedding" in entry.unavailable


# --- recall racing forget


def test_recall_never_shows_atoms_forgotten_before_it_started(mem_db):
    """One thread recalls in a loop while another forgets atom by atom: a
    recall that began after a forget returned never sees that atom."""
    m = mem_db.memory()
    m.create_region("r", _core.MockEmbedder(16))
    ids = m.remember_batch("r", [atom(f"shared word {i}") for i in range(60)])
    forgotten_before = {}  # atom id -> monotonic time its forget returned
    lock = threading.Lock()
    stop, recalling = threading.Event(), threading.Event()
    violations, errors, recalls = [], [], [0]

    def recaller():
        try:
            while not stop.is_set():
                started = time.monotonic()
                with lock:
                    gone = {i for i, t in forgotten_before.items() if t < started}
                hits = m.recall("r", text="shared word", k=60)
                recalls[0] += 1
                recalling.set()
                violations.extend(h.id for h in hits if h.id in gone)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
            recalling.set()

    def forgetter():
        # Forgets only once recalls run, however late the readers start.
        recalling.wait(120)
        try:
            for i in ids[:40]:
                m.forget("r", [i])
                with lock:
                    forgotten_before[i] = time.monotonic()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    readers = [threading.Thread(target=recaller) for _ in range(2)]
    writer = threading.Thread(target=forgetter)
    for t in readers + [writer]:
        t.start()
    writer.join(timeout=120)
    stop.set()
    for t in readers:
        t.join(timeout=120)
    assert not writer.is_alive() and not any(t.is_alive() for t in readers), "recall and forget deadlocked"
    assert errors == [] and violations == []
    assert recalls[0] > 0
    assert sorted(h.id for h in m.recall("r", text="shared word", k=60)) == ids[40:]
