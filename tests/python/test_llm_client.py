"""LLMClient, the Python client adapter, the Python proposal operator with its
Completer, and an agent run against a local OpenAI-compatible server."""
import http.server
import json
import re
import threading

import pytest

from rerevuziz import _core

C = _core
VALID = "(valid: mock, claude, openai, ollama, gemini)"
adapter = _core._py_llm_client
run_operator = _core._proposal_operator_run


# ---- LLMClient


def test_mock_and_provider_names(monkeypatch):
    mock = C.LLMClient.mock()
    assert (mock.model_id, mock.replay_misses) == ("mock", None)
    assert mock.complete({"messages": []}) == {"content": "mock", "tool_calls": [], "usage": None,
                                               "finish_reason": "stop"}
    with pytest.raises(C.LlmError, match="^llm backend error: mock: no scripted responses left$"):
        mock.complete({"messages": []})
    assert C.LLMClient.provider("mock", "anything").model_id == "mock"
    with pytest.raises(C.LlmError, match="^unknown llm provider 'Claude' " + re.escape(VALID) + "$"):
        C.LLMClient.provider("Claude", "m")
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(C.LlmError, match="^llm provider 'openai' requires OPENAI_API_KEY to be set$"):
        C.LLMClient.provider("openai", "m")
    with pytest.raises(TypeError):
        C.LLMClient.provider(1, "m")
    with pytest.raises(TypeError):
        C.LLMClient()
    with pytest.raises(ValueError, match="^request missing 'messages'$"):
        C.LLMClient.mock().complete({})
    with pytest.raises(TypeError):
        mock.count_tokens("hello")
    assert mock.count_tokens([]) == 0
    assert mock.count_tokens([{"role": "user", "content": "abcdefgh"}]) == 2
    assert C.LLMClient.provider.__text_signature__ == "(provider, model)"
    assert C.LLMClient.complete.__text_signature__ == "($self, request)"


def test_from_env(monkeypatch):
    monkeypatch.delenv("QV_PROVIDER", raising=False)
    monkeypatch.setenv("QV_MODEL", "ignored")
    assert C.LLMClient.from_env("QV", "mock", "m").model_id == "mock"
    monkeypatch.setenv("QV_PROVIDER", "")
    with pytest.raises(C.LlmError, match="^unknown llm provider '' "):
        C.LLMClient.from_env("QV", "mock", "m")
    with pytest.raises(TypeError):
        C.LLMClient.from_env("QV", None, "m")


def test_replay_errors(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region("r", C.MockEmbedder(8))
    graph = C.BeliefGraph(m, "r")
    with pytest.raises(C.ProgrammingError, match="^no llm_trace atoms recorded to replay$"):
        C.LLMClient.replay(graph)
    with pytest.raises(TypeError):
        C.LLMClient.replay(m)
    graph.record_llm_call("h1", "model-a", {"content": "x"})
    m.remember("r", {"kind": "llm_trace", "text": "h2", "payload": {"response": {}}, "immutable": True})
    with pytest.raises(C.ProgrammingError, match="^no llm_trace atoms recorded to replay$"):
        C.LLMClient.replay(graph)
    graph.record_llm_call("h3", "model-b", {"content": "y"})
    replay = C.LLMClient.replay(graph)
    assert (replay.model_id, replay.replay_misses, replay.count_tokens([{"role": "user", "content": "abcd"}])) == (
        "model-b", 0, 0)
    with pytest.raises(C.LlmError, match="^llm backend error: replay: no recorded response for [0-9a-f]+$"):
        replay.complete({"messages": []})
    assert replay.replay_misses == 1


# ---- the Python client adapter


class Returns:
    model_id = "py"

    def __init__(self, value):
        self.value, self.requests = value, []

    def complete(self, request):
        self.requests.append(request)
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def test_adapter_results():
    cases = [
        ("hello", {"content": "hello", "tool_calls": [], "usage": None, "finish_reason": "stop"}),
        ({"tool_calls": [{"name": "search", "arguments": {"q": "x"}}]},
         {"content": "", "tool_calls": [{"id": "", "name": "search", "arguments": {"q": "x"}}], "usage": None,
          "finish_reason": "tool_use"}),
        ({"content": "x", "finish_reason": "Tool_Use"}, {"finish_reason": "tool_use"}),
        ({"content": "x", "finish_reason": "ContentFilter"}, {"finish_reason": "content_filter"}),
        ({"content": "x", "usage": {"input_tokens": 10, "output_tokens": True}}, {"usage": None}),
        ({"usage": {"input_tokens": 10, "output_tokens": 2, "cost_usd": -1.0}},
         {"usage": {"input_tokens": 10, "output_tokens": 2, "cost_usd": None}}),
        ({"usage": {"input_tokens": 10, "output_tokens": 2, "cost_usd": 0.5}},
         {"usage": {"input_tokens": 10, "output_tokens": 2, "cost_usd": 0.5}}),
        ({"usage": {"input_tokens": 2**32, "output_tokens": 2}}, {"usage": None}),
        ({"content": None, "usage": "lots"}, {"content": "", "usage": None}),
    ]
    for value, expected in cases:
        got = adapter(Returns(value)).complete({"messages": [{"role": "user", "content": "hi"}]})
        assert {k: got[k] for k in expected} == expected, value


def test_adapter_failures_are_backend_errors():
    cases = [
        (RuntimeError("boom"), "RuntimeError: boom"),
        (42, "ValueError: complete() result (str or dict) must be a dict"),
        ({"finish_reason": "Weird"},
         "ValueError: unknown finish_reason 'weird' (stop|length|tool_use|refusal|content_filter|error)"),
        ({"tool_calls": [{"arguments": {}}]}, "ValueError: tool call missing 'name'"),
    ]
    for value, text in cases:
        with pytest.raises(C.LlmError) as e:
            adapter(Returns(value)).complete({"messages": []})
        assert str(e.value) == "llm backend error: " + text


def test_adapter_passes_the_request_with_its_model_id():
    client = Returns("ok")
    adapter(client).complete({"messages": [{"role": "user", "content": "hi"}], "max_tokens": 5})
    request = client.requests[0]
    assert request["messages"] == [{"role": "user", "content": "hi"}]
    assert request["max_tokens"] == 5 and list(request)[-1] == "model_id" and request["model_id"] == "py"


def test_adapter_token_count_falls_back_to_the_estimate():
    messages = [{"role": "user", "content": "abcdefgh"},
                {"role": "assistant", "content": "", "tool_calls": [{"name": "f", "arguments": {}}]}]

    class Counting(Returns):
        def __init__(self, count):
            super().__init__("")
            self.count = count

        def count_tokens(self, msgs):
            if isinstance(self.count, BaseException):
                raise self.count
            return self.count

    assert adapter(Returns("")).count_tokens(messages) == 2
    assert adapter(Counting(7)).count_tokens(messages) == 7
    for bad in [-5, 2**64, "7", 1.5, RuntimeError("x")]:
        assert adapter(Counting(bad)).count_tokens(messages) == 2, bad
    none_attr = Returns("")
    none_attr.count_tokens = None
    assert adapter(none_attr).count_tokens([]) == 0


# ---- the Python proposal operator and Completer


class Operator:
    def __init__(self, body):
        self.body, self.seen = body, []

    def propose(self, ctx, llm):
        self.seen.append(ctx)
        return self.body(ctx, llm)


def test_operator_results():
    op = Operator(lambda ctx, llm: [{"a": 1}, [2], 3])
    assert run_operator(op, C.LLMClient.mock(), "sys") == [
        ("python-proposed", {"a": 1}), ("python-proposed", [2]), ("python-proposed", 3)]
    assert op.seen == [{"goal": {"prompt": "find", "acceptance_criteria": ["found"], "constraints": [],
                                 "target": None},
                        "elites": [{"atom": 3, "artifact": {}, "score": 0.5}], "system": "sys"}]
    assert run_operator(Operator(lambda ctx, llm: ({"t": 1},)), C.LLMClient.mock(), "") == [
        ("python-proposed", {"t": 1})]
    assert run_operator(Operator(lambda ctx, llm: []), C.LLMClient.mock(), "") == []
    failed = "proposal operator failed: "
    for result in ["abc", {"a": 1}, 5]:
        assert run_operator(Operator(lambda ctx, llm, r=result: r), C.LLMClient.mock(), "") == (
            failed + "ValueError: propose() must return a list of candidate artifacts")
    assert run_operator(Operator(lambda ctx, llm: [{1, 2}]), C.LLMClient.mock(), "").startswith(
        failed + "TypeError: ")

    def boom(ctx, llm):
        raise KeyError("k")

    assert run_operator(Operator(boom), C.LLMClient.mock(), "") == failed + "KeyError: 'k'"


class WithUsage:
    model_id = "metered"

    def complete(self, request):
        return {"content": "proposed", "usage": {"input_tokens": 3, "output_tokens": 2, "cost_usd": 0.0}}


def test_completer_calls_the_model_only_during_propose():
    stash = []

    def body(ctx, llm):
        stash.append(llm)
        reply = llm.complete({"messages": [{"role": "user", "content": "go"}]})
        return [reply["content"], reply["usage"]["input_tokens"]]

    assert run_operator(Operator(body), WithUsage(), "") == [("python-proposed", "proposed"), ("python-proposed", 3)]
    with pytest.raises(C.ProgrammingError,
                       match=r"^completer is valid only during propose\(\); it cannot be used afterward$"):
        stash[0].complete({"messages": []})
    with pytest.raises(TypeError):
        C.Completer()
    # A reply without usage makes the metered channel refuse: the budget can
    # no longer be checked.
    errors = []

    def refused(ctx, llm):
        with pytest.raises(ValueError, match="^request missing 'messages'$"):
            llm.complete({})
        try:
            llm.complete({"messages": []})
        except C.AgentError as e:
            errors.append(str(e))
        return []

    run_operator(Operator(refused), C.LLMClient.mock(), "")
    assert errors == ["proposal operator failed: token usage is unavailable; the token budget cannot be checked"]


def test_completer_is_bound_to_its_thread_and_not_reentrant():
    outcomes = []

    def other_thread(ctx, llm):
        def call():
            try:
                llm.complete({"messages": []})
            except RuntimeError as e:
                outcomes.append(str(e))

        t = threading.Thread(target=call)
        t.start()
        t.join()
        return []

    run_operator(Operator(other_thread), WithUsage(), "")
    assert outcomes == ["Completer is bound to the thread that created it"]

    class Nested(WithUsage):
        completer = None

        def complete(self, request):
            try:
                Nested.completer.complete({"messages": []})
            except RuntimeError as e:
                outcomes.append(str(e))
            return super().complete(request)

    def nested(ctx, llm):
        Nested.completer = llm
        return [llm.complete({"messages": []})["content"]]

    assert run_operator(Operator(nested), Nested(), "") == [("python-proposed", "proposed")]
    assert outcomes[-1] == "Already borrowed"


# ---- a provider client against a local OpenAI-compatible server


class FakeOpenAi(http.server.BaseHTTPRequestHandler):
    replies = []
    requests = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["content-length"])))
        FakeOpenAi.requests.append((self.path, self.headers.get("authorization"), body))
        reply = json.dumps(FakeOpenAi.replies.pop(0)).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def openai_reply(content="", calls=()):
    message = {"role": "assistant", "content": content}
    if calls:
        message["tool_calls"] = [{"id": "c_" + name, "type": "function",
                                  "function": {"name": name, "arguments": json.dumps(args)}} for name, args in calls]
    return {"choices": [{"message": message, "finish_reason": "tool_calls" if calls else "stop"}],
            "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}}


@pytest.fixture
def openai_server(monkeypatch):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), FakeOpenAi)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    FakeOpenAi.replies, FakeOpenAi.requests = [], []
    monkeypatch.setenv("OPENAI_BASE_URL", f"http://127.0.0.1:{server.server_address[1]}/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    yield FakeOpenAi
    server.shutdown()
    server.server_close()


def test_provider_complete_against_the_local_server(openai_server, monkeypatch):
    openai_server.replies = [openai_reply("hi there")]
    client = C.LLMClient.provider("openai", "gpt-test")
    assert client.model_id == "gpt-test" and client.replay_misses is None
    reply = client.complete({"messages": [{"role": "user", "content": "hello"}]})
    assert (reply["content"], reply["finish_reason"]) == ("hi there", "stop")
    assert reply["usage"]["input_tokens"] == 10
    path, auth, body = openai_server.requests[0]
    assert path == "/v1/chat/completions" and auth == "Bearer sk-test" and body["model"] == "gpt-test"
    monkeypatch.setenv("QV_PROVIDER", "openai")
    monkeypatch.setenv("QV_MODEL", "gpt-env")
    assert C.LLMClient.from_env("QV", "mock", "m").model_id == "gpt-env"


def test_agent_over_the_provider_then_replay_without_the_server(openai_server, keyed_db, tmp_path):
    # The server is a Python thread of this process: it can answer only
    # because the run releases the interpreter lock.
    notes = tmp_path / "notes.txt"
    notes.write_text("the answer is 42")
    plan = {"goal": {"prompt": "find the answer", "acceptance_criteria": ["the answer is stated"]},
            "tasks": [{"description": "read the notes"}, {"description": "state the answer", "deps": [0]}]}
    openai_server.replies = [openai_reply(calls=[("submit_plan", plan)]),
                             openai_reply(calls=[("file_read", {"path": str(notes)})]),
                             openai_reply("notes read"), openai_reply("42"),
                             openai_reply(calls=[("verdict", {"satisfied": True})])]
    m = keyed_db.memory()

    def agent(region, llm):
        m.create_encrypted_region(region, C.MockEmbedder(8))
        tools = C.ToolRegistry()
        tools.add_file_read([str(tmp_path)])
        return C.Agent(m, region, llm, tools=tools)

    recorder = agent("live", C.LLMClient.provider("openai", "gpt-test"))
    report = recorder.run("What is the answer?")
    assert (report.terminated_by, report.final_answer, report.tasks_done) == ("success", "42", 2)
    assert len(openai_server.requests) == 5
    replay = C.LLMClient.replay(recorder.graph())
    again = agent("replayed", replay).run("What is the answer?")
    assert replay.replay_misses == 0 and len(openai_server.requests) == 5
    assert (again.terminated_by, again.final_answer, again.tasks_done, again.chain_valid) == (
        report.terminated_by, report.final_answer, report.tasks_done, report.chain_valid)
