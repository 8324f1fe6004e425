"""Fetching atoms from Python and the AtomHit class."""
import pytest

from rerevuziz import _core


@pytest.fixture
def memory(mem_db):
    m = mem_db.memory()
    m.create_region("r", _core.MockEmbedder(8))
    return m


def test_fetch_family(memory):
    ids = memory.remember_batch("r", [dict(kind="fact", text=f"t{i}", payload={"n": i}) for i in range(5)])
    memory.remember("r", dict(kind="note", text="other", importance=0.25))
    assert [h.id for h in memory.fetch("R", "fact", newest=True, limit=2)] == ids[3:]
    assert [h.id for h in memory.fetch("r", "fact", newest=True, limit=2, after_id=ids[3])] == ids[4:]
    assert [h.id for h in memory.fetch("r", "fact", limit=2, after_id=ids[1])] == ids[2:4]
    assert [h.text for h in memory.fetch("r", "fact", payload_filter={"n": 1})] == ["t1"]
    assert memory.fetch("r", "fact", limit=0) == []
    hit = memory.fetch_one("r", ids[0])
    assert (hit.kind, hit.text, hit.payload, hit.relevance, hit.distance, hit.graph_depth, hit.expires_at,
            hit.immutable) == ("fact", "t0", {"n": 0}, None, None, None, None, False)
    assert memory.fetch_one("r", 999) is None
    assert [h and h.id for h in memory.fetch_by_ids("r", [999, ids[1]])] == [None, ids[1]]
    assert memory.fetch_by_ids("missing", []) == []
    assert memory.fetch_last("r", "fact").id == ids[4]
    assert memory.fetch_last("r", "none") is None
    note = memory.fetch_last("r", "note")
    assert repr(note) == f'AtomHit(id={note.id}, kind="note", importance=0.2500, relevance=None)'


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.fetch("missing", "k", limit=0), _core.ProgrammingError, None),
    (lambda m: m.fetch_by_ids("r", [3, 3]), _core.DataError, "atom ids must be unique; duplicate id 3"),
    (lambda m: m.fetch("r", "k", limit=-1), OverflowError, None),
    (lambda m: m.fetch_by_ids("r", "12"), TypeError, None),
    (lambda m: m.fetch_one("r", "1"), TypeError, None),
])
def test_fetch_errors(memory, call, exc, text):
    with pytest.raises(exc) as info:
        call(memory)
    if text is not None:
        assert str(info.value) == text


def test_atom_hit_has_no_constructor():
    with pytest.raises(TypeError):
        _core.AtomHit()
