"""The Memory handle, region administration, embedders and rerankers."""
import threading

import pytest

from rerevuziz import _core

from conftest import KEY

MOCK_ID = "mock-fnv1a-bow-v1"


@pytest.fixture
def memory(mem_db):
    return mem_db.memory()


class PyEmb:
    """A minimal Python embedder: every text maps to the same unit vector."""

    def __init__(self, dim=4, metric="cosine", model_id="py-test-v1"):
        self.dim, self.metric, self.model_id = dim, metric, model_id

    def embed_with_cancel(self, texts, cancel_token):
        return [[1.0] + [0.0] * (self.dim - 1) for _ in texts]


# --- Database.memory() and engine sharing


def test_memory_twice_on_one_handle_shares_one_engine(memory, mem_db):
    memory.create_region("r", _core.MockEmbedder(8))
    other = mem_db.memory()
    assert other is not memory
    assert [r.name for r in other.regions()] == ["r"]


def test_database_sees_the_tables_memory_created(mem_db):
    # The memory engine writes through its own connection; the handle's
    # listing must not wait for a statement of its own to see them.
    assert mem_db.tables() == []
    memory = mem_db.memory()
    memory.create_region("p", _core.MockEmbedder(8))
    memory.remember("p", {"kind": "fact", "text": "listed"})
    # So does the ANN cache status of a table the engine created.
    assert mem_db.ann_cache_status("memory_atoms_d8_cosine", "embedding") is None
    listed = mem_db.tables()
    assert {"memory_meta", "memory_regions", "memory_edges"} <= set(listed)
    mem_db.query("SELECT 1")  # a statement brings the handle's catalog current
    assert mem_db.tables() == listed


def test_two_handles_of_one_file_share_the_engine(file_db, db_path):
    first = file_db.memory()
    rid = first.create_region("shared", _core.MockEmbedder(8))
    second_db = _core.connect(db_path, key=KEY)
    try:
        second = second_db.memory()
        assert second.region("shared").dim == 8
        assert second.create_region("shared", _core.MockEmbedder(8)) == rid
    finally:
        second_db.close()


def test_memory_outlives_its_database_handle(db_path, fast):
    db = _core.connect(db_path, key=KEY, create=True, options=fast)
    memory = db.memory()
    memory.create_region("kept", _core.MockEmbedder(4))
    db.close()
    with pytest.raises(_core.ProgrammingError, match="closed Database"):
        db.memory()
    assert [r.name for r in memory.regions()] == ["kept"]


def test_memory_is_usable_from_another_thread(memory):
    out = {}

    def work():
        try:
            out["id"] = memory.create_region("threaded", _core.MockEmbedder(8))
            out["names"] = [r.name for r in memory.regions()]
        except Exception as e:  # pragma: no cover - reported below
            out["error"] = e

    t = threading.Thread(target=work)
    t.start()
    t.join()
    assert out == {"id": 1, "names": ["threaded"]}


def test_memory_on_another_thread_than_the_database_is_refused(mem_db):
    errors = []
    t = threading.Thread(target=lambda: errors.append(pytest.raises(_core.ProgrammingError, mem_db.memory)))
    t.start()
    t.join()
    assert errors


# --- region administration


def test_create_region_folds_names_and_reattaches_equal_embedders(memory):
    emb = _core.MockEmbedder(8)
    rid = memory.create_region("Notes", emb)
    assert memory.create_region("NOTES", _core.MockEmbedder(8)) == rid
    ident = memory.region("nOtEs")
    assert (ident.name, ident.dim, ident.metric, ident.encrypted, ident.model_id) == ("notes", 8, "cosine", False, MOCK_ID)
    assert memory.region("absent") is None


@pytest.mark.parametrize("second, exc, text", [
    (_core.MockEmbedder(16), _core.DataError, "region 'r' exists with dim 8, embedder has dim 16; use an embedder "
                                              "of dim 8 for it, or call reembed_region to recompute its vectors at "
                                              "dim 16"),
    (_core.MockEmbedder(8, "l2"), _core.DataError, "region 'r' exists with metric cosine, embedder has l2"),
    (PyEmb(8, model_id="other-model"), _core.DataError, "region 'r' exists for model 'mock-fnv1a-bow-v1', requested 'other-model'"),
])
def test_reattaching_with_another_embedder_is_refused(memory, second, exc, text):
    memory.create_region("r", _core.MockEmbedder(8))
    with pytest.raises(exc) as info:
        memory.create_region("r", second)
    assert str(info.value).startswith(text)


def test_regions_are_sorted_and_repr_escapes(memory):
    assert memory.regions() == []
    memory.create_region("b", _core.MockEmbedder(4))
    memory.create_region('a"q', _core.MockEmbedder(4, "ip"))
    ids = memory.regions()
    assert [r.name for r in ids] == ['a"q', "b"]
    assert repr(ids[0]) == ('RegionIdentity(name="a\\"q", dim=4, metric="inner", encrypted=false, '
                            'model_id="mock-fnv1a-bow-v1")')
    assert _core.RegionIdentity.model_id.__doc__ == "The model the region records."


REGION_KEYS_OFF = ("per-region cryptographic erasure is not enabled for this database; pass region_keys=True to "
                   "connect, on every connect to the file (an in-memory database cannot have region keys, so it "
                   "holds plaintext regions only)")


def test_encrypted_regions_need_region_keys(memory):
    with pytest.raises(_core.ProgrammingError) as info:
        memory.create_encrypted_region("secret", _core.MockEmbedder(8))
    assert str(info.value) == REGION_KEYS_OFF


def test_encrypted_region_and_mode_mismatch(keyed_db):
    memory = keyed_db.memory()
    rid = memory.create_encrypted_region("vault", _core.MockEmbedder(8))
    assert memory.create_encrypted_region("VAULT", _core.MockEmbedder(8)) == rid
    assert repr(memory.region("vault")).endswith("encrypted=true, model_id=\"mock-fnv1a-bow-v1\")")
    memory.create_region("plain", _core.MockEmbedder(8))
    with pytest.raises(_core.DataError, match="^region 'plain' (exists|already attached) with encrypted=false"):
        memory.create_encrypted_region("plain", _core.MockEmbedder(8))
    assert [(r.name, r.encrypted) for r in memory.regions()] == [("plain", False), ("vault", True)]


def test_argument_types_are_checked_before_engine_work(memory):
    with pytest.raises(TypeError, match="name"):
        memory.region(1)
    with pytest.raises(TypeError, match="name"):
        memory.create_region(None, _core.MockEmbedder(4))


def test_cancelled_token_stops_region_administration(mem_db, memory):
    token = _core.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    for call in (memory.regions, lambda: memory.region("x"), lambda: memory.create_region("x", _core.MockEmbedder(4))):
        with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
            call()
    mem_db.set_cancel(None)
    assert memory.regions() == []


# --- the embedder protocol


class Attrs:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def embedder(**over):
    base = dict(dim=4, metric="cosine", model_id="m-1", embed_with_cancel=lambda t, c: [[0.0] * 4 for _ in t])
    base.update(over)
    return Attrs(**base)


@pytest.mark.parametrize("obj, exc, text", [
    (embedder(dim=True), ValueError, "embedder dim must be a positive integer no greater than 65535"),
    (embedder(dim=0), ValueError, "embedder dim must be a positive integer no greater than 65535"),
    (embedder(dim=65536), ValueError, "embedder dim must be a positive integer no greater than 65535"),
    (embedder(dim="4"), TypeError, None),
    (embedder(metric="manhattan"), ValueError, "unknown embedding metric 'manhattan' (cosine|l2|inner)"),
    (embedder(metric=2), TypeError, None),
    (embedder(model_id="   "), ValueError,
     "embedder model_id must be a nonblank string other than 'unknown' or 'default'"),
    (embedder(model_id="Unknown"), ValueError,
     "embedder model_id must be a nonblank string other than 'unknown' or 'default'"),
    (embedder(embed_with_cancel=None), TypeError,
     "embedder must provide a callable embed_with_cancel(texts, cancel_token) method"),
    (embedder(embed_queries_with_cancel=3), TypeError, "embedder embed_queries_with_cancel attribute must be callable"),
    (Attrs(metric="cosine", model_id="m"), AttributeError, None),
])
def test_embedder_conversion_errors(memory, obj, exc, text):
    with pytest.raises(exc) as info:
        memory.create_region("r", obj)
    if text is not None:
        assert str(info.value) == text
    assert memory.regions() == []


def test_embedder_conversion_accepts_edges(memory):
    memory.create_region("a", embedder(dim=65535, metric="Euclidean", model_id=" unknown-v2 "))
    ident = memory.region("a")
    assert (ident.dim, ident.metric, ident.model_id) == (65535, "l2", "unknown-v2")


# --- MockEmbedder


def test_mock_embedder_vectors():
    e = _core.MockEmbedder(8)
    assert e.embed([""]) == [[0.0] * 8]
    assert e.embed([]) == []
    (v,) = e.embed(["word word word"])
    assert sorted(v) == [0.0] * 7 + [3.0]
    assert e.embed(["a b"]) == e.embed_queries(["a b"]) == e.embed_with_cancel(["a b"], None)
    assert (e.dim, e.metric, e.model_id) == (8, "cosine", MOCK_ID)
    assert _core.MockEmbedder(3, metric="IP").metric == "inner"


@pytest.mark.parametrize("args, exc", [
    ((True,), ValueError), ((0,), ValueError), ((65536,), ValueError), ((4, "hamming"), ValueError),
    ((4, 1), TypeError),
])
def test_mock_embedder_construction_errors(args, exc):
    with pytest.raises(exc):
        _core.MockEmbedder(*args)
    assert _core.MockEmbedder(65535).dim == 65535


def test_mock_embedder_argument_and_cancel_errors():
    e = _core.MockEmbedder(4)
    with pytest.raises(TypeError, match="texts"):
        e.embed("not a list")
    with pytest.raises(TypeError, match="cancel_token"):
        e.embed_with_cancel(["a"], cancel_token=object())
    token = _core.CancelToken()
    token.cancel()
    for call in (e.embed_with_cancel, e.embed_queries_with_cancel):
        with pytest.raises(_core.OperationalError, match="^embedding operation interrupted$"):
            call([], token)


# --- MockReranker and the reranker slot


def test_mock_reranker_scores():
    r = _core.MockReranker()
    assert r.model_id == "mock-reranker"
    assert r.rerank("a b", ["a a b", "c", ""]) == [3.0, 0.0, 0.0]
    assert r.rerank("A", ["a"]) == [0.0]
    assert r.rerank("   ", ["x"]) == [0.0]
    token = _core.CancelToken()
    token.cancel()
    with pytest.raises(_core.OperationalError, match="^embedding operation interrupted$"):
        r.rerank_with_cancel("a", [], token)
    with pytest.raises(TypeError, match="passages"):
        r.rerank("a", "a")


class PyRerank:
    model_id = "  my-reranker  "

    def rerank_with_cancel(self, query, passages, cancel_token):
        return [0.0] * len(passages)


@pytest.mark.parametrize("reranker, kw, exc, text", [
    (_core.MockReranker(), dict(strategy="rank"), ValueError, "unknown rerank strategy 'rank' (replace|rrf)"),
    (_core.MockReranker(), dict(rrf_k=0.0), ValueError, "rrf_k must be finite and greater than zero"),
    (_core.MockReranker(), dict(rrf_k=-1.0), ValueError, "rrf_k must be finite and greater than zero"),
    (_core.MockReranker(), dict(rrf_k=float("nan")), ValueError, "rrf_k must be finite and greater than zero"),
    (_core.MockReranker(), dict(strategy="RRF", rrf_k=float("inf")), ValueError,
     "rrf_k must be finite and greater than zero"),
    (Attrs(model_id=" ", rerank_with_cancel=len), {}, ValueError, "reranker model_id must be a nonblank string"),
    (Attrs(model_id="m"), {}, TypeError,
     "reranker must provide a callable rerank_with_cancel(query, passages, cancel_token) method"),
    (Attrs(model_id="m", rerank_with_cancel=1), {}, TypeError,
     "reranker must provide a callable rerank_with_cancel(query, passages, cancel_token) method"),
    (Attrs(model_id=3, rerank_with_cancel=len), {}, TypeError, None),
    (Attrs(rerank_with_cancel=len), {}, AttributeError, None),
])
def test_set_reranker_errors(memory, reranker, kw, exc, text):
    with pytest.raises(exc) as info:
        memory.set_reranker(reranker, **kw)
    if text is not None:
        assert str(info.value) == text


def test_set_and_clear_reranker(memory):
    assert memory.clear_reranker() is None
    memory.set_reranker(_core.MockReranker(), strategy="REPLACE", rrf_k=0.0)
    memory.set_reranker(PyRerank(), rrf_k=5)
    assert memory.clear_reranker() is None
    assert memory.clear_reranker() is None
