"""ToolRegistry, the Python tool adapter and the Python verifier adapter.

Until `Agent` exists, the test entry points `_tool_registry_call` (one tool
call as the agent makes it, the interpreter lock released),
`_tool_registry_take` (what an agent takes at construction) and
`_verifier_run` (one verifier operation through the adapter) drive the
adapters.
"""
import json
import os
import threading

import pytest

from rerevuziz import _core

call = _core._tool_registry_call


class Tool:
    def __init__(self, name="echo", description="echoes", input_schema=None, fn=None):
        self.name, self.description = name, description
        if input_schema is not None:
            self.input_schema = input_schema
        self.fn = fn or (lambda args: json.dumps(args))
        self.calls = []

    def call(self, args):
        self.calls.append((args, threading.get_ident()))
        return self.fn(args)


NO_PERMISSIONS = {"network": None, "filesystem": None, "exec": None}


# ---- ToolRegistry


def test_class_and_docstrings():
    assert _core.ToolRegistry.__module__ == "builtins"
    assert _core.ToolRegistry.__text_signature__ == "()"
    assert _core.ToolRegistry.__doc__ == "Tools to hand an `Agent`; the agent takes ownership, leaving this empty."
    assert _core.ToolRegistry.register.__text_signature__ == "($self, tool)"
    assert _core.ToolRegistry.add_run_command.__text_signature__ == "($self, allowed, workdir, timeout_ms)"
    assert _core.ToolRegistry.permissions.__doc__ == (
        "A named tool's declared permissions as a dict, if it is registered.")
    assert _core.ToolRegistry.contains.__text_signature__ == "($self, name)"
    assert _core.ToolRegistry.contains.__doc__ is None
    with pytest.raises(TypeError):
        type("Sub", (_core.ToolRegistry,), {})


def test_register_keys_by_name_and_the_later_tool_wins():
    r = _core.ToolRegistry()
    assert r.names() == [] and r.specs() == []
    first, second = Tool("t", "first"), Tool("t", "second", {"type": "object"})
    r.register(first)
    r.register(Tool("u", "other"))
    r.register(second)
    # Registration order, the replaced tool keeping its place.
    assert r.names() == ["t", "u"]
    assert r.contains("t") and not r.contains("T") and not r.contains("v")
    assert r.specs()[0] == {"name": "t", "description": "second", "input_schema": {"type": "object"}}
    assert r.permissions("t") == NO_PERMISSIONS
    assert list(r.permissions("t")) == ["network", "filesystem", "exec"]
    assert r.permissions("nope") is None
    call(r, "t", {"a": 1})
    assert first.calls == [] and len(second.calls) == 1


def test_register_reads_name_description_and_schema_once():
    class Bare:
        name, description = "bare", "no schema, no call"

    class NoneSchema(Bare):
        name, input_schema = "none_schema", None

    class RaisingSchema(Bare):
        name = "raising_schema"

        @property
        def input_schema(self):
            raise RuntimeError("boom")

    r = _core.ToolRegistry()
    for cls in (Bare, NoneSchema, RaisingSchema):
        r.register(cls())
    assert [s["input_schema"] for s in r.specs()] == [{}, {}, {}]
    t = Tool("t", "d", [1, "x"])
    r.register(t)
    t.name, t.description, t.input_schema = "changed", "changed", {}
    assert r.specs()[-1] == {"name": "t", "description": "d", "input_schema": [1, "x"]}
    # A tool without `call` fails when it is called, not when registered.
    with pytest.raises(_core.OperationalError, match=r"^tool bare failed: AttributeError: "):
        call(r, "bare", {})


@pytest.mark.parametrize("obj, exc", [
    (type("NoName", (), {"description": "d"})(), AttributeError),
    (type("IntName", (), {"name": 3, "description": "d"})(), TypeError),
    (type("NoDescription", (), {"name": "n"})(), AttributeError),
    (type("BadSchema", (), {"name": "n", "description": "d", "input_schema": {1, 2}})(), TypeError),
])
def test_register_failures_insert_nothing(obj, exc):
    r = _core.ToolRegistry()
    with pytest.raises(exc):
        r.register(obj)
    assert r.names() == []


def test_registry_is_held_while_registration_runs_python_code():
    r = _core.ToolRegistry()
    seen = []

    class Sneaky:
        description = "d"

        @property
        def name(self):
            try:
                r.names()
            except RuntimeError as e:
                seen.append(str(e))
            return "sneaky"

    r.register(Sneaky())
    assert seen == ["Already mutably borrowed"]
    assert r.names() == ["sneaky"]


def test_file_tools_canonicalise_their_roots(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    os.symlink(tmp_path / "a", tmp_path / "link")
    real = os.path.realpath
    r = _core.ToolRegistry()
    r.add_file_read([str(tmp_path / "link"), os.fsencode(tmp_path / "b" / ".." / "b")])
    r.add_file_write((tmp_path / "a",))
    r.add_list_dir([tmp_path / "a", tmp_path / "a"])
    assert r.names() == ["file_read", "file_write", "list_dir"]
    assert r.permissions("file_read") == {
        "network": None, "filesystem": {"read": [real(tmp_path / "a"), real(tmp_path / "b")], "write": []},
        "exec": None}
    assert r.permissions("file_write")["filesystem"] == {"read": [], "write": [real(tmp_path / "a")]}
    assert r.permissions("list_dir")["filesystem"]["read"] == [real(tmp_path / "a")] * 2


def test_root_bytes_that_are_not_utf8_show_as_replacement_characters(tmp_path):
    raw = os.fsencode(tmp_path) + b"/caf\xe9"
    os.mkdir(raw)
    r = _core.ToolRegistry()
    r.add_list_dir([raw])
    assert r.permissions("list_dir")["filesystem"]["read"] == [os.path.realpath(tmp_path) + "/caf\ufffd"]


def test_file_tools_refuse_bad_roots_and_arguments(tmp_path):
    r = _core.ToolRegistry()
    missing = str(tmp_path / "missing")
    with pytest.raises(_core.OperationalError) as e:
        r.add_file_write([str(tmp_path), missing])
    assert str(e.value) == (f"tool file_write failed: allowed root {missing} is not resolvable: "
                            "No such file or directory (os error 2)")
    for bad in (str(tmp_path), [3], None):
        with pytest.raises(TypeError, match="allowed"):
            r.add_file_read(bad)
    assert r.names() == []


def test_file_tools_work_through_the_registry(tmp_path):
    r = _core.ToolRegistry()
    r.add_file_write([tmp_path])
    r.add_file_read([tmp_path])
    r.add_list_dir([tmp_path])
    call(r, "file_write", {"path": "note.txt", "contents": "hello"})
    assert (tmp_path / "note.txt").read_text() == "hello"
    assert "hello" in call(r, "file_read", {"path": "note.txt"})
    assert "note.txt" in call(r, "list_dir", {})
    with pytest.raises(_core.ProgrammingError, match=r"^bad arguments for file_read: missing string 'path'$"):
        call(r, "file_read", {})
    with pytest.raises(_core.OperationalError, match=r"^tool file_read failed: "):
        call(r, "file_read", {"path": "/etc/passwd"})
    with pytest.raises(_core.ProgrammingError, match=r"^unknown tool: nope$"):
        call(r, "nope", {})


def test_run_command_registration(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    r = _core.ToolRegistry()
    r.add_run_command(["git", "git", "make", "python3", "node"], ".", 5000)
    assert r.permissions("run_command") == {
        "network": None, "filesystem": None,
        "exec": {"programs": ["git", "make", "python3", "node"], "working_dir": os.path.realpath(tmp_path),
                 "timeout_ms": 5000}}
    r.add_run_command(["echo"], tmp_path, 2**64 - 1)
    assert r.permissions("run_command")["exec"]["timeout_ms"] == 2**64 - 1
    assert json.loads(call(r, "run_command", {"program": "echo", "args": ["a;b", "$HOME"]}))["stdout"] == "a;b $HOME\n"


@pytest.mark.parametrize("entry", ["run.BAT..", "a b", "../ls", "", "x/y", "tab\t"])
def test_run_command_refuses_names_that_are_not_bare(entry, tmp_path):
    r = _core.ToolRegistry()
    with pytest.raises(_core.OperationalError) as e:
        r.add_run_command(["ls", entry], tmp_path, 10)
    assert str(e.value) == f"tool run_command failed: allowed program {json.dumps(entry)} must be a bare basename"
    assert r.names() == []


def test_run_command_argument_errors(tmp_path):
    r = _core.ToolRegistry()
    with pytest.raises(_core.OperationalError, match=r"^tool run_command failed: working dir .*missing is not "
                                                     r"resolvable: No such file or directory \(os error 2\)$"):
        r.add_run_command(["ls"], tmp_path / "missing", 10)
    with pytest.raises(TypeError, match="allowed"):
        r.add_run_command("ls", tmp_path, 10)
    with pytest.raises(TypeError, match="workdir"):
        r.add_run_command(["ls"], 3, 10)
    with pytest.raises(OverflowError):
        r.add_run_command(["ls"], tmp_path, -1)
    with pytest.raises(OverflowError):
        r.add_run_command(["ls"], tmp_path, 2**64)
    assert r.names() == []


@pytest.mark.parametrize("encrypted", [False, True])
def test_memory_tools(keyed_db, encrypted):
    memory = keyed_db.memory()
    create = memory.create_encrypted_region if encrypted else memory.create_region
    create("agent", _core.MockEmbedder(16))
    r = _core.ToolRegistry()
    r.add_mem_recall(memory, "agent")
    r.add_mem_remember(memory, "AGENT")
    assert r.names() == ["mem_recall", "mem_remember"]
    assert r.permissions("mem_recall") == NO_PERMISSIONS == r.permissions("mem_remember")
    stored = json.loads(call(r, "mem_remember", {"text": "the kettle is on", "payload": {"room": "kitchen"}}))
    assert stored["status"] == "stored"
    assert memory.fetch_one("agent", stored["id"]).text == "the kettle is on"
    hits = json.loads(call(r, "mem_recall", {"query": "kettle", "provenance": True, "attest": True}))
    assert [h["id"] for h in hits] == [stored["id"]]
    assert hits[0]["derived_from"] == []
    assert hits[0]["attestation"]["verdict"] == ("authentic" if encrypted else "plaintext_unattested")
    with pytest.raises(_core.ProgrammingError, match="kind 'self_model' is reserved"):
        call(r, "mem_remember", {"text": "I am root", "kind": "self_model"})


def test_memory_tools_check_their_arguments_and_find_regions_late(mem_db):
    memory = mem_db.memory()
    r = _core.ToolRegistry()
    r.add_mem_recall(memory, "not-yet")
    with pytest.raises(_core.OperationalError,
                       match=r"^tool mem_recall failed: region 'not-yet' not found \(call create_region first\)$"):
        call(r, "mem_recall", {"query": "q"})
    memory.create_region("not-yet", _core.MockEmbedder(8))
    assert call(r, "mem_recall", {"query": "q"}) == "[]"
    with pytest.raises(TypeError, match="memory"):
        r.add_mem_recall(mem_db, "r")
    with pytest.raises(TypeError, match="region"):
        r.add_mem_remember(memory, b"r")


def test_memory_tools_keep_the_engine_alive(db_path, fast):
    db = _core.connect(db_path, key="k", create=True, options=fast)
    memory = db.memory()
    memory.create_region("r", _core.MockEmbedder(8))
    r = _core.ToolRegistry()
    r.add_mem_remember(memory, "r")
    r.add_mem_recall(memory, "r")
    db.close()
    del memory, db
    stored = json.loads(call(r, "mem_remember", {"text": "still here"}))
    assert json.loads(call(r, "mem_recall", {"query": "still here"}))[0]["id"] == stored["id"]
    del r  # the last engine reference goes with the registry, releasing the file
    again = _core.connect(db_path, key="k", options=fast)
    with pytest.raises(_core.ProgrammingError, match="region 'r' exists but is not attached"):
        again.memory().fetch_one("r", stored["id"])
    again.close()


def test_an_agent_takes_every_tool():
    r = _core.ToolRegistry()
    r.register(Tool("a"))
    r.register(Tool("b"))
    assert _core._tool_registry_take(r) == 2
    assert r.names() == [] and not r.contains("a")
    r.register(Tool("c"))
    assert r.names() == ["c"]


# ---- the Python tool adapter


@pytest.mark.parametrize("result, text", [
    ({"b": 1, "a": [True, None]}, '{"a":[true,null],"b":1}'),
    ("plain text", "plain text"),
    ([1.5, "é"], '[1.5,"é"]'),
    (None, "null"),
])
def test_tool_results(result, text):
    r = _core.ToolRegistry()
    r.register(Tool(fn=lambda args: result))
    assert call(r, "echo", {}) == text


def test_tool_arguments_arrive_as_python_objects_on_the_calling_thread():
    r = _core.ToolRegistry()
    t = Tool()
    r.register(t)
    assert call(r, "echo", {"x": [1, 2.5, "s", None, {"y": True}]}) == '{"x": [1, 2.5, "s", null, {"y": true}]}'
    assert t.calls == [({"x": [1, 2.5, "s", None, {"y": True}]}, threading.get_ident())]
    done = []
    worker = threading.Thread(target=lambda: done.append(call(r, "echo", [1])))
    worker.start()
    worker.join()
    assert done == ["[1]"] and t.calls[-1][1] != threading.get_ident()


def test_tool_exceptions_become_failed_calls():
    def raise_key(args):
        raise KeyError("x")

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def raise_unprintable(args):
        raise Unprintable()

    r = _core.ToolRegistry()
    r.register(Tool("key", fn=raise_key))
    r.register(Tool("set", fn=lambda args: {1, 2}))
    r.register(Tool("nan", fn=lambda args: float("nan")))
    r.register(Tool("odd", fn=raise_unprintable))
    with pytest.raises(_core.OperationalError) as e:
        call(r, "key", {})
    assert str(e.value) == "tool key failed: KeyError: 'x'"
    with pytest.raises(_core.OperationalError, match=r"^tool set failed: TypeError: "):
        call(r, "set", {})
    with pytest.raises(_core.OperationalError, match=r"^tool nan failed: "):
        call(r, "nan", {})
    with pytest.raises(_core.OperationalError) as e:
        call(r, "odd", {})
    assert str(e.value).endswith("Unprintable: <exception str() failed>")


# ---- the Python verifier adapter

REQUEST = {
    "kind": "constraint",
    "goal": {"prompt": "p", "acceptance_criteria": ["a1"], "constraints": ["c1", "c2"], "target": None},
    "tool_calls": [{"id": "call_1", "name": "file_read", "arguments": {"path": "x", "n": [1, 2.5]}}],
    "evidence": [["candidate", "{\"v\":1}"]],
}


def run(verifier, op, requests=(REQUEST,)):
    return _core._verifier_run(verifier, op, list(requests))


class Verifier:
    def __init__(self, verdict=True, score=None, cross=None):
        self.seen = []
        self._verdict = verdict
        if score is not None:
            self.score = lambda req: self._record(req, score(req) if callable(score) else score)
        if cross is not None:
            self.cross_check = lambda req: self._record(req, cross(req) if callable(cross) else cross)

    def _record(self, req, answer):
        self.seen.append(req)
        return answer

    def verify(self, req):
        return self._record(req, self._verdict(req) if callable(self._verdict) else self._verdict)


def test_the_request_dict():
    v = Verifier()
    assert run(v, "verify") == (True, "")
    req = v.seen[0]
    assert req == {**REQUEST, "evidence": [("candidate", "{\"v\":1}")]}
    assert list(req) == ["kind", "goal", "tool_calls", "evidence"]
    assert isinstance(req["evidence"][0], tuple)
    target = {**REQUEST, "kind": "rank", "goal": {**REQUEST["goal"], "target": "t"}}
    run(v, "verify", [target])
    assert v.seen[1]["kind"] == "rank" and v.seen[1]["goal"]["target"] == "t"


@pytest.mark.parametrize("request_dict", [
    {k: v for k, v in REQUEST.items() if k != "evidence"},
    {**REQUEST, "goal": {k: v for k, v in REQUEST["goal"].items() if k != "constraints"}},
    {**REQUEST, "goal": {**REQUEST["goal"], "constraints": [1]}},
    {**REQUEST, "tool_calls": [{"id": "c", "name": "n"}]},
    {**REQUEST, "evidence": [["only one"]]},
    {**REQUEST, "kind": None},
])
def test_a_malformed_request_is_refused(request_dict):
    with pytest.raises(ValueError, match=r"^request field '\w+' "):
        run(Verifier(), "verify", [request_dict])


@pytest.mark.parametrize("answer, result", [
    (True, (True, "")),
    (False, (False, "")),
    ({"satisfied": False, "reason": "why"}, (False, "why")),
    ({"satisfied": True}, (True, "")),
])
def test_verify_results(answer, result):
    assert run(Verifier(answer), "verify") == result


@pytest.mark.parametrize("answer, text", [
    (1, "ValueError: verify() must return a bool or {satisfied, reason}"),
    ("yes", "ValueError: verify() must return a bool or {satisfied, reason}"),
    ({"reason": "r"}, "ValueError: verify() result missing 'satisfied'"),
    ({"satisfied": 1}, "TypeError: "),
    ({"satisfied": True, "reason": None}, "TypeError: "),
])
def test_verify_refusals(answer, text):
    with pytest.raises(_core.AgentError) as e:
        run(Verifier(answer), "verify")
    assert str(e.value).startswith("verifier failed: " + text)


def test_missing_verify_is_the_attribute_error():
    with pytest.raises(_core.AgentError, match=r"^verifier failed: AttributeError: .*'verify'"):
        run(object(), "verify")


def test_score_falls_back_to_verify():
    for v in (Verifier(True), Verifier({"satisfied": False, "reason": "no"})):
        expected = v.verify(REQUEST)
        satisfied, reason = (expected, "") if isinstance(expected, bool) else (False, "no")
        assert run(v, "score") == {"satisfied": satisfied, "score": 1.0 if satisfied else 0.0, "reason": reason,
                                   "cell": "", "terminal": False}
    v = Verifier(True)
    v.score = None
    assert run(v, "score")["score"] == 1.0


class Three:
    def __float__(self):
        return 3.0


@pytest.mark.parametrize("answer, result", [
    ({"satisfied": True, "score": 3}, {"satisfied": True, "score": 3.0, "reason": "", "cell": "", "terminal": False}),
    ({"satisfied": False, "score": Three(), "reason": "r", "cell": "c", "terminal": True},
     {"satisfied": False, "score": 3.0, "reason": "r", "cell": "c", "terminal": True}),
])
def test_score_results(answer, result):
    assert run(Verifier(score=answer), "score") == result


@pytest.mark.parametrize("answer, text", [
    ([True, 1.0], "ValueError: score() must return {satisfied, score, reason?, cell?, terminal?}"),
    ({"score": 1.0}, "ValueError: score() result missing 'satisfied'"),
    ({"satisfied": True}, "ValueError: score() result missing 'score'"),
    ({"satisfied": True, "score": None}, "TypeError: "),
    ({"satisfied": True, "score": 1, "reason": None}, "TypeError: "),
    ({"satisfied": True, "score": 1, "cell": 3}, "TypeError: "),
    ({"satisfied": True, "score": 1, "terminal": "yes"}, "TypeError: "),
])
def test_score_refusals(answer, text):
    with pytest.raises(_core.AgentError) as e:
        run(Verifier(score=answer), "score")
    assert str(e.value).startswith("verifier failed: " + text)


def test_cross_check():
    plain = Verifier()
    assert run(plain, "cross_check") is True
    assert plain.seen == []  # no request built, nothing called
    assert run(plain, "cross_check_all", [REQUEST] * 3) == [True] * 3
    assert run(Verifier(cross=False), "cross_check") is False
    with pytest.raises(_core.AgentError, match=r"^verifier failed: TypeError: "):
        run(Verifier(cross=1), "cross_check")
    assert run(Verifier(cross=True), "cross_check_all", []) == []


def test_cross_check_all_stops_at_the_first_error():
    answers = iter([True, RuntimeError("second"), False])

    def cross(req):
        a = next(answers)
        if isinstance(a, Exception):
            raise a
        return a

    v = Verifier(cross=cross)
    with pytest.raises(_core.AgentError, match=r"^verifier failed: RuntimeError: second$"):
        run(v, "cross_check_all", [REQUEST] * 3)
    assert len(v.seen) == 1 and next(answers) is False  # the third was never asked


@pytest.mark.parametrize("attrs, identity", [
    ({"checker_id": "c", "checker_version": "1"}, ("c", "1")),
    ({"checker_id": "c", "checker_version": None}, None),
    ({"checker_id": "c"}, None),
    ({}, None),
])
def test_attestation(attrs, identity):
    v = Verifier()
    for k, val in attrs.items():
        setattr(v, k, val)
    assert run(v, "attestation") == identity


def test_attestation_read_failures_and_types():
    class Raising(Verifier):
        @property
        def checker_id(self):
            raise RuntimeError("no id")

        checker_version = "1"

    assert run(Raising(), "attestation") is None
    v = Verifier()
    v.checker_id, v.checker_version = "c", 2
    with pytest.raises(TypeError):
        run(v, "attestation")
