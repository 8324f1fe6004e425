"""MMR recall, its preflight, and profile (recall with the edges between the
recalled atoms)."""
import pytest

from rerevuziz import _core

NAN = float("nan")
U64_MAX = 2 ** 64 - 1
LAMBDA = "MMR lambda must be finite and between 0 and 1"
COSINE_ONLY = "MMR recall currently requires a cosine region"
NO_EXPANSION = "MMR recall does not support graph expansion"
# Ranked by cosine to the query [1, 0, 0, 0]: a, b, c, d; b nearly repeats a.
VECTORS = {"a": [1, 0, 0, 0], "b": [0.9, 0.1, 0, 0], "c": [0.7, 0, 0.7, 0], "d": [0, 0, 0, 1]}
QUERY = [1.0, 0, 0, 0]


def limit(label, value):
    return f"{label} exceeds the work limit of {value}"


def fill(memory, region):
    ids = memory.remember_batch(region, [dict(kind="k", text=t, embedding=v) for t, v in VECTORS.items()])
    return dict(zip(VECTORS, ids))


@pytest.fixture
def memory(mem_db):
    m = mem_db.memory()
    m.create_region("r", _core.MockEmbedder(4))
    return m


@pytest.fixture
def abcd(memory):
    return memory, fill(memory, "r")


# --- recall_mmr


def test_lambda_trades_relevance_for_diversity(abcd):
    memory, ids = abcd
    names = {v: k for k, v in ids.items()}

    def picks(lam, k=3, fetch_k=4):
        return "".join(names[h.id] for h in memory.recall_mmr("r", embedding=QUERY, k=k, fetch_k=fetch_k,
                                                                lambda_mult=lam))

    assert picks(1.0) == "abc"          # pure relevance: descending cosine
    assert picks(0.0) == "adc"          # the best first, then the least like the picks
    assert picks(1.0, k=9) == "abcd"   # k beyond fetch_k gives fetch_k hits
    assert picks(1.0, k=9, fetch_k=2) == "ab"
    hit = memory.recall_mmr("R", embedding=QUERY, k=1, fetch_k=4)[0]
    assert hit.id == ids["a"] and hit.relevance is not None and hit.distance is not None


def test_encrypted_region_selects_the_same_atoms(keyed_db):
    memory = keyed_db.memory()
    memory.create_region("plain", _core.MockEmbedder(4))
    memory.create_encrypted_region("vault", _core.MockEmbedder(4))
    plain, vault = fill(memory, "plain"), fill(memory, "vault")
    for lam in (0.0, 0.5, 1.0):
        got = [h.text for h in memory.recall_mmr("vault", embedding=QUERY, k=3, fetch_k=4, lambda_mult=lam)]
        assert got == [h.text for h in memory.recall_mmr("plain", embedding=QUERY, k=3, fetch_k=4, lambda_mult=lam)]
    assert len(plain) == len(vault) == 4


@pytest.mark.parametrize("kw", [dict(k=0), dict(fetch_k=0)])
def test_nothing_to_select_needs_no_region(memory, kw):
    assert memory.recall_mmr("no such region", text="x", **kw) == []
    assert memory.preflight_mmr("no such region", **kw) is None


@pytest.mark.parametrize("kw, text", [
    (dict(lambda_mult=-0.1), LAMBDA),
    (dict(lambda_mult=1.5), LAMBDA),
    (dict(lambda_mult=NAN), LAMBDA),
    (dict(fetch_k=4097), limit("MMR candidate count", 4096)),
])
def test_argument_limits_of_both_methods(memory, kw, text):
    # Checked before the region is looked up.
    for call in (lambda: memory.recall_mmr("no such region", text="x", **kw),
                 lambda: memory.preflight_mmr("no such region", **kw)):
        with pytest.raises(_core.DataError) as info:
            call()
        assert str(info.value) == text


@pytest.mark.parametrize("dim, kw, text", [
    (4, dict(fetch_k=4096), None),
    (1024, dict(fetch_k=4096), None),
    (1025, dict(fetch_k=4096), limit("MMR candidate-vector bytes", 16777216)),
    (4096, dict(fetch_k=1024, k=16), None),
    (4096, dict(fetch_k=1024, k=17), limit("MMR similarity components", 67108864)),
])
def test_region_work_limits(memory, dim, kw, text):
    memory.create_region("wide", _core.MockEmbedder(dim))
    if text is None:
        assert memory.preflight_mmr("wide", **kw) is None
        return
    with pytest.raises(_core.DataError) as info:
        memory.preflight_mmr("wide", **kw)
    assert str(info.value) == text
    with pytest.raises(_core.DataError) as info:
        memory.recall_mmr("wide", text="x", **kw)
    assert str(info.value) == text


def test_region_refusals(memory):
    memory.create_region("flat", _core.MockEmbedder(4, "l2"))
    for call in (lambda: memory.preflight_mmr("flat"), lambda: memory.recall_mmr("flat", text="x")):
        with pytest.raises(_core.DataError) as info:
            call()
        assert str(info.value) == COSINE_ONLY
    with pytest.raises(_core.DataError) as info:
        memory.recall_mmr("r", text="x", options=_core.RecallOptions(graph_expand=(1, ["causes"])))
    assert str(info.value) == NO_EXPANSION
    for call in (lambda: memory.preflight_mmr("nope"), lambda: memory.recall_mmr("nope", text="x")):
        with pytest.raises(_core.ProgrammingError, match="region 'nope' not found"):
            call()


@pytest.mark.parametrize("call, exc", [
    (lambda m: m.recall_mmr("r"), ValueError),
    (lambda m: m.recall_mmr("r", text="x", k=-1), OverflowError),
    (lambda m: m.recall_mmr("r", text="x", lambda_mult="half"), TypeError),
    (lambda m: m.recall_mmr("r", "x"), TypeError),
    (lambda m: m.preflight_mmr(1), TypeError),
    (lambda m: m.profile("r"), ValueError),
    (lambda m: m.profile("r", text="x", edge_limit=-1), OverflowError),
])
def test_argument_conversion(memory, call, exc):
    with pytest.raises(exc):
        call(memory)


def test_cancelled_token_stops_all_three(mem_db, abcd):
    memory, _ = abcd
    token = _core.CancelToken()
    token.cancel()
    mem_db.set_cancel(token)
    try:
        for call in (lambda: memory.recall_mmr("r", embedding=QUERY), lambda: memory.preflight_mmr("r"),
                     lambda: memory.profile("r", embedding=QUERY)):
            with pytest.raises(_core.OperationalError, match="^the operation was cancelled$"):
                call()
    finally:
        mem_db.set_cancel(None)


# --- profile


def test_profile_returns_the_induced_edges(abcd):
    memory, ids = abcd
    memory.create_region("other", _core.MockEmbedder(4))
    outside = memory.remember("other", dict(kind="k", text="far", embedding=[0, 1, 0, 0]))
    memory.link("r", ids["a"], ids["b"], "causes", 0.5)
    memory.link("r", ids["b"], ids["c"], "refines")
    memory.link("r", ids["a"], ids["d"], "precedes")
    top3 = memory.profile("r", embedding=QUERY, k=3, options=_core.RecallOptions(weights=(1, 0, 0, 0)))
    assert list(top3) == ["atoms", "edges", "edges_truncated"]
    assert [h.id for h in top3["atoms"]] == [ids["a"], ids["b"], ids["c"]]
    # a -> d leaves the recalled atoms: not part of the subgraph.
    assert top3["edges"] == [
        dict(src=ids["a"], dst=ids["b"], kind="causes", weight=0.5, evidence=None),
        dict(src=ids["b"], dst=ids["c"], kind="refines", weight=1.0, evidence=None)]
    assert top3["edges_truncated"] is False
    cut = memory.profile("r", embedding=QUERY, edge_limit=1)
    assert (len(cut["edges"]), cut["edges_truncated"]) == (1, True)
    none = memory.profile("r", embedding=QUERY, edge_limit=0)
    assert (none["edges"], none["edges_truncated"], len(none["atoms"])) == ([], True, 4)
    # Without a qualifying edge a zero limit cuts nothing.
    alone = memory.profile("other", embedding=QUERY, edge_limit=0)
    assert ([h.id for h in alone["atoms"]], alone["edges"], alone["edges_truncated"]) == ([outside], [], False)
    with pytest.raises(_core.DataError, match="^profile edge limit out of range$"):
        memory.profile("r", embedding=QUERY, edge_limit=U64_MAX)
