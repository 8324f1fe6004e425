"""AgentConfig, AgentBudget, DiscoveryGoal, PromptLibrary and the reports'
classes: defaults, conversions and the errors that leave a value unchanged."""
import math

import pytest

from rerevuziz import _core

C = _core
PROMPT_IDS = ["planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer"]


def test_agent_config_defaults_and_properties():
    c = C.AgentConfig()
    assert (c.seed, c.temperature, c.recall_context_k, c.drift_bound, c.max_replans, c.max_tool_attempts,
            c.max_react_steps, c.max_repairs) == (1, 0.0, 5, 5, 3, 3, 6, 2)
    c.temperature = 0.1
    assert c.temperature == 0.10000000149011612
    c.seed = None
    assert c.seed is None
    c.seed = 2**64 - 1
    c.recall_context_k = 0
    assert (c.seed, c.recall_context_k) == (2**64 - 1, 0)
    for bad, exc in [(-1, OverflowError), (2**32, OverflowError), ("3", TypeError), (1.5, TypeError)]:
        with pytest.raises(exc):
            c.max_repairs = bad
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        c.drift_bound = -1
    assert c.max_repairs == 2 and c.drift_bound == 5
    with pytest.raises(OverflowError):
        c.recall_context_k = -1
    with pytest.raises(TypeError):
        c.temperature = "hot"


def test_agent_config_recall_context_setters():
    c = C.AgentConfig()
    c.set_recall_context_graph_expand(2, ["Causes", "SIMILAR_TO", "causes"])
    with pytest.raises(ValueError, match=r"^unknown edge kind 'likes' \(causes\|contradicts\|refines\|precedes\|"
                                         r"supersedes\|derived_from\|depends_on\|similar_to\)$"):
        c.set_recall_context_graph_expand(1, ["causes", "Likes"])
    c.clear_recall_context_graph_expand()
    with pytest.raises(TypeError):
        c.set_recall_context_kinds("evidence")
    c.set_recall_context_kinds([])
    c.set_recall_context_kinds(["fact"])
    c.set_recall_context_weights(0.5, 0.2, 0.1, 0.2)
    with pytest.raises(TypeError):
        c.set_recall_context_weights(0.5, "x", 0.1, 0.2)
    c.set_recall_context_as_of(123)
    c.set_recall_context_as_of()
    c.set_recall_context_payload_filter({"a": 1})
    with pytest.raises(TypeError):
        c.set_recall_context_payload_filter({1, 2})
    c.set_recall_context_payload_filter(None)
    with pytest.raises(TypeError, match="library"):
        c.set_prompt_library({})
    assert C.AgentConfig.set_verifier.__text_signature__ == "($self, verifier)"
    assert C.AgentConfig.set_recall_context_as_of.__text_signature__ == "($self, micros=None)"


def test_set_verifier_reads_the_attestation_once():
    c = C.AgentConfig()

    class V:
        checker_id = 7
        checker_version = "1"

    with pytest.raises(TypeError):
        c.set_verifier(V())
    V.checker_version = None
    c.set_verifier(V())  # no attestation: the id is not inspected

    class Raising:
        @property
        def checker_id(self):
            raise RuntimeError("no")

    c.set_verifier(Raising())


def test_agent_budget_defaults_and_keyword_only():
    b = C.AgentBudget()
    assert (b.max_steps, b.max_tokens, b.max_wall_secs, b.max_cost_usd, b.max_proposals, b.max_checker_calls) == (
        50, 1_000_000, 600, None, 100_000, 1_000_000)
    assert math.isnan(C.AgentBudget(max_cost_usd=float("nan")).max_cost_usd)
    assert C.AgentBudget(max_steps=3, max_tokens=None).max_steps == 3
    with pytest.raises(TypeError):
        C.AgentBudget(5)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        C.AgentBudget(max_proposals=-1)
    with pytest.raises(TypeError):
        C.AgentBudget(max_cost_usd="free")
    assert C.AgentBudget.__text_signature__ == ("(*, max_steps=None, max_tokens=None, max_wall_secs=None, "
                                                "max_cost_usd=None, max_proposals=None, max_checker_calls=None)")


def test_discovery_goal():
    goal = C.Goal("g", acceptance_criteria=["a"])
    d = C.DiscoveryGoal(goal)
    assert (d.kind, d.baseline_score, d.archive_width, d.max_idle_rounds, d.max_mints) == (
        "construction", 0.0, 16, 5, 100)
    assert d.goal is not d.goal and d.goal.prompt == "g" and d.goal.acceptance_criteria == ["a"]
    assert C.DiscoveryGoal(goal, kind="LEMMA", archive_width=0, baseline_score=float("nan")).kind == "lemma"
    with pytest.raises(ValueError, match=r"^unknown verified kind 'proof' \(construction\|lemma\)$"):
        C.DiscoveryGoal(goal, kind="Proof")
    with pytest.raises(TypeError):
        C.DiscoveryGoal("g")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        C.DiscoveryGoal(goal, max_mints=2**32)
    with pytest.raises(TypeError):
        C.DiscoveryGoal(goal, "lemma")


def test_llm_proposer_settings():
    C.LlmProposer()
    C.LlmProposer(temperature=1, max_tokens=10, artifact_schema={"type": "array"}, plain_json=True)
    for kwargs, exc in [(dict(temperature="hot"), TypeError), (dict(max_tokens=-1), OverflowError),
                        (dict(plain_json=1), TypeError), (dict(artifact_schema={1, 2}), TypeError)]:
        with pytest.raises(exc):
            C.LlmProposer(**kwargs)
    with pytest.raises(TypeError):
        C.LlmProposer(0.5)
    C.AgentConfig().set_proposal_operator(C.LlmProposer())


# ---- PromptLibrary


def test_prompt_library_set_and_resolve():
    lib = C.PromptLibrary()
    shipped = {i: lib.resolve(i) for i in PROMPT_IDS}
    assert all(shipped.values())
    lib.set("execute", 2, "do it")
    assert lib.resolve("execute") == "do it"
    assert {i: lib.resolve(i) for i in PROMPT_IDS if i != "execute"} == {
        i: t for i, t in shipped.items() if i != "execute"}
    lib.set("reflect", 5, "five")
    lib.set("reflect", 0, "zero")
    assert lib.resolve("reflect") == "zero"
    with pytest.raises(ValueError, match=r"^unknown prompt id 'Planner' \(planner\|execute\|reflect\|"
                                         r"constraint_critic\|acceptance_critic\|proposer\)$"):
        lib.set("Planner", 1, "x")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        lib.set("planner", -1, "x")
    with pytest.raises(TypeError):
        lib.set("planner", 1, b"x")
    assert lib.resolve("planner") == shipped["planner"]
    C.AgentConfig().set_prompt_library(lib)


def test_prompt_library_from_region(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region("p", C.MockEmbedder(8))
    assert C.PromptLibrary.from_region(m, "p").resolve("reflect") == C.PromptLibrary().resolve("reflect")

    def prompt(text, payload):
        m.remember("p", {"kind": "prompt", "text": text, "payload": payload})

    prompt("seven", {"name": "reflect", "version": 7})
    prompt("two", {"name": "reflect", "version": 2})
    prompt("four a", {"name": "planner", "version": 4})
    prompt("four b", {"name": "planner", "version": 4})
    for i, version in enumerate([2.5, -1, "9", None]):
        prompt(f"zero {i}", {"name": "execute", "version": version})
    prompt("upper", {"name": "REFLECT", "version": 99})
    prompt("unknown", {"name": "critic", "version": 99})
    prompt("no name", {"version": 99})
    lib = C.PromptLibrary.from_region(m, "p")
    assert (lib.resolve("reflect"), lib.resolve("planner"), lib.resolve("execute")) == ("seven", "four b", "zero 3")
    with pytest.raises(C.ProgrammingError, match="not found"):
        C.PromptLibrary.from_region(m, "missing")
    with pytest.raises(TypeError):
        C.PromptLibrary.from_region(object(), "p")
