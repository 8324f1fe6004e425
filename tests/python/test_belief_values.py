"""The agent API's record classes, name tables, completion dictionaries and
error payloads."""
import pytest

from rerevuziz import _core

C = _core


# --- record classes


def test_goal_defaults_lists_and_repr():
    g = C.Goal("ship it")
    assert (g.prompt, g.acceptance_criteria, g.constraints, g.target) == ("ship it", [], [], None)
    g = C.Goal('say "hi"\n\\', acceptance_criteria=("a", "a"), constraints=["c"], target="t")
    assert (g.acceptance_criteria, g.constraints, g.target) == (["a", "a"], ["c"], "t")
    # Each read is a new list: changing it leaves the record alone.
    g.constraints.append("x")
    assert g.constraints == ["c"] and g.constraints is not g.constraints
    assert repr(g) == 'Goal(prompt="say \\"hi\\"\\n\\\\")'
    assert repr(C.Goal("a\tb\x00\x01\u200b")) == 'Goal(prompt="a\\tb\\0\\u{1}\\u{200b}")'
    assert C.Goal.__text_signature__ == "(prompt, *, acceptance_criteria=None, constraints=None, target=None)"
    assert C.Goal.__doc__ == 'A crystallized goal: what "done" means plus the bounds to respect.'


@pytest.mark.parametrize("call, arg", [
    (lambda: C.Goal(1), "prompt"),
    (lambda: C.Goal("p", constraints="one string"), "constraints"),
    (lambda: C.Goal("p", acceptance_criteria=["a", 2]), "acceptance_criteria"),
    (lambda: C.Goal("p", target=3), "target"),
    (lambda: C.Task("d", status=1), "status"),
    (lambda: C.Task("d", attempts="1"), "attempts"),
    (lambda: C.Hypothesis("s", "high"), "confidence"),
    (lambda: C.Evidence("s", None), "content"),
    (lambda: C.SelfModel("me", goal_ref=1.5), "goal_ref"),
    (lambda: C.CoInstantiationCheck("a", 1, 2, 1, True, 0, 0), "has_provenance"),
])
def test_type_errors_name_the_argument(call, arg):
    with pytest.raises(TypeError) as e:
        call()
    assert f"'{arg}'" in str(e.value)
    assert f"while processing '{arg}'" in e.value.__notes__


def test_positional_only_where_documented():
    with pytest.raises(TypeError):
        C.Goal("p", ["criteria"])
    with pytest.raises(TypeError):
        C.SelfModel("me", 3)
    assert C.Hypothesis(summary="s", confidence=0.5).confidence == 0.5


def test_task_status_table_and_attempts_range():
    for given in ("In_Progress", "INPROGRESS", "inprogress"):
        assert C.Task("d", status=given).status == "in_progress"
    t = C.Task('a "b"', status="DONE", attempts=4294967295, last_error="boom")
    assert (t.description, t.status, t.attempts, t.last_error) == ('a "b"', "done", 4294967295, "boom")
    assert repr(t) == 'Task(description="a \\"b\\"", status=done)'
    assert C.Task("d").status == "pending" and C.Task("d").last_error is None
    for bad, shown in (("started", "started"), ("Done Soon", "done soon")):
        with pytest.raises(ValueError) as e:
            C.Task("d", status=bad)
        assert str(e.value) == f"unknown task status '{shown}' (pending|in_progress|done|failed)"
    for bad in (-1, 4294967296):
        with pytest.raises(OverflowError) as e:
            C.Task("d", attempts=bad)
        assert str(e.value) == "out of range integral type conversion attempted"
        assert "while processing 'attempts'" in e.value.__notes__
    # A type error wins over a bad status: arguments are converted first.
    with pytest.raises(TypeError):
        C.Task("d", status="nope", attempts="x")


def test_confidences_are_single_precision_and_unchecked():
    assert C.Hypothesis("s").confidence == 1.0
    assert C.Reflection("r", 2.5).confidence == 2.5
    assert C.Reflection("r", 0.3).confidence == 0.30000001192092896
    assert C.Hypothesis("s", -1).confidence == -1.0
    e = C.Evidence("tool", "")
    assert (e.source, e.content) == ("tool", "")


def test_self_model_goal_ref():
    s = C.SelfModel("agent")
    assert (s.identity, s.goal_ref) == ("agent", None)
    assert C.SelfModel("a", goal_ref=-5).goal_ref == -5
    assert repr(C.SelfModel("x\ny")) == 'SelfModel(identity="x\\ny")'
    assert [C.SelfModel("a", goal_ref=v).goal_ref for v in (2**63 - 1, -2**63)] == [2**63 - 1, -2**63]


@pytest.mark.parametrize("prov, ok, count, bound, verdict", [
    (True, True, 3, 3, "pass"),
    (True, True, 4, 3, "drift"),
    (False, True, 0, 9, "violation"),
    (True, False, 9, 0, "violation"),
])
def test_check_verdict_rule(prov, ok, count, bound, verdict):
    c = C.CoInstantiationCheck("act-1", 10, 11, prov, ok, count, bound)
    assert c.verdict == verdict
    assert (c.version, c.action_id, c.goal_ref, c.self_model_ref) == (1, "act-1", 10, 11)
    assert (c.has_provenance, c.constraints_satisfied, c.drift_count, c.drift_bound) == (prov, ok, count, bound)
    assert (c.timestamp_micros, c.prev_hash, c.this_hash) == (0, "", "")
    assert repr(c) == f'CoInstantiationCheck(action_id="act-1", verdict={verdict})'


U32_TEXT = "out of range integral type conversion attempted"


# Every integer argument of the value classes: the message or its note names it.
@pytest.mark.parametrize("call, arg, text", [
    (lambda: C.SelfModel("a", goal_ref=2**63), "goal_ref", "argument 'goal_ref' is out of range"),
    (lambda: C.SelfModel("a", goal_ref=-2**63 - 1), "goal_ref", "argument 'goal_ref' is out of range"),
    (lambda: C.CoInstantiationCheck("a", 2**63, 2, True, True, 0, 0), "goal_ref",
     "argument 'goal_ref' is out of range"),
    (lambda: C.CoInstantiationCheck("a", 1, -2**63 - 1, True, True, 0, 0), "self_model_ref",
     "argument 'self_model_ref' is out of range"),
    (lambda: C.CoInstantiationCheck("a", 1, 2, True, True, -1, 0), "drift_count", U32_TEXT),
    (lambda: C.CoInstantiationCheck("a", 1, 2, True, True, 4294967296, 0), "drift_count", U32_TEXT),
    (lambda: C.CoInstantiationCheck("a", 1, 2, True, True, 0, 4294967296), "drift_bound", U32_TEXT),
    (lambda: C.Task("d", attempts=-1), "attempts", U32_TEXT),
    (lambda: C.Task("d", attempts=4294967296), "attempts", U32_TEXT),
])
def test_integer_ranges_name_the_argument(call, arg, text):
    with pytest.raises(OverflowError) as e:
        call()
    assert str(e.value) == text
    assert f"while processing '{arg}'" in e.value.__notes__


def test_classes_without_constructor_and_trace_policies():
    for cls in (C.ChainReport, C.VerifiedExport, C.TraceEvictionPolicy):
        with pytest.raises(TypeError):
            cls()
    P = C.TraceEvictionPolicy
    for p in (P.keep_last_n(0), P.by_age(-1), P.by_total_cost(float("nan")), P.by_total_cost(1)):
        assert type(p) is P
    with pytest.raises(OverflowError):
        P.keep_last_n(-1)
    assert P.keep_last_n.__text_signature__ == "(n)"
    assert P.by_total_cost.__doc__ == "Keep newest traces within cumulative `max_cost_usd`; delete the rest."


# --- completion dictionaries


def roundtrip(request, model="m"):
    return C._completion_request_roundtrip(request, model)


def test_request_defaults_and_none_members():
    d = roundtrip({"messages": [], "max_tokens": None, "tool_choice": None, "unknown": object()})
    assert d == {"messages": [], "tools": [], "tool_choice": "auto", "max_tokens": None, "temperature": None,
                 "effort": None, "output_schema": None, "stop": [], "seed": None, "model_id": "m"}
    assert list(d) == ["messages", "tools", "tool_choice", "max_tokens", "temperature", "effort",
                       "output_schema", "stop", "seed", "model_id"]


def test_full_request_both_directions():
    request = {
        "messages": [
            {"role": "system", "content": "be brief"},
            {"role": "user"},
            {"role": "assistant", "content": "x", "tool_calls": [{"id": "c1", "name": "t"},
                                                                  {"name": "u", "arguments": {"a": [1, 2]}}]},
            {"role": "tool", "call_id": "c1", "content": "out", "is_error": True},
        ],
        "tools": [{"name": "t", "input_schema": {"type": "object"}}],
        "tool_choice": {"type": "whatever", "name": "t"},
        "max_tokens": True,
        "temperature": 0.9,
        "effort": "MED",
        "output_schema": ("tuple", 1),
        "stop": ("END",),
        "seed": 18446744073709551615,
    }
    d = roundtrip(request, "model-x")
    assert d["messages"] == [
        {"role": "system", "content": "be brief"},
        {"role": "user", "content": ""},
        {"role": "assistant", "content": "x", "tool_calls": [{"id": "c1", "name": "t", "arguments": {}},
                                                             {"id": "", "name": "u", "arguments": {"a": [1, 2]}}]},
        {"role": "tool", "call_id": "c1", "content": "out", "is_error": True},
    ]
    assert d["tools"] == [{"name": "t", "description": "", "input_schema": {"type": "object"}}]
    assert d["tool_choice"] == {"type": "tool", "name": "t"}
    assert (d["max_tokens"], d["temperature"], d["effort"]) == (1, 0.8999999761581421, "medium")
    assert (d["output_schema"], d["stop"], d["seed"], d["model_id"]) == (["tuple", 1], ["END"],
                                                                          18446744073709551615, "model-x")
    assert roundtrip({"messages": [], "tool_choice": "ANY"})["tool_choice"] == "any"
    assert roundtrip({"messages": [], "effort": "Max"})["effort"] == "max"


@pytest.mark.parametrize("request_, exc, text", [
    ([], ValueError, "request must be a dict"),
    ({}, ValueError, "request missing 'messages'"),
    ({"messages": None}, ValueError, "request missing 'messages'"),
    ({"messages": [3]}, ValueError, "message must be a dict"),
    ({"messages": [{"content": "x"}]}, ValueError, "message missing 'role'"),
    ({"messages": [{"role": "User"}]}, ValueError, "unknown message role 'User' (system|user|assistant|tool)"),
    ({"messages": [{"role": "tool", "content": "x"}]}, ValueError, "tool message requires 'call_id'"),
    ({"messages": [{"role": "assistant", "tool_calls": [{"id": "1"}]}]}, ValueError, "tool call missing 'name'"),
    ({"messages": [{"role": "assistant", "tool_calls": ["x"]}]}, ValueError, "tool call must be a dict"),
    ({"messages": [], "tools": [{}]}, ValueError, "tool spec missing 'name'"),
    ({"messages": [], "tools": [1]}, ValueError, "tool spec must be a dict"),
    ({"messages": [], "tool_choice": "none"}, ValueError, "unknown tool_choice 'none' (auto|any|{type:tool,name})"),
    ({"messages": [], "tool_choice": {"type": "tool"}}, ValueError, "tool_choice tool requires 'name'"),
    ({"messages": [], "tool_choice": 3}, ValueError, "tool_choice must be a dict"),
    ({"messages": [], "effort": "Extreme"}, ValueError, "unknown effort 'extreme' (low|medium|high|max)"),
    ({"messages": [], "max_tokens": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"messages": [], "max_tokens": 4294967296}, OverflowError, "out of range integral type conversion attempted"),
    ({"messages": [], "seed": -1}, OverflowError, None),
    ({"messages": "hi"}, TypeError, None),
    ({"messages": [], "stop": "END"}, TypeError, None),
    ({"messages": [{"role": "user", "content": 5}]}, TypeError, None),
    ({"messages": [{"role": "tool", "call_id": "c", "is_error": 1}]}, TypeError, None),
    ({"messages": [], "temperature": "hot"}, TypeError, None),
    ({"messages": [], "output_schema": {1, 2}}, TypeError, None),
])
def test_request_errors(request_, exc, text):
    with pytest.raises(exc) as e:
        roundtrip(request_)
    if text is not None:
        assert str(e.value) == text


def test_first_error_ends_the_conversion():
    with pytest.raises(ValueError, match="message missing 'role'"):
        roundtrip({"messages": [{}], "tools": [{}]})


def test_numpy_booleans_are_booleans():
    np = pytest.importorskip("numpy")
    m = C._chat_message_roundtrip({"role": "tool", "call_id": "c", "is_error": np.bool_(True)})
    assert m == {"role": "tool", "call_id": "c", "content": "", "is_error": True}


def test_response_to_py():
    d = C._completion_response_to_py("hi", [("c1", "t", {"x": 1}), ("c2", "u", None)], (3, 4, None), "tool_use")
    assert d == {"content": "hi", "tool_calls": [{"id": "c1", "name": "t", "arguments": {"x": 1}},
                                                 {"id": "c2", "name": "u", "arguments": None}],
                 "usage": {"input_tokens": 3, "output_tokens": 4, "cost_usd": None}, "finish_reason": "tool_use"}
    assert list(d) == ["content", "tool_calls", "usage", "finish_reason"]
    d = C._completion_response_to_py("", [], (1, 2, 0.25), "content_filter")
    assert d["usage"]["cost_usd"] == 0.25 and d["finish_reason"] == "content_filter"
    assert C._completion_response_to_py("", [], None, "stop")["usage"] is None


# --- error payloads


@pytest.mark.parametrize("status, retry_after, retryable", [
    (429, 30, True), (404, None, False), (503, None, True), (500, 1, True), (599, None, True), (600, None, False),
])
def test_http_error_dict(status, retry_after, retryable):
    d, text = C._llm_client_error_to_dict("http", "body", status, retry_after)
    assert d == {"status": status, "retry_after": retry_after, "kind": "http", "message": "body",
                 "pre_dispatch": False, "retryable": retryable}
    assert list(d) == ["status", "retry_after", "kind", "message", "pre_dispatch", "retryable"]
    assert text == f"llm http {status}: body"


@pytest.mark.parametrize("kind, pre_dispatch, retryable, text", [
    ("unsupported_request", True, False, "llm request unsupported: m"),
    ("backend", False, False, "llm backend error: m"),
    ("transport", False, True, "llm transport error: m"),
])
def test_other_error_dicts(kind, pre_dispatch, retryable, text):
    d, shown = C._llm_client_error_to_dict(kind, "m")
    assert d == {"kind": kind, "message": "m", "pre_dispatch": pre_dispatch, "retryable": retryable}
    assert list(d) == ["kind", "message", "pre_dispatch", "retryable"]
    assert shown == text


@pytest.mark.parametrize("variant, cls, text", [
    ("MalformedPayload", C.ProgrammingError, "malformed goal payload: missing string 'prompt'"),
    ("TaskNotFound", C.ProgrammingError, "task 7 not found"),
    ("GraphTooLarge", C.OperationalError, "belief graph exceeds 10000 task atoms"),
    ("SelfModelExists", C.ProgrammingError,
     "a self-model already exists; it is write-once (use supersede_self_model)"),
    ("NoSelfModel", C.ProgrammingError, "no self-model exists to supersede; call set_self_model first"),
    ("SelfModelNotFound", C.ProgrammingError, "self-model 7 not found"),
    ("GoalNotFound", C.ProgrammingError, "goal 7 not found"),
    ("GoalMutable", C.ProgrammingError, "goal 7 is mutable; co-instantiation anchors must be immutable"),
    ("SelfModelMutable", C.ProgrammingError, "self-model 7 is mutable; co-instantiation anchors must be immutable"),
    ("SelfModelChainCorrupt", C.IntegrityError, "self-model version chain is not single-headed (corruption)"),
    ("SelfModelSuperseded", C.ProgrammingError, "self-model 7 is already superseded; cannot branch"),
    ("EvictionRefused", C.ProgrammingError,
     "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"),
    ("NoTraces", C.ProgrammingError, "no llm_trace atoms recorded to replay"),
    ("CandidateNotFound", C.ProgrammingError, "candidate atom 7 not found"),
])
def test_graph_error_classes(variant, cls, text):
    with pytest.raises(C.QuorvelError) as e:
        C._raise_graph_error(variant)
    assert type(e.value) is cls
    assert str(e.value) == text


@pytest.mark.parametrize("cls, signature, doc", [
    (C.Task, '(description, *, status="pending", attempts=0, last_error=None)', "A subtask in the plan DAG."),
    (C.Hypothesis, "(summary, confidence=1.0)", "A candidate approach, not yet committed; `refines` a goal."),
    (C.Evidence, "(source, content)", "An observation or tool result, linked to what it was `derived_from`."),
    (C.Reflection, "(insight, confidence=1.0)", "A critique/insight note, linked to what it was `derived_from`."),
    (C.SelfModel, "(identity, *, goal_ref=None)", "The agent's functional self-model: who it is and the goal it serves."),
    (C.CoInstantiationCheck,
     "(action_id, goal_ref, self_model_ref, has_provenance, constraints_satisfied, drift_count, drift_bound)",
     "One co-instantiation check: an action's structural provenance to the goal and\nits constraint compliance. "
     "`verdict`/hashes are derived; the hashes are stamped\nwhen `record_check` writes it into the chain."),
    (C.ChainReport, None, "Result of replaying the audit chain; `breaches` are `(atom_id, reason)`."),
    (C.VerifiedExport, None, "A checker-verified artifact exported for independent re-checking."),
    (C.TraceEvictionPolicy, None, "How `BeliefGraph.evict_traces` selects `llm_trace` atoms to forget."),
])
def test_class_signatures_and_docs(cls, signature, doc):
    assert cls.__text_signature__ == signature
    assert cls.__doc__ == doc
