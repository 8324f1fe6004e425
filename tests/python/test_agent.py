"""Agent runs end to end: scripted Python clients, real file tools, replay,
the recovery record of a failed trace write, and discovery."""
import json

import pytest

from rerevuziz import _core

C = _core
REGION = "agent"
PLAN = {
    "goal": {"prompt": "find the answer", "acceptance_criteria": ["the answer is stated"]},
    "tasks": [{"description": "read the notes"}, {"description": "state the answer", "deps": [0]}],
}


def usage():
    return {"input_tokens": 10, "output_tokens": 5, "cost_usd": 0.001}


def tool_use(name, arguments):
    return {"tool_calls": [{"id": "c_" + name, "name": name, "arguments": arguments}], "usage": usage()}


def answer(text):
    return {"content": text, "usage": usage()}


def script(notes_path):
    """The plan, a file_read round, two answers and the acceptance verdict."""
    return [tool_use("submit_plan", PLAN), tool_use("file_read", {"path": notes_path}), answer("notes read"),
            answer("42"), tool_use("verdict", {"satisfied": True})]


class Scripted:
    model_id = "scripted"

    def __init__(self, replies, on_call=None):
        self.replies, self.requests, self.on_call = list(replies), [], on_call

    def complete(self, request):
        self.requests.append(request)
        if self.on_call:
            self.on_call(len(self.requests))
        return self.replies.pop(0)


@pytest.fixture
def memory(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region(REGION, C.MockEmbedder(8))
    return m


@pytest.fixture
def notes(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("the answer is 42")
    return str(path)


def file_tools(tmp_path):
    tools = C.ToolRegistry()
    tools.add_file_read([str(tmp_path)])
    return tools


def same_report(a, b):
    return ((a.terminated_by, a.final_answer, a.tasks_done, a.budget_exceeded, a.chain_valid)
            == (b.terminated_by, b.final_answer, b.tasks_done, b.budget_exceeded, b.chain_valid))


def test_scripted_run_succeeds_and_replays_without_misses(memory, notes, tmp_path):
    client = Scripted(script(notes))
    tools = file_tools(tmp_path)
    agent = C.Agent(memory, REGION, client, tools=tools)
    assert tools.names() == []
    report = agent.run("What is the answer?")
    assert (report.terminated_by, report.budget_exceeded, report.final_answer) == ("success", None, "42")
    assert report.tasks_done == 2 and report.chain_valid
    assert repr(report) == "AgentReport(terminated_by=success, tasks_done=2, chain_valid=true)"
    # The planner saw the prompt; the second request carried the tool's output.
    assert client.requests[0]["messages"][1]["content"] == "What is the answer?"
    assert client.requests[0]["model_id"] == "scripted"
    assert {"role": "tool", "call_id": "c_file_read", "content": "the answer is 42", "is_error": False} in \
        client.requests[2]["messages"]

    graph = agent.graph()
    assert graph is not agent.graph()
    assert graph.verify_chain().valid
    assert graph.get_goal_status(report.goal_id) == "achieved"
    assert len(graph.load_llm_traces()) == 5

    replay = C.LLMClient.replay(graph)
    assert (replay.model_id, replay.replay_misses) == ("scripted", 0)
    memory.create_encrypted_region("replayed", C.MockEmbedder(8))
    again = C.Agent(memory, "replayed", replay, tools=file_tools(tmp_path)).run("What is the answer?")
    assert replay.replay_misses == 0
    assert same_report(again, report)


def test_budget_ends_are_reports_not_errors(memory):
    cases = [(dict(max_steps=0, max_tokens=0), "budget_exceeded", "steps"),
             (dict(max_wall_secs=0), "budget_exceeded", "wall"),
             (dict(max_cost_usd=0.0), "budget_exceeded", "cost"),
             (dict(max_cost_usd=float("nan")), "invalid_cost_limit", None),
             (dict(max_cost_usd=-1.0), "invalid_cost_limit", None)]
    for caps, terminated_by, cap in cases:
        agent = C.Agent(memory, REGION, Scripted([]), budget=C.AgentBudget(**caps))
        report = agent.run("p")
        assert (report.terminated_by, report.budget_exceeded, report.goal_id) == (terminated_by, cap, None), caps
    # A reply without usage leaves the token total unknown.
    report = C.Agent(memory, REGION, Scripted([{"tool_calls": [
        {"name": "submit_plan", "arguments": PLAN}]}])).run("p")
    assert (report.terminated_by, report.budget_exceeded) == ("token_usage_unavailable", None)
    # The mock's one reply has no usage either.
    memory.create_encrypted_region("other", C.MockEmbedder(8))
    assert C.Agent(memory, "other", C.LLMClient.mock()).run("p").terminated_by == "token_usage_unavailable"


def test_construction_errors_leave_the_registry(memory, tmp_path):
    tools = file_tools(tmp_path)

    class NoModel:
        def complete(self, request):
            return ""

    class IntModel(NoModel):
        model_id = 7

    with pytest.raises(AttributeError):
        C.Agent(memory, REGION, NoModel(), tools=tools)
    with pytest.raises(TypeError):
        C.Agent(memory, REGION, IntModel(), tools=tools)
    for kwargs, name in [(dict(tools=[]), "tools"), (dict(budget={}), "budget"), (dict(config=1), "config")]:
        with pytest.raises(TypeError) as e:
            C.Agent(memory, REGION, C.LLMClient.mock(), **kwargs)
        assert f"'{name}'" in str(e.value) + "".join(getattr(e.value, "__notes__", []))
    with pytest.raises(TypeError):
        C.Agent(object(), REGION, C.LLMClient.mock())
    with pytest.raises(TypeError):
        C.Agent(memory, REGION, C.LLMClient.mock(), None)
    assert tools.names() == ["file_read"]
    C.Agent(memory, REGION, C.LLMClient.mock(), tools=tools)
    assert tools.names() == []
    with pytest.raises(TypeError):
        C.Agent(memory, REGION, C.LLMClient.mock()).run(5)


def test_llm_errors_and_agent_errors(memory):
    # A failing client ends the run with its error, as LlmError.
    class Broken:
        model_id = "broken"

        def complete(self, request):
            raise RuntimeError("down")

    with pytest.raises(C.LlmError, match="^llm backend error: RuntimeError: down$"):
        C.Agent(memory, REGION, Broken()).run("p")
    goal = C.DiscoveryGoal(C.Goal("g"))
    with pytest.raises(C.AgentError, match="^agent: run_discovery requires a proposal_operator$") as e:
        C.Agent(memory, REGION, C.LLMClient.mock()).run_discovery(goal)
    assert e.value.recovery is None and e.value.storage_error is None
    with pytest.raises(TypeError):
        C.Agent(memory, REGION, C.LLMClient.mock()).run_discovery(C.Goal("g"))


def test_a_tool_error_quotes_a_huge_argument_bounded(memory, tmp_path):
    # The model's 8 MB path and a Python tool's 8 MB exception text: each
    # error, stored as evidence and shown to the model, keeps a few hundred
    # characters and says how long the whole was.
    huge = "A" * 8_000_000

    class Loud:
        name, description, input_schema = "loud", "raises", {"type": "object"}

        def call(self, args):
            raise ValueError(huge)

    tools = file_tools(tmp_path)
    tools.register(Loud())
    round_ = {"tool_calls": [{"id": "c1", "name": "file_read", "arguments": {"path": huge}},
                             {"id": "c2", "name": "loud", "arguments": {}}], "usage": usage()}
    client = Scripted([tool_use("submit_plan", {"goal": PLAN["goal"], "tasks": [{"description": "read"}]}),
                       round_, answer("done"), tool_use("verdict", {"satisfied": True})])
    report = C.Agent(memory, REGION, client, tools=tools).run("p")
    assert report.terminated_by == "success"
    evidence = dict(C.BeliefGraph(memory, REGION).evidence_for_goal(report.goal_id))
    shown = {m["call_id"]: m["content"] for m in client.requests[2]["messages"] if m["role"] == "tool"}
    assert evidence["file_read"].startswith("tool error: tool file_read failed: " + "A" * 300
                                            + "... (8000000 bytes) did not resolve inside an allowed root; ")
    # A Python tool's exception text is kept whole up to the bound: "ValueError: " counts.
    assert evidence["loud"] == "tool error: tool loud failed: ValueError: " + "A" * 288 + "... (8000012 bytes)"
    for source, call_id in [("file_read", "c1"), ("loud", "c2")]:
        assert evidence[source] == shown[call_id] and len(evidence[source]) < 1000


def test_failed_trace_write_raises_the_recovery_record(keyed_db, notes, tmp_path):
    memory = keyed_db.memory()
    memory.create_region(REGION, C.MockEmbedder(8))

    def drop_on_second(n):
        if n == 2:
            memory.drop_region(REGION)

    client = Scripted(script(notes), on_call=drop_on_second)
    with pytest.raises(C.AgentError) as e:
        C.Agent(memory, REGION, client, tools=file_tools(tmp_path)).run("What is the answer?")
    err = e.value
    rec = err.recovery
    assert list(rec) == ["usage", "confirmed_persisted", "calls"]
    assert str(err) == (f"failed to persist LLM traces ({rec['confirmed_persisted']} confirmed; "
                        f"{len(rec['calls'])} retained)")
    assert list(rec["usage"]) == ["steps", "tokens", "wall_secs", "cost_usd", "proposals", "checker_calls"]
    assert rec["usage"]["tokens"] == 30 and rec["usage"]["steps"] >= 1
    assert len(rec["calls"]) >= 1
    call = rec["calls"][-1]
    assert list(call) == ["request", "request_hash", "model_id", "client", "prompt", "attempt", "outcome"]
    assert list(call["client"]) == ["endpoint_sha256", "provider", "wire_defaults_sha256"]
    assert call["client"]["provider"] == "in-process"
    assert list(call["prompt"]) == ["hash", "id", "source", "text", "version"]
    assert (call["prompt"]["id"], call["prompt"]["source"], call["prompt"]["version"]) == (
        "execute", "shipped_default", 1)
    assert call["model_id"] == "scripted" and call["request"]["model_id"] == "scripted"
    assert call["outcome"]["kind"] == "response"
    assert call["outcome"]["response"]["tool_calls"][0]["name"] == "file_read"
    assert isinstance(err.storage_error, C.ProgrammingError)
    assert "not found" in str(err.storage_error)


class Checker:
    checker_id, checker_version = "sum", "1"

    def verify(self, request):
        return True

    def score(self, request):
        artifact = json.loads(request["evidence"][0][1])
        return {"satisfied": True, "score": float(artifact["x"]), "reason": "ok"}


class Proposer:
    def __init__(self):
        self.contexts, self.stashed = [], None

    def propose(self, ctx, llm):
        self.contexts.append(ctx)
        self.stashed = llm
        return [{"x": len(self.contexts)}]


def test_run_discovery_mints_with_a_python_verifier_and_operator(memory):
    config = C.AgentConfig()
    config.set_verifier(Checker())
    proposer = Proposer()
    config.set_proposal_operator(proposer)
    goal = C.DiscoveryGoal(C.Goal("maximise x"), max_mints=2, max_idle_rounds=1)
    report = C.Agent(memory, REGION, C.LLMClient.mock(), config=config,
                     budget=C.AgentBudget(max_proposals=3)).run_discovery(goal)
    assert report.minted and report.verified in report.minted
    assert report.proposals >= 1 and report.checker_calls >= 1 and report.valid_candidates >= 1
    assert isinstance(report.best_artifact, dict) and report.best_score >= 1.0
    assert report.chain_valid in (True, False)
    assert list(proposer.contexts[0]) == ["goal", "elites", "system"]
    assert proposer.contexts[0]["goal"]["prompt"] == "maximise x"
    # The channel ended with its propose call.
    with pytest.raises(C.ProgrammingError,
                       match="^completer is valid only during propose\\(\\); it cannot be used afterward$"):
        proposer.stashed.complete({"messages": []})
    # Without an attestation discovery refuses to run.
    class Unattested(Checker):
        checker_version = None

    config.set_verifier(Unattested())
    with pytest.raises(C.AgentError, match="deterministic checker"):
        C.Agent(memory, REGION, C.LLMClient.mock(), config=config).run_discovery(goal)


def test_run_discovery_with_the_built_in_proposer(memory):
    class Proposals:
        model_id = "proposer"

        def __init__(self):
            self.requests = []

        def complete(self, request):
            self.requests.append(request)
            n = len(self.requests)
            return {"tool_calls": [{"id": f"p{n}", "name": "propose", "arguments": {"x": n}}], "usage": usage()}

    config = C.AgentConfig()
    config.set_verifier(Checker())
    config.set_proposal_operator(C.LlmProposer(temperature=0.5, max_tokens=64,
                                               artifact_schema={"type": "object"}))
    client = Proposals()
    goal = C.DiscoveryGoal(C.Goal("maximise x"), max_mints=1, max_idle_rounds=1)
    report = C.Agent(memory, REGION, client, config=config,
                     budget=C.AgentBudget(max_proposals=2)).run_discovery(goal)
    assert report.minted and report.proposals >= 1
    first = client.requests[0]
    assert first["temperature"] == 0.5 and first["max_tokens"] == 64
    assert [t["name"] for t in first["tools"]] == ["propose"]


def test_the_agent_keeps_the_settings_it_was_built_with(memory, notes, tmp_path):
    config = C.AgentConfig()
    prompts = C.PromptLibrary()
    prompts.set("planner", 3, "Plan carefully.")
    config.set_prompt_library(prompts)
    client = Scripted(script(notes))
    agent = C.Agent(memory, REGION, client, tools=file_tools(tmp_path), config=config)
    prompts.set("planner", 4, "changed library")
    config.set_prompt_library(prompts)
    config.max_replans = 0
    assert agent.run("q").terminated_by == "success"
    assert client.requests[0]["messages"][0] == {"role": "system", "content": "Plan carefully."}


def test_a_dropped_agent_releases_its_python_client(memory):
    import gc
    import weakref

    client = Scripted([])
    ref = weakref.ref(client)
    agent = C.Agent(memory, REGION, client)
    del client
    assert ref() is not None
    # The agent goes without the interpreter lock; the client is released by
    # the interpreter's next pending call.
    del agent
    for _ in range(1000):
        if ref() is None:
            break
        gc.collect()
    assert ref() is None
