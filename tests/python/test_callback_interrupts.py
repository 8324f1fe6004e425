"""KeyboardInterrupt and SystemExit raised inside a Python embedder, reranker
or model reach the program as themselves once the call has cleaned up; any
Exception still becomes the module's error."""
import pytest

from rerevuziz import _core

DIM = 8


class Embedder:
    """MockEmbedder vectors until told to raise."""
    dim, metric, model_id = DIM, "cosine", "raising"

    def __init__(self):
        self.inner, self.raising, self.calls = _core.MockEmbedder(DIM), None, 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.raising:
            raise self.raising
        return self.inner.embed(texts)


class Reranker:
    model_id = "raising-reranker"

    def __init__(self, raising):
        self.raising = raising

    def rerank_with_cancel(self, query, passages, cancel_token):
        raise self.raising


class Model:
    model_id = "raising-model"

    def __init__(self, raising):
        self.raising, self.calls = raising, 0

    def complete(self, request):
        self.calls += 1
        raise self.raising


def atom(text):
    return dict(kind="note", text=text, payload={})


@pytest.fixture
def region(mem_db):
    """A memory and the embedder of its region "r", which holds two atoms."""
    m, embedder = mem_db.memory(), Embedder()
    m.create_region("r", embedder)
    m.remember_batch("r", [atom("kept one"), atom("kept two")])
    return m, embedder


RAISED = [KeyboardInterrupt("stop"), SystemExit(3)]


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: type(e).__name__)
def test_embedder_interrupts_propagate_after_the_write_rolled_back(region, raised):
    memory, embedder = region
    embedder.raising = raised
    with pytest.raises(type(raised)) as exc:
        memory.remember_batch("r", [atom("lost one"), atom("lost two")])
    assert exc.value is raised
    with pytest.raises(type(raised)):
        memory.recall("r", text="kept", k=5)
    # Nothing was half written, and the next calls run normally.
    embedder.raising = None
    assert sorted(h.text for h in memory.recall("r", text="kept", k=5)) == ["kept one", "kept two"]
    embedder.raising = RuntimeError("plain failure")
    with pytest.raises(_core.OperationalError, match="^embedding backend error: RuntimeError: plain failure$"):
        memory.remember("r", atom("x"))


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: type(e).__name__)
def test_reranker_interrupts_propagate(region, raised):
    memory, _ = region
    memory.set_reranker(Reranker(raised))
    with pytest.raises(type(raised)):
        memory.recall("r", text="kept", k=5)
    memory.clear_reranker()
    assert len(memory.recall("r", text="kept", k=5)) == 2


@pytest.mark.parametrize("raised", RAISED, ids=lambda e: type(e).__name__)
def test_model_interrupts_end_the_run_as_themselves(keyed_db, raised):
    m = keyed_db.memory()
    m.create_encrypted_region("agent", _core.MockEmbedder(DIM))
    model = Model(raised)
    with pytest.raises(type(raised)) as exc:
        _core.Agent(m, "agent", model).run("p")
    assert exc.value is raised and model.calls == 1
    with pytest.raises(_core.LlmError, match="^llm backend error: RuntimeError: down$"):
        _core.Agent(m, "agent", Model(RuntimeError("down"))).run("p")
