"""Remembering atoms from Python, edges, and the embedder protocol at work."""
import threading
import time

import numpy as np
import pytest

from rerevuziz import _core


@pytest.fixture
def memory(mem_db):
    m = mem_db.memory()
    m.create_region("r", _core.MockEmbedder(8))
    return m


class Emb:
    """A Python embedder whose behaviour a test swaps in."""

    dim, metric, model_id = 4, "cosine", "py-test-v1"

    def __init__(self, fn=None):
        self.fn = fn or (lambda texts, token: [[1.0, 0.0, 0.0, 0.0] for _ in texts])
        self.calls = 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        return self.fn(texts, cancel_token)


def atom(text="t", kind="fact", **kw):
    return dict(kind=kind, text=text, **kw)


# --- remember and atom dicts


def test_remember_and_batch_return_ids_in_order(memory):
    first = memory.remember("R", atom("sky is blue", payload={"a": [1, 2]}, importance=0.5, immutable=True))
    ids = memory.remember_batch("r", [atom("b"), atom("c", embedding=np.ones(8, dtype=np.float32)),
                                      atom("d", embedding=(1, 2, 3, 4, 5, 6, 7, 8))])
    assert ids == [first + 1, first + 2, first + 3]
    assert memory.remember_batch("no such region", []) == []


@pytest.mark.parametrize("bad, exc, text", [
    ({"text": "t"}, ValueError, "atom dict missing 'kind'"),
    ({}, ValueError, "atom dict missing 'kind'"),
    ({"kind": "k"}, ValueError, "atom dict missing 'text'"),
    ({"kind": None, "text": "t"}, TypeError, None),
    ({"kind": "k", "text": 3}, TypeError, None),
    (atom(importance="high"), TypeError, None),
    (atom(created_at=1.5), TypeError, None),
    (atom(immutable=1), TypeError, None),
    (atom(embedding="0.1 0.2"), TypeError, None),
    (atom(payload={1, 2}), TypeError, None),
    (atom(confidence=1.5), _core.DataError, "atom confidence must be between 0 and 1"),
    (atom(importance=float("nan")), _core.DataError, "atom importance must be finite"),
    (atom(embedding=[1.0] * 7), _core.DataError,
     "region 'r' exists with dim 8, embedder has dim 7 (7 is the length of the embedding given by the caller, not "
     "the embedder's dimension: the region takes vectors of 8)"),
    (atom(embedding=[1.0] * 7 + [float("inf")]), _core.DataError,
     "passage embedding for region 'r' has a non-finite component at index 7"),
])
def test_atom_dict_errors(memory, bad, exc, text):
    with pytest.raises(exc) as info:
        memory.remember("r", bad)
    if text is not None:
        assert str(info.value) == text


def test_texts_that_key_a_record_are_refused_when_too_long(memory):
    # A kind keys the kind index and the idempotency records, a region's name the region table.
    with pytest.raises(_core.DataError, match=r"^kind must be at most 1024 bytes, not 3000$"):
        memory.remember("r", atom(kind="K" * 3000))
    with pytest.raises(_core.DataError, match=r"^kind must be at most 1024 bytes, not 2049$"):
        memory.remember_batch("r", [atom(), atom(kind="K" * 2049)])
    assert memory.remember("r", atom(kind="K" * 1024)) >= 1
    with pytest.raises(_core.DataError, match=r"^region name must be at most 1024 bytes, not 3000$"):
        memory.create_region("R" * 3000, _core.MockEmbedder(8))
    assert memory.create_region("R" * 1024, _core.MockEmbedder(8)) >= 1


def test_atom_dict_none_values_count_as_absent(memory):
    assert memory.remember("r", atom(payload=None, importance=None, confidence=None, created_at=None,
                                     expires_at=None, immutable=None, embedding=None, score=0.9)) >= 1
    assert memory.remember("r", atom(importance=7.0, expires_at=2**62)) >= 1


def test_argument_types(memory):
    with pytest.raises(TypeError, match="atom"):
        memory.remember("r", [("kind", "k")])
    with pytest.raises(TypeError, match="atoms"):
        memory.remember_batch("r", "not atoms")
    with pytest.raises(TypeError, match="atoms"):
        memory.remember_batch("r", [atom(), 3])
    with pytest.raises(TypeError, match="region"):
        memory.remember(None, atom())


def test_batch_is_all_or_nothing(memory):
    before = memory.remember("r", atom("probe"))
    with pytest.raises(_core.DataError):
        memory.remember_batch("r", [atom("x"), atom("y", confidence=2.0), atom("z")])
    # In a batch too, a vector of the wrong length is blamed on whoever gave it.
    with pytest.raises(_core.DataError, match=r"dim 3 \(3 is the length of the embedding given by the caller"):
        memory.remember_batch("r", [atom("x"), atom("y", embedding=[1.0] * 3)])
    # No id of the failed batch was handed out.
    assert memory.remember("r", atom("after")) == before + 1


def test_region_errors_reach_python_classes(memory):
    with pytest.raises(_core.ProgrammingError, match=r"^region 'nope' not found \(call create_region first\)$"):
        memory.remember("nope", atom())


# --- the embedder protocol through the engine


@pytest.mark.parametrize("fn, text", [
    (lambda texts, token: [[0.0] * 4], "embedding backend error: embed_with_cancel returned 1 vectors for 2 texts"),
    (lambda texts, token: [[0.0] * 3 for _ in texts],
     "embedding backend error: embed_with_cancel returned dim 3 != declared dim 4"),
    (lambda texts, token: "vectors", "embedding backend error: TypeError: Can't extract `str` to `Vec`"),
    (lambda texts, token: [1.0, 2.0], "embedding backend error: TypeError: "),
    (lambda texts, token: [["a"] * 4 for _ in texts], "embedding backend error: TypeError: "),
    (lambda texts, token: 1 / 0, "embedding backend error: ZeroDivisionError: division by zero"),
])
def test_embedder_protocol_errors(mem_db, fn, text):
    memory = mem_db.memory()
    memory.create_region("p", Emb(fn))
    with pytest.raises(_core.OperationalError) as info:
        memory.remember_batch("p", [atom("a"), atom("b")])
    assert str(info.value).startswith(text)


def test_embedder_interrupted_error_is_operational(mem_db):
    def interrupted(texts, token):
        raise InterruptedError("stop")

    memory = mem_db.memory()
    memory.create_region("p", Emb(interrupted))
    with pytest.raises(_core.OperationalError):
        memory.remember("p", atom())


def test_embedder_results_as_numpy_and_supplied_vectors_skip_it(mem_db):
    emb = Emb(lambda texts, token: np.ones((len(texts), 4), dtype=np.float32))
    memory = mem_db.memory()
    memory.create_region("p", emb)
    memory.remember_batch("p", [atom("a"), atom("b")])
    assert emb.calls == 1
    memory.remember("p", atom("c", embedding=[1, 0, 0, 0]))
    assert emb.calls == 1


def test_embedder_can_call_back_into_memory(mem_db):
    memory = mem_db.memory()
    seen = []

    def reentrant(texts, token):
        # Runs with no engine lock held: another memory operation completes.
        seen.append([r.name for r in memory.regions()])
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]

    memory.create_region("p", Emb(reentrant))
    memory.remember("p", atom())
    assert seen == [["p"]]


def test_cancelling_from_another_thread_stops_a_slow_embedder(mem_db):
    token = _core.CancelToken()
    mem_db.set_cancel(token)
    started = threading.Event()
    seen_tripped = []

    def slow(texts, cancel_token):
        started.set()
        deadline = time.monotonic() + 10
        while not cancel_token.is_cancelled and time.monotonic() < deadline:
            time.sleep(0.01)
        seen_tripped.append(cancel_token.is_cancelled)
        raise InterruptedError("cancelled")

    memory = mem_db.memory()
    memory.create_region("p", Emb(slow))
    errors = []
    worker = threading.Thread(target=lambda: errors.append(pytest.raises(_core.OperationalError, memory.remember,
                                                                         "p", atom())))
    worker.start()
    assert started.wait(10)
    token.cancel()
    worker.join(10)
    assert seen_tripped == [True] and len(errors) == 1
    mem_db.set_cancel(None)


# --- edges


def test_link_unlink_and_fetch_edges(memory):
    a, b, c = memory.remember_batch("r", [atom("a"), atom("b"), atom("c")])
    assert memory.link("r", a, b, "Supersedes", 0.5) is None
    memory.link("r", a, b, "supersedes", weight=2.0)
    memory.link("r", b, c, "causes")
    memory.link("r", a, c, "refines")
    edges = memory.fetch_edges("r")
    assert edges == [
        {"src": a, "dst": b, "kind": "supersedes", "weight": 2.0, "evidence": None},
        {"src": a, "dst": c, "kind": "refines", "weight": 1.0, "evidence": None},
        {"src": b, "dst": c, "kind": "causes", "weight": 1.0, "evidence": None},
    ]
    assert [list(e) for e in edges][0] == ["src", "dst", "kind", "weight", "evidence"]
    assert memory.fetch_edges("r", src=a, kind="REFINES") == [edges[1]]
    assert memory.fetch_edges("r", dst=c, limit=1) == [edges[1]]
    assert memory.fetch_edges("r", limit=0) == []
    assert memory.unlink("r", a, b, "supersedes") is True
    assert memory.unlink("r", a, b, "supersedes") is False


def test_cycles_and_self_links(memory):
    a, b, c = memory.remember_batch("r", [atom("a"), atom("b"), atom("c")])
    with pytest.raises(_core.IntegrityError, match=f"^link {a}->{a} would create a cycle$"):
        memory.link("r", a, a, "causes")
    memory.link("r", a, b, "depends_on")
    memory.link("r", b, c, "depends_on")
    with pytest.raises(_core.IntegrityError, match=f"^link {c}->{a} would create a cycle$"):
        memory.link("r", c, a, "depends_on")
    memory.link("r", c, a, "causes")


@pytest.mark.parametrize("call, exc, text", [
    (lambda m, a: m.link("r", a, a + 1, "follows"), ValueError,
     "unknown edge kind 'follows' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|similar_to)"),
    (lambda m, a: m.link("r", a, a + 1, "causes", float("inf")), _core.DataError, "edge weight must be finite"),
    (lambda m, a: m.link("r", a, a + 1, "causes", None), TypeError, None),
    (lambda m, a: m.link("r", a, 999, "causes"), _core.DataError, "atom 999 is not live in region 'r'"),
    (lambda m, a: m.unlink("r", a, 999, "causes"), _core.DataError, "atom 999 is not live in region 'r'"),
    (lambda m, a: m.fetch_edges("r", limit=-1), OverflowError, None),
    (lambda m, a: m.fetch_edges("r", limit=2**63), _core.DataError, "edge fetch limit out of range"),
    (lambda m, a: m.link("r", "1", a, "causes"), TypeError, None),
])
def test_edge_errors(memory, call, exc, text):
    a, _ = memory.remember_batch("r", [atom("a"), atom("b")])
    with pytest.raises(exc) as info:
        call(memory, a)
    if text is not None:
        assert str(info.value) == text


@pytest.mark.parametrize("op", ["link", "unlink"])
@pytest.mark.parametrize("ends, named", [
    (("a", 999), 999),   # the destination is dead
    ((999, "a"), 999),   # the source is dead
    ((999, 5), 999),     # both dead: the first given, not the smallest
    ((5, 999), 5),
    ((999, 999), 999),
])
def test_dead_edge_end_named_in_given_order(memory, op, ends, named):
    a = memory.remember("r", atom("a"))
    assert a not in (5, 999)
    src, dst = (a if e == "a" else e for e in ends)
    call = memory.link if op == "link" else memory.unlink
    with pytest.raises(_core.DataError) as info:
        call("r", src, dst, "causes")
    assert str(info.value) == f"atom {named} is not live in region 'r'"


def test_expired_endpoints_hide_edges(memory):
    # The edge must be linked and seen before its end expires: on a busy
    # machine those steps may outlast a short lifetime, so it grows until
    # they fit in it (an earlier try's edge is hidden by then).
    for lifetime in (0.3, 3, 30):
        expires = time.time() + lifetime
        a = memory.remember("r", atom("a"))
        b = memory.remember("r", atom("b", expires_at=int(expires * 1e6)))
        try:
            memory.link("r", a, b, "causes")
            edges = memory.fetch_edges("r")
        except _core.DataError:  # b expired before the link
            edges = None
        if time.time() < expires:
            break
    assert len(edges) == 1
    time.sleep(max(0.0, expires - time.time()) + 0.05)
    assert memory.fetch_edges("r") == []
    with pytest.raises(_core.DataError, match=f"atom {b} is not live in region 'r'"):
        memory.unlink("r", a, b, "causes")


# --- keyed remembering


def test_if_absent_keyed_replays_and_conflicts(mem_db):
    emb = Emb()
    memory = mem_db.memory()
    memory.create_region("p", emb)
    first = memory.remember_if_absent_keyed("p", atom("a"), "k1")
    again = memory.remember_if_absent_keyed("p", atom("a", payload=None), "k1")
    assert (first.inserted, again.inserted, again.id) == (True, False, first.id)
    assert emb.calls == 1
    assert repr(again) == f"RememberOutcome(id={first.id}, inserted=false)"
    with pytest.raises(_core.DataError,
                       match=f"^idempotency key is already bound to atom {first.id} with a different request$"):
        memory.remember_if_absent_keyed("p", atom("changed"), "k1")
    other_kind = memory.remember_if_absent_keyed("p", atom("a", kind="note"), "k1")
    assert other_kind.inserted and other_kind.id != first.id


def test_keyed_batches(memory):
    outcomes = memory.remember_if_absent_keyed_batch("r", [(atom("a"), "x"), (atom("b"), "y")])
    assert [o.inserted for o in outcomes] == [True, True]
    replay = memory.remember_if_absent_keyed_batch("r", [(atom("a"), "x"), (atom("c"), "z")])
    assert (replay[0].id, replay[0].inserted, replay[1].inserted) == (outcomes[0].id, False, True)
    with pytest.raises(_core.DataError, match='^idempotency key "d" appears twice in one batch$'):
        memory.remember_if_absent_keyed_batch("r", [(atom("a"), "d"), (atom("b"), "d")])
    with pytest.raises(_core.DataError, match="^empty idempotency key$"):
        memory.remember_if_absent_keyed_batch("r", [(atom("a"), "")])
    ids = memory.remember_replacing_keyed_batch("r", [(atom("p"), "q1"), (atom("q"), "q2")])
    assert memory.remember_replacing_keyed_batch("r", [(atom("p"), "q1")]) == ids[:1]


@pytest.mark.parametrize("entries", [[[atom(), "k"]], [(atom(), "k", 1)], [(atom(), 3)], [("atom", "k")], "x"])
def test_keyed_entry_types(memory, entries):
    with pytest.raises(TypeError, match="entries"):
        memory.remember_if_absent_keyed_batch("r", entries)


def test_keyed_batch_reads_every_dict_before_storing(memory):
    with pytest.raises(ValueError, match="atom dict missing 'text'"):
        memory.remember_replacing_keyed_batch("r", [(atom("a"), "k1"), ({"kind": "k"}, "k2")])
    assert memory.remember_if_absent_keyed("r", atom("a"), "k1").inserted


def test_replacing_keyed_supersedes(memory):
    a = memory.remember_replacing_keyed("r", atom("v1"), "doc")
    assert memory.remember_replacing_keyed("r", atom("v1"), "doc") == a
    b = memory.remember_replacing_keyed("r", atom("v2"), "doc")
    assert b != a
    with pytest.raises(_core.DataError, match=f"atom {a} is not live in region 'r'"):
        memory.link("r", a, b, "causes")
