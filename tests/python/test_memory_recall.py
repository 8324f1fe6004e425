"""Recall, RecallOptions, rerankers at work, count, summarize, payload updates,
evolve, and the text forms of the memory result classes."""
import math

import pytest

from rerevuziz import _core

NAN = float("nan")
SEMANTIC = _core.RecallOptions(weights=(1, 0, 0, 0))


@pytest.fixture
def memory(mem_db):
    return mem_db.memory()


@pytest.fixture
def line(memory):
    """An l2 region of four atoms on a line at x = 0, 1, 2, 3."""
    memory.create_region("r", _core.MockEmbedder(4, "l2"))
    ids = memory.remember_batch("r", [dict(kind="fact" if x < 2 else "note", text=f"point {x}",
                                           embedding=[float(x), 0, 0, 0]) for x in range(4)])
    return memory, ids


class Scores:
    """A Python reranker answering fixed scores, by passage text."""

    model_id = "fixed-scores"

    def __init__(self, scores=None, fn=None):
        self.scores, self.fn, self.calls = scores or {}, fn, []

    def rerank_with_cancel(self, query, passages, cancel_token):
        self.calls.append((query, list(passages), type(cancel_token)))
        if self.fn:
            return self.fn(passages)
        return [self.scores.get(p, 0.0) for p in passages]


# --- recall


def test_recall_ranks_by_fused_relevance(line):
    memory, ids = line
    hits = memory.recall("R", embedding=[0.9, 0, 0, 0], options=SEMANTIC)
    assert [h.id for h in hits] == [ids[1], ids[0], ids[2], ids[3]]
    assert [h.distance for h in hits] == pytest.approx([0.1, 0.9, 1.1, 2.1])
    assert hits[0].relevance == 1.0 and hits[-1].relevance == 0.0 and hits[0].graph_depth is None
    assert [h.id for h in memory.recall("r", embedding=[0, 0, 0, 0], k=2, kinds=["note"])] == ids[2:]
    assert memory.recall("r", text="point", k=0) == []
    # No options and an empty kinds list are the defaults.
    defaults = _core.RecallOptions(weights=(0.45, 0.2, 0.2, 0.15))
    plain = [(h.id, h.relevance) for h in memory.recall("r", text="point 3", kinds=[])]
    assert plain == [(h.id, h.relevance) for h in memory.recall("r", text="point 3", options=defaults)]
    assert [h.id for h in memory.recall("r", text="point 3", options=_core.RecallOptions(payload_filter={"x": 1}))] \
        == []


def test_recall_with_a_query_embedder_that_reads_memory(memory):
    seen = []

    class Emb:
        dim, metric, model_id = 2, "cosine", "two-way-v1"

        def embed_with_cancel(self, texts, token):
            seen.append(("passage", list(texts)))
            return [[1.0, 0.0] if "sun" in t else [0.0, 1.0] for t in texts]

        def embed_queries_with_cancel(self, texts, token):
            # No engine lock is held while the engine calls out.
            seen.append(("query", list(texts), memory.count("r", "fact")))
            return [[0.0, 1.0] for _ in texts]

        def embed(self, texts):
            raise AssertionError("never called by the engine")

    memory.create_region("r", Emb())
    sun, rain = memory.remember_batch("r", [dict(kind="fact", text="sun"), dict(kind="fact", text="rain")])
    hits = memory.recall("r", text="weather", options=SEMANTIC)
    assert [h.id for h in hits] == [rain, sun]
    assert seen == [("passage", ["sun", "rain"]), ("query", ["weather"], 2)]


@pytest.mark.parametrize("kw, exc, text", [
    (dict(), ValueError, "text= or embedding= is required"),
    (dict(region="missing"), ValueError, "text= or embedding= is required"),
    (dict(text="x", embedding=[NAN, 0, 0, 0]), ValueError, "embedding contains non-finite values (NaN or inf)"),
    (dict(region="missing", text="x", k=0), _core.ProgrammingError,
     "region 'missing' not found (call create_region first)"),
    (dict(text="x", k=-1), OverflowError, None),
    (dict(text="x", kinds="fact"), TypeError, "kinds"),
    (dict(text=3), TypeError, "text"),
    (dict(embedding="abcd"), TypeError, "embedding"),
    (dict(text="x", options={}), TypeError, "cannot be converted to 'RecallOptions'"),
    (dict(embedding=[1, 0, 0]), _core.DataError,
     "region 'r' exists with dim 4, embedder has dim 3 (3 is the length of the embedding given by the caller, not "
     "the embedder's dimension: the region takes vectors of 4)"),
    (dict(text="x", options=_core.RecallOptions(weights=(0, NAN, 0, 0))), _core.DataError,
     "recall fusion weight 'keyword' must be finite"),
    (dict(text="x", options=_core.RecallOptions(weights=(3e38, 3e38, 0, 0))), _core.DataError,
     "recall fusion weights exceed the finite score range"),
])
def test_recall_errors(line, kw, exc, text):
    memory, _ = line
    region = kw.pop("region", "r")
    with pytest.raises(exc) as info:
        memory.recall(region, **kw)
    if text is not None:
        assert text in str(info.value)
        if exc not in (TypeError,):
            assert str(info.value) == text


def test_cancelled_token_stops_recall_count_and_summarize(mem_db, line):
    memory, ids = line
    token = _core.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    for call in (lambda: memory.recall("r", text="x"), lambda: memory.count("r", "fact"),
                 lambda: memory.summarize("r", 0), lambda: memory.evolve("r", ids[0], 1, 1.0),
                 lambda: memory.update_atom_payload("r", ids[0], {})):
        with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
            call()
    mem_db.set_cancel(None)
    assert memory.count("r", "fact") == 2


@pytest.mark.parametrize("kw, exc, text", [
    (dict(weights=[1, 2, 3, 4]), TypeError, "weights"),
    (dict(weights=(1, 2)), ValueError, "weights"),
    (dict(weights=(1, 2, 3, object())), TypeError, None),
    (dict(as_of_micros=2 ** 63), OverflowError, None),
    (dict(as_of_micros="1"), TypeError, "as_of_micros"),
    (dict(graph_expand=[1, []]), TypeError, "graph_expand"),
    (dict(graph_expand=(1,)), ValueError, "graph_expand"),
    (dict(graph_expand=(-1, [])), OverflowError, None),
    (dict(graph_expand=(1, "causes")), TypeError, "graph_expand"),
    (dict(graph_expand=(1, ["Causes", "Nope"])), ValueError,
     "unknown edge kind 'nope' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)"),
    (dict(include_superseded=1), TypeError, "include_superseded"),
    (dict(payload_filter=object()), TypeError, None),
])
def test_recall_options_construction_errors(kw, exc, text):
    with pytest.raises(exc) as info:
        _core.RecallOptions(**kw)
    if text is not None:
        assert text in str(info.value)


def test_recall_options_build_by_keyword_only():
    opts = _core.RecallOptions(payload_filter={"a": [1]}, weights=(1, 0, 0.5, 0), as_of_micros=-5,
                               graph_expand=(2, ["CAUSES", "Similar_To", "causes"]), include_superseded=True)
    assert not [n for n in dir(opts) if not n.startswith("_")]
    with pytest.raises(TypeError):
        _core.RecallOptions(None)
    assert _core.RecallOptions.__doc__ == ("Advanced `recall` modifiers (all optional): `payload_filter`, fusion\n"
                                           "`weights`, `as_of_micros` recency anchor, and `graph_expand`.")


# --- rerankers inside recall


def test_python_reranker_replaces_scores(line):
    memory, ids = line
    reranker = Scores({"point 3": 2.0, "point 1": 1.0})
    memory.set_reranker(reranker, strategy="replace")
    hits = memory.recall("r", text="point", embedding=[0, 0, 0, 0])
    assert [(h.id, h.relevance) for h in hits] == [(ids[3], 2.0), (ids[1], 1.0), (ids[0], 0.0), (ids[2], 0.0)]
    query, passages, token_type = reranker.calls[0]
    assert query == "point" and sorted(passages) == [f"point {x}" for x in range(4)]
    assert token_type in (_core.CancelToken, type(None))
    # Without query text nothing is reranked.
    memory.recall("r", embedding=[0, 0, 0, 0])
    assert len(reranker.calls) == 1
    # Reciprocal-rank fusion: first in both rankings scores 2 / rrf_k.
    memory.set_reranker(Scores({"point 0": 5.0}), rrf_k=10.0)
    top = memory.recall("r", text="point", embedding=[0, 0, 0, 0], options=SEMANTIC)[0]
    assert (top.id, top.relevance) == (ids[0], pytest.approx(0.2))
    memory.clear_reranker()
    assert memory.recall("r", text="point", embedding=[0, 0, 0, 0], options=SEMANTIC)[0].relevance == 1.0


def test_mock_reranker_orders_by_shared_words(memory):
    memory.create_region("m", _core.MockEmbedder(8))
    ids = memory.remember_batch("m", [dict(kind="k", text=t) for t in ["red", "red fox", "blue fox red", "fox"]])
    memory.set_reranker(_core.MockReranker(), strategy="replace")
    hits = memory.recall("m", text="red fox")
    assert [(h.id, h.relevance) for h in hits] == [(ids[1], 2.0), (ids[2], 2.0), (ids[0], 1.0), (ids[3], 1.0)]


@pytest.mark.parametrize("fn, exc_text", [
    (lambda p: [1.0] * (len(p) - 1), "embedding backend error: rerank returned 3 scores for 4 passages"),
    (lambda p: [NAN] * len(p), "embedding backend error: rerank returned non-finite score NaN at index 0"),
    (lambda p: "abc", "embedding backend error: TypeError: Can't extract `str` to `Vec`"),
    # The engine reports an interrupted model call as a cancelled operation.
    (lambda p: (_ for _ in ()).throw(InterruptedError("stop")), "the operation was cancelled"),
    (lambda p: (_ for _ in ()).throw(RuntimeError("boom")), "embedding backend error: RuntimeError: boom"),
])
def test_python_reranker_failures_fail_the_recall(line, fn, exc_text):
    memory, _ = line
    memory.set_reranker(Scores(fn=fn), strategy="replace")
    with pytest.raises(_core.OperationalError) as info:
        memory.recall("r", text="point")
    assert str(info.value) == exc_text


# --- count and summarize


def test_count_live_atoms_of_a_kind(line):
    memory, _ = line
    memory.remember("r", dict(kind="fact", text="gone", embedding=[9, 0, 0, 0], expires_at=1))
    assert (memory.count("R", "fact"), memory.count("r", "note"), memory.count("r", "Fact")) == (2, 2, 0)
    with pytest.raises(_core.ProgrammingError):
        memory.count("missing", "fact")
    with pytest.raises(TypeError, match="kind"):
        memory.count("r", 1)


def test_count_and_update_in_an_encrypted_region(keyed_db):
    memory = keyed_db.memory()
    memory.create_encrypted_region("vault", _core.MockEmbedder(8))
    a, _ = memory.remember_batch("vault", [dict(kind="s", text="one", payload={"v": 1}), dict(kind="s", text="two")])
    assert memory.count("vault", "s") == 2
    assert memory.update_atom_payload("vault", a, {"v": 2}) is True
    assert memory.update_atom_payload("vault", a, {"v": 2}) is False
    assert memory.fetch_one("vault", a).payload == {"v": 2}
    # Recall ranks an encrypted region through its sealed index; texts come back decrypted.
    hits = memory.recall("vault", text="one", k=2)
    assert sorted(h.text for h in hits) == ["one", "two"]


def test_summarize_pages_kinds(memory):
    memory.create_region("s", _core.MockEmbedder(4))
    rows = [("b", 20, 0.5, 1.0), ("a", 10, 1.0, 0.5), ("c", 30, 0.0, 1.0), ("b", 40, 1.5, 0.0), ("a", 5, 9.0, 1.0)]
    memory.remember_batch("s", [dict(kind=k, text=k, created_at=t, importance=i, confidence=c) for k, t, i, c in rows])
    first = memory.summarize("S", 5, limit=2)
    assert list(first) == ["total", "kinds", "next_after_kind"]
    assert first == {"total": 4, "next_after_kind": "b", "kinds": [
        {"kind": "a", "count": 1, "earliest": 10, "latest": 10, "avg_importance": 1.0, "avg_confidence": 0.5},
        {"kind": "b", "count": 2, "earliest": 20, "latest": 40, "avg_importance": 1.0, "avg_confidence": 0.5}]}
    assert list(first["kinds"][0]) == ["kind", "count", "earliest", "latest", "avg_importance", "avg_confidence"]
    second = memory.summarize("s", 5, after_kind="b", limit=2)
    assert (second["total"], [k["kind"] for k in second["kinds"]], second["next_after_kind"]) == (4, ["c"], None)
    assert memory.summarize("s", 0, limit=4096)["total"] == 5


@pytest.mark.parametrize("limit", [0, 4097])
def test_summarize_limit_is_checked_first(memory, limit):
    with pytest.raises(_core.DataError) as info:
        memory.summarize("missing", 0, limit=limit)
    assert str(info.value) == f"summary limit must be in 1..=4096, got {limit}"


# --- payload updates and evolve


def test_update_atom_payload(line):
    memory, ids = line
    assert memory.update_atom_payload("r", ids[0], {"n": [1, 2]}) is True
    assert memory.update_atom_payload("r", ids[0], {"n": [1, 2]}) is False
    assert memory.fetch_one("r", ids[0]).payload == {"n": [1, 2]}
    assert memory.update_atom_payload("r", ids[0], None) is True
    assert memory.fetch_one("r", ids[0]).payload is None
    frozen = memory.remember("r", dict(kind="fact", text="f", embedding=[0, 1, 0, 0], immutable=True))
    for atom_id in (frozen, 999):
        with pytest.raises(_core.DataError) as info:
            memory.update_atom_payload("r", atom_id, {})
        assert str(info.value) == f"atom {atom_id} is not live and mutable in region 'r'"
    with pytest.raises(TypeError, match="atom_id"):
        memory.update_atom_payload("r", "1", {})


def test_evolve_links_nearest_neighbours(line):
    memory, ids = line
    out = memory.evolve("r", ids[0], 2, 1.5)
    assert list(out) == ["links_added", "importance"]
    assert out["links_added"] == 1 and out["importance"] == pytest.approx(1.0, abs=1e-3)
    edges = memory.fetch_edges("r", kind="similar_to")
    assert [(e["src"], e["dst"], e["weight"]) for e in edges] == [(ids[0], ids[1], 0.5)]
    # A manual similar_to edge is left alone and not counted.
    memory.link("r", ids[0], ids[2], "similar_to", 0.25)
    assert memory.evolve("r", ids[0], 3, 5.0)["links_added"] == 2
    assert sorted((e["dst"], e["weight"]) for e in memory.fetch_edges("r", src=ids[0])) == \
        [(ids[1], 0.5), (ids[2], 0.25), (ids[3], 0.25)]
    assert memory.evolve("r", ids[0], 0, 5.0)["links_added"] == 0
    assert [e["dst"] for e in memory.fetch_edges("r", src=ids[0])] == [ids[2]]


@pytest.mark.parametrize("args, exc, text", [
    (("r", 1, 2, -0.5), _core.DataError, "similarity distance ceiling must be finite and non-negative"),
    (("r", 1, 2, math.inf), _core.DataError, "similarity distance ceiling must be finite and non-negative"),
    (("r", 999, 2, 1.0), _core.DataError, "atom 999 is not live in region 'r'"),
    (("r", 1, -1, 1.0), OverflowError, None),
    (("r", 1, 2, None), TypeError, "max_distance"),
    (("missing", 1, 2, 1.0), _core.ProgrammingError, "region 'missing' not found (call create_region first)"),
])
def test_evolve_errors(line, args, exc, text):
    memory, _ = line
    with pytest.raises(exc) as info:
        memory.evolve(*args)
    if text is not None:
        assert text in str(info.value)


# --- text forms of the result classes


def _recalled(memory, score):
    """A recalled hit whose relevance is exactly `score` (a replacing reranker)."""
    memory.set_reranker(Scores(fn=lambda p: [score] * len(p)), strategy="replace")
    hit = memory.recall("r", text="point", embedding=[0, 0, 0, 0], k=1)[0]
    memory.clear_reranker()
    return hit


@pytest.mark.parametrize("make, expected", [
    (lambda m, ids: m.region("r"),
     'RegionIdentity(name="r", dim=4, metric="l2", encrypted=false, model_id="mock-fnv1a-bow-v1")'),
    (lambda m, ids: (m.create_region('q"\\\n', _core.MockEmbedder(3, "ip")), m.region('q"\\\n'))[1],
     'RegionIdentity(name="q\\"\\\\\\n", dim=3, metric="inner", encrypted=false, model_id="mock-fnv1a-bow-v1")'),
    (lambda m, ids: m.region("r").metric, "l2"),
    (lambda m, ids: m.remember_if_absent_keyed("r", dict(kind="k", text="t", embedding=[1, 1, 0, 0]), "key"),
     "RememberOutcome(id=5, inserted=true)"),
    (lambda m, ids: [m.remember_if_absent_keyed("r", dict(kind="k", text="t", embedding=[1, 1, 0, 0]), "key")
                     for _ in range(2)][1],
     "RememberOutcome(id=5, inserted=false)"),
    (lambda m, ids: m.fetch_one("r", ids[0]), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=None)'),
    (lambda m, ids: m.fetch_one("r", m.remember("r", dict(kind='a"b', text="t", importance=0.25,
                                                            embedding=[1, 0, 0, 0]))),
     'AtomHit(id=5, kind="a\\"b", importance=0.2500, relevance=None)'),
    (lambda m, ids: _recalled(m, 0.25), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=0.25)'),
    (lambda m, ids: _recalled(m, 1), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=1.0)'),
    (lambda m, ids: _recalled(m, 0.1), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=0.1)'),
    (lambda m, ids: _recalled(m, 1e-5), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=1e-5)'),
    (lambda m, ids: _recalled(m, -3e16), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=-3e16)'),
    (lambda m, ids: _recalled(m, 1e15), 'AtomHit(id=1, kind="fact", importance=0.0000, '
                                        'relevance=1000000000000000.0)'),
    (lambda m, ids: _recalled(m, 0), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=0.0)'),
    (lambda m, ids: _recalled(m, 1.5e-4), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=0.00015)'),
    (lambda m, ids: _recalled(m, 1e16), 'AtomHit(id=1, kind="fact", importance=0.0000, relevance=1e16)'),
    (lambda m, ids: m.fetch_one("r", ids[0]).payload, None),
    (lambda m, ids: m.fetch_one("r", m.remember("r", dict(kind="k", text="t", payload={"b": [1, None]},
                                                            embedding=[1, 0, 0, 0]))).payload, {"b": [1, None]}),
    (lambda m, ids: [list(d) for d in m.summarize("r", 0)["kinds"]][:1],
     [["kind", "count", "earliest", "latest", "avg_importance", "avg_confidence"]]),
])
def test_result_text_forms_and_accessors(line, make, expected):
    memory, ids = line
    value = make(memory, ids)
    assert (value if isinstance(value, (str, dict, list, type(None))) else repr(value)) == expected


@pytest.mark.parametrize("repeat", [1, 3])
def test_zero_vector_atoms_are_recalled_alike_in_both_kinds_of_region(keyed_db, repeat):
    # A blank text embeds to the zero vector; an atom with a zero vector has
    # no cosine distance, yet it is a candidate like any other, in a
    # plaintext region as in an encrypted one (repeated recalls may come from
    # the plaintext region's in-memory store).
    memory = keyed_db.memory()
    memory.create_region("plain", _core.MockEmbedder(8))
    memory.create_encrypted_region("sealed", _core.MockEmbedder(8))
    atoms = [dict(kind="note", text="alpha beta", embedding=[0.0] * 8),
             dict(kind="note", text="   "),
             dict(kind="note", text="gamma delta", embedding=[1.0, 2, 0, 0, 0, 0, 0, 1]),
             dict(kind="note", text="alpha gamma", embedding=[0.5, 0, 3, 0, 0, 0, 0, 0])]
    found = {}
    for region in ("plain", "sealed"):
        ids = memory.remember_batch(region, atoms)
        for _ in range(repeat):
            hits = memory.recall(region, text="alpha beta", embedding=[1.0, 1, 1, 1, 0, 0, 0, 0], k=4,
                                 options=_core.RecallOptions(weights=(0.2, 1, 0, 0), as_of_micros=0))
        by_id = {h.id: h for h in hits}
        assert set(by_id) == set(ids)
        assert by_id[ids[0]].distance is None and by_id[ids[1]].distance is None
        assert hits[0].id == ids[0]  # the exact keyword match ranks first
        found[region] = [(ids.index(h.id), h.relevance, h.distance) for h in hits]
    assert found["plain"] == found["sealed"]
