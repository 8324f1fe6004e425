"""A child forked from a process that holds a database file: every engine
object it inherited refuses to work, its connect of the parent's file is
refused as any other process's, dropping what it inherited writes nothing,
and the parent's file stays whole. A child that opens its own file works.

Each scenario runs in a program of its own, so the test process never forks."""
import json
import re
import subprocess
import sys

import pytest

from rerevuziz import _core

from conftest import KEY

PROGRAM = r'''
import gc, hashlib, json, os, sys
from rerevuziz import _core

path, key = sys.argv[1], sys.argv[2]
options = _core.DatabaseOptions(argon2_profile="iot")

class PyModel:
    model_id = "py-model"
    def complete(self, request):
        return {"content": "done", "usage": {"input_tokens": 3, "output_tokens": 1, "cost_usd": 0.0}}

def snapshot():
    """Every file of the database (data, key, audit log, key stores) by content."""
    folder, name = os.path.split(path)
    return {f: hashlib.sha256(open(os.path.join(folder, f), "rb").read()).hexdigest()
            for f in sorted(os.listdir(folder)) if f.startswith(name)}

def attempt(call):
    try:
        value = call()
        return ["ok", repr(value)]
    except Exception as e:
        return [type(e).__name__, str(e)]

def in_child(body):
    """Runs body() in a forked child that exits through the interpreter's own
    exit (atexit, finalization); returns what body returned."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            out = body()
        except BaseException as e:
            out = {"child failed": repr(e)}
        with os.fdopen(write, "w") as w:
            json.dump(out, w)
        sys.exit(0)
    os.close(write)
    with os.fdopen(read) as r:
        out = json.load(r)
    _, status = os.waitpid(pid, 0)
    out["exit status"] = status
    return out

db = _core.connect(path, key=key, create=True, region_keys=True, options=options)
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200) "
           "SELECT x, 'parent' FROM c")
m = db.memory()
m.create_region("r", _core.MockEmbedder(8))
m.create_encrypted_region("a", _core.MockEmbedder(8))
m.remember("r", dict(kind="note", text="from the parent", payload={}))
maintenance = db.memory_maintenance()
graph = _core.BeliefGraph(m, "a")
agent = _core.Agent(m, "a", PyModel())
tools = _core.ToolRegistry()
tools.add_mem_remember(m, "r")
tools.add_mem_recall(m, "r")
result = db.query("SELECT count(*) FROM t")
before = snapshot()

def use_inherited():
    out = {
        "Database.execute": attempt(lambda: db.execute("INSERT INTO t VALUES (1000, 'child')")),
        "Database.query": attempt(lambda: db.query("SELECT count(*) FROM t").rows),
        "Database.memory": attempt(lambda: db.memory()),
        "Database.close": attempt(lambda: db.close()),
        "Memory.remember": attempt(lambda: m.remember("r", dict(kind="note", text="from the child", payload={}))),
        "Memory.recall": attempt(lambda: m.recall("r", text="note", k=1)),
        "Memory.count": attempt(lambda: m.count("r", "note")),
        "MemoryMaintenance.count": attempt(lambda: maintenance.count("r")),
        "BeliefGraph.verify_chain": attempt(lambda: graph.verify_chain()),
        "Agent.run": attempt(lambda: agent.run("state the answer")),
        "Agent over an inherited Memory": attempt(lambda: _core.Agent(m, "a", PyModel())),
        "connect of the parent's file": attempt(lambda: _core.connect(path, key=key)),
        "QueryResult.rows": attempt(lambda: result.rows),
    }
    own = _core.connect(os.path.join(os.path.dirname(path), "own.qdb"), key=key, create=True, options=options)
    own.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
    own.execute("INSERT INTO t VALUES (1), (2)")
    mine = own.memory()
    mine.create_region("r", _core.MockEmbedder(8))
    mine.remember("r", dict(kind="note", text="from the child", payload={}))
    out["own file"] = attempt(lambda: (own.query("SELECT count(*) FROM t").rows, mine.count("r", "note")))
    # The parent's memory tools reach the parent's file, whatever Memory the agent has.
    out["Agent with tools over an inherited Memory"] = attempt(lambda: _core.Agent(mine, "r", PyModel(), tools=tools))
    out["memory tool call"] = attempt(lambda: _core._tool_registry_call(tools, "mem_remember",
                                                                        {"kind": "note", "text": "from the child"}))
    own.close()
    return out

def drop_inherited():
    # Dropping the last reference of each inherited object, then the exit.
    global db, m, maintenance, graph, agent, tools, result
    del db, m, maintenance, graph, agent, tools, result
    gc.collect()
    return {}

report = {"used": in_child(use_inherited), "dropped": in_child(drop_inherited)}
report["files unchanged by the children"] = snapshot() == before
# The lock is still the parent's after the children dropped their copies.
report["connect after the drops"] = in_child(lambda: {"connect": attempt(lambda: _core.connect(path, key=key))})
db.execute("INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 201 UNION ALL SELECT x + 1 FROM c WHERE x < 500) "
           "SELECT x, 'parent' FROM c")
m.remember("r", dict(kind="note", text="from the parent again", payload={}))
del graph, agent, tools
db.close()
print(json.dumps(report))
'''


def run_program(path):
    child = subprocess.run([sys.executable, "-c", PROGRAM, path, KEY], capture_output=True, text=True, timeout=300)
    assert (child.returncode, child.stderr) == (0, "")
    return json.loads(child.stdout)


def test_forked_child_refuses_inherited_objects_and_leaves_the_parents_file_whole(tmp_path):
    path = str(tmp_path / "parent.qdb")
    report = run_program(path)

    used = report["used"]
    assert used.pop("exit status") == 0
    locked = ["OperationalError", f"database file is locked by another process; another process (a shell, an MCP "
                                  f"server or a program) has '{path}' open: close it there, then try again"]
    assert used.pop("connect of the parent's file") == locked
    assert used.pop("QueryResult.rows") == ["ok", "[(200,)]"]  # a value: it holds no file
    assert used.pop("own file") == ["ok", "([(2,)], 1)"]
    kind, message = used.pop("memory tool call")
    assert kind == "OperationalError" and message.startswith("tool mem_remember failed: this Memory was made by "), message
    for what, (kind, message) in used.items():
        # The object named is the one inherited: the Memory for an Agent made over it.
        name = "Memory" if what.endswith("Memory") else what.split(".")[0]
        assert kind == "ProgrammingError", (what, kind, message)
        assert message.startswith(f"this {name} was made by process "), (what, message)
        assert ("is a child forked from it and cannot use it (one process holds a database file at a time): close "
                "the database in the parent before forking, or open another file in the child") in message, (what, message)

    assert report["dropped"] == {"exit status": 0}
    assert report["files unchanged by the children"]
    assert report["connect after the drops"] == {"connect": locked, "exit status": 0}

    db = _core.connect(path, key=KEY, region_keys=True)
    try:
        assert db.integrity_check(quiet=True)["ok"]
        assert db.query("SELECT count(*), max(id), count(*) FILTER (WHERE v <> 'parent') FROM t").rows == [(500, 500, 0)]
        assert db.memory_maintenance().count("r") == 2
    finally:
        db.close()


HANDLER_PROGRAM = r'''
import os, sys
db = None
seen = []
def count_rows():
    seen.append(db.query("SELECT count(*) FROM t").rows[0][0])
# Registered before the module's import, so around the module's own fork
# callbacks: the forking thread's work there does not wait for its own fork.
os.register_at_fork(before=count_rows, after_in_parent=count_rows)
from rerevuziz import _core
db = _core.connect(sys.argv[1], key=sys.argv[2], create=True, options=_core.DatabaseOptions(argon2_profile="iot"))
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)")
db.execute("INSERT INTO t VALUES (1), (2)")
pid = os.fork()
if pid == 0:
    os._exit(0)
_, status = os.waitpid(pid, 0)
db.close()
print(seen, status)
'''


def test_fork_handlers_of_the_forking_thread_use_the_database(tmp_path):
    child = subprocess.run([sys.executable, "-c", HANDLER_PROGRAM, str(tmp_path / "h.qdb"), KEY],
                           capture_output=True, text=True, timeout=60)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "[2, 2] 0\n")


THREAD_FORK_PROGRAM = r'''
import ctypes, os, sys, threading, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process that has threads
from rerevuziz import _core
ending = sys.argv[1]
# The reference count of every class object of the module.
counts = [ctypes.c_ssize_t.from_address(id(getattr(_core, name))) for name in _core.__all__
          if isinstance(getattr(_core, name), type)]

def fork_here():
    pid = os.fork()
    if pid == 0:
        # Each class object as if a static of the module held its last
        # reference: one dropped when the child ends would free the class
        # with no interpreter lock to be had, and crash the child.
        for count in counts:
            count.value = 1
        if ending == "sys_exit":
            sys.exit(0)
        return  # the child's only thread ends, and the child with it (exit(), no interpreter exit)
    _, status = os.waitpid(pid, 0)
    print("child status", status, flush=True)

thread = threading.Thread(target=fork_here)
thread.start()
thread.join()
'''


@pytest.mark.parametrize("ending", ["return", "sys_exit"])
def test_a_child_forked_from_a_thread_ends_with_it_and_releases_no_python_object(ending):
    # That thread's end is the child's exit(), which destroys static objects
    # while no interpreter lock can be had (its thread state is gone): the
    # module's class objects stay referenced rather than be dropped there.
    child = subprocess.run([sys.executable, "-c", THREAD_FORK_PROGRAM, ending], capture_output=True, text=True,
                           timeout=60)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "child status 0\n")


THREAD_FORK_QUERY_PROGRAM = r"""
import os, sys, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # forking a process that has threads
from rerevuziz import _core
ending, cache = sys.argv[1], sys.argv[2]
options = _core.DatabaseOptions(argon2_profile="iot")

def cross_join():
    # A million rows of two columns: the result sits in a large row block,
    # which goes back to the large block cache when the result is dropped.
    db = _core.connect(key="k", options=options)
    result = db.query("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
                      "SELECT a.x, b.x FROM c a, c b")
    assert len(result) == 1000000
    del result
    db.close()

def fork_here():
    pid = os.fork()
    if pid == 0:
        cross_join()
        if ending == "sys_exit":
            sys.exit(0)
        return  # the child's only thread ends: the child must end with it
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child status", status, flush=True)
            return
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("the child did not end", flush=True)
            return
        time.sleep(0.01)

if cache == "warm":
    cross_join()
thread = threading.Thread(target=fork_here)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("cache", ["cold", "warm"])
@pytest.mark.parametrize("ending", ["return", "sys_exit"])
def test_a_child_forked_from_a_thread_ends_after_a_large_query(ending, cache):
    # The child's thread ends, and with it the child, whatever engine threads
    # its query or the parent's started: none of them waits for work for good.
    child = subprocess.run([sys.executable, "-c", THREAD_FORK_QUERY_PROGRAM, ending, cache], capture_output=True,
                           text=True, timeout=120)
    assert (child.returncode, child.stderr, child.stdout) == (0, "", "child status 0\n")


# A callback of the program's forks inside a call that writes. The child goes
# on with the call (its copy of the engine's state, the parent's file) and
# then tries to write through what it inherited; the parent finishes the same
# call and keeps writing, all before the child goes on ("parent_first") or
# after the child has ended, which it waits for inside the callback
# ("child_first"). Every write of the child's is refused, naming the two
# processes, and the file holds exactly what the parent wrote.
FORK_IN_CALLBACK_PROGRAM = r'''
import json, os, sys
from rerevuziz import _core

path, key, kind, order = sys.argv[1:5]
options = _core.DatabaseOptions(argon2_profile="iot")
db = _core.connect(path, key=key, create=True, region_keys=True, options=options)
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
m = db.memory()
child = {}  # in the child: the pipe its report goes to
parent = {}  # in the parent: the child's pid and pipes

def report_of(out_r, pid):
    with os.fdopen(out_r) as r:
        text = r.read()
    _, status = os.waitpid(pid, 0)
    return {"child": json.loads(text), "exit status": status}

def fork_here():
    """Forks once, in the first callback that calls it."""
    if child or parent:
        return
    go_r, go_w = os.pipe()
    out_r, out_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(go_w)
        os.close(out_r)
        child["out"] = out_w
        if order == "parent_first":
            os.read(go_r, 1)  # until the parent has finished the call and all its writes
        return
    os.close(go_r)
    os.close(out_w)
    parent.update(pid=pid, go=go_w, out=out_r)
    if order == "child_first":
        parent["report"] = report_of(out_r, pid)

def failure_text(e):
    texts = []
    while e is not None:
        texts.append(f"{type(e).__name__}: {e}")
        texts.append(str(getattr(e, "storage_error", "")))
        e = e.__cause__ or e.__context__
    return " | ".join(texts)

def attempt(call):
    try:
        call()
        return "ok"
    except Exception as e:
        return failure_text(e)

class ForkingEmbedder:
    dim, model_id, metric = 8, "forking", "cosine"
    def __init__(self):
        self.inner = _core.MockEmbedder(8)
    def embed_with_cancel(self, texts, cancel_token):
        fork_here()
        return self.inner.embed(texts)

def usage():
    return {"input_tokens": 3, "output_tokens": 1}

def call(name, arguments):
    return {"tool_calls": [{"id": "call_" + name, "name": name, "arguments": arguments}], "usage": usage()}

class ScriptedModel:
    model_id = "scripted"
    def __init__(self, fork_at_first):
        plan = {"goal": {"prompt": "Answer from the probe", "acceptance_criteria": ["the answer is stated"]},
                "tasks": [{"description": "run the probe"}, {"description": "state the answer", "deps": [0]}]}
        self.replies = [call("submit_plan", plan), call("probe", {}), {"content": "probed", "usage": usage()},
                        {"content": "42", "usage": usage()},
                        call("verdict", {"satisfied": True, "reason": "the answer is stated"})]
        self.fork_at_first = fork_at_first
    def complete(self, request):
        if self.fork_at_first:
            fork_here()
        return self.replies.pop(0)

class Probe:
    name, description, input_schema = "probe", "a probe", {"type": "object"}
    def __init__(self, forks):
        self.forks = forks
    def call(self, args):
        if self.forks:
            fork_here()
        return {"answer": 42}

def run_agent(region, model_forks, tool_forks):
    m.create_encrypted_region(region, _core.MockEmbedder(8))
    tools = _core.ToolRegistry()
    tools.register(Probe(tool_forks))
    return lambda: _core.Agent(m, region, ScriptedModel(model_forks), tools=tools).run("What does the probe say?")

class Checker:
    checker_id, checker_version = "sum", "1"
    def verify(self, request):
        return True
    def score(self, request):
        return {"satisfied": True, "score": float(json.loads(request["evidence"][0][1])["x"]), "reason": "ok"}

class Proposer:
    def __init__(self):
        self.n = 0
    def propose(self, ctx, llm):
        self.n += 1
        return [{"x": self.n}]

class ForkingChecker(Checker):
    def score(self, request):
        fork_here()
        return super().score(request)

class ForkingProposer(Proposer):
    def propose(self, ctx, llm):
        fork_here()
        return super().propose(ctx, llm)

def run_discovery(checker, proposer):
    m.create_encrypted_region("d", _core.MockEmbedder(8))
    config = _core.AgentConfig()
    config.set_verifier(checker)
    config.set_proposal_operator(proposer)
    goal = _core.DiscoveryGoal(_core.Goal("maximise x"), max_mints=2, max_idle_rounds=1)
    agent = _core.Agent(m, "d", _core.LLMClient.mock(), config=config, budget=_core.AgentBudget(max_proposals=3))
    return lambda: agent.run_discovery(goal)

class ForkingReranker:
    model_id = "forking"
    def rerank_with_cancel(self, query, passages, cancel_token):
        fork_here()
        return [float(len(p)) for p in passages]

def recalling():
    # A read: the child may finish it; its writes after it are refused.
    m.create_region("r", _core.MockEmbedder(8))
    m.remember_batch("r", [dict(kind="note", text=f"note {i}", payload={}) for i in range(5)])
    m.set_reranker(ForkingReranker())
    return lambda: m.recall("r", text="note", k=3)

def remembering(encrypted):
    (m.create_encrypted_region if encrypted else m.create_region)("r", ForkingEmbedder())
    return lambda: m.remember("r", dict(kind="note", text="from the call", payload={}))

the_call, region = {
    "embedder": (lambda: remembering(False), "r"),
    "embedder_encrypted_region": (lambda: remembering(True), "r"),
    "model": (lambda: run_agent("a", True, False), "a"),
    "tool": (lambda: run_agent("a", False, True), "a"),
    "proposer": (lambda: run_discovery(Checker(), ForkingProposer()), "d"),
    "verifier": (lambda: run_discovery(ForkingChecker(), Proposer()), "d"),
    "reranker": (recalling, "r"),
}[kind]
the_call = the_call()
m.create_region("p", _core.MockEmbedder(8))

def parent_writes(first):
    for i in range(first, first + 10):
        db.execute("INSERT INTO t VALUES ($1, 'parent')", [i])
        m.remember("p", dict(kind="note", text=f"parent {i}", payload={}))

outcome = attempt(the_call)
if child:
    # The call went on in the child; now the child tries writing through
    # what it inherited.
    report = {"call": outcome,
              "Database.execute": attempt(lambda: db.execute("INSERT INTO t VALUES (1000, 'child')")),
              "Memory.remember": attempt(lambda: m.remember("p", dict(kind="note", text="child", payload={})))}
    with os.fdopen(child["out"], "w") as w:
        json.dump(report, w)
    os._exit(0)
parent_writes(1)
parent_writes(11)
if order == "parent_first":
    # The child goes on with the call only now: what it would write lands
    # after everything the parent wrote.
    os.write(parent["go"], b"g")
    parent["report"] = report_of(parent["out"], parent["pid"])
state = {"t": db.query("SELECT count(*), count(*) FILTER (WHERE v <> 'parent') FROM t").rows[0],
         "atoms": {r: db.memory_maintenance().count(r) for r in (region, "p")}}
db.close()
print(json.dumps({"call": outcome, "forked": parent["report"], "state": state, "parent pid": os.getpid()}))
'''

FORK_KINDS = ["embedder", "embedder_encrypted_region", "model", "tool", "proposer", "verifier", "reranker"]


@pytest.mark.parametrize("order", ["parent_first", "child_first"])
@pytest.mark.parametrize("kind", FORK_KINDS)
def test_a_child_forked_inside_a_callback_writes_nothing_to_the_parents_file(kind, order, tmp_path):
    path = str(tmp_path / "parent.qdb")
    run = subprocess.run([sys.executable, "-c", FORK_IN_CALLBACK_PROGRAM, path, KEY, kind, order],
                         capture_output=True, text=True, timeout=300)
    # A discovery run tells its rounds on stderr.
    told = [line for line in run.stderr.splitlines() if not line.startswith("[discovery] ")]
    assert (run.returncode, told) == (0, []), run.stderr
    report = json.loads(run.stdout)
    assert report["call"] == "ok"
    forked = report["forked"]
    assert forked["exit status"] == 0
    refusal = (f"database file is locked by another process; process {{}} is a child forked from process "
               f"{report['parent pid']}, which opened this database, and cannot write to its files: close the "
               f"database in the parent before forking, or open another file in the child")
    call = forked["child"].pop("call")
    if kind != "reranker":  # a read, which the child may finish
        assert call != "ok" and re.search(re.escape(refusal).replace(r"\{\}", r"\d+"), call), call
    for what, outcome in forked["child"].items():
        assert outcome.startswith("ProgrammingError: this "), (what, outcome)

    db = _core.connect(path, key=KEY, region_keys=True)
    try:
        assert db.integrity_check(quiet=True)["ok"]
        assert db.verify_audit_log()["chain_valid"]
        assert db.query("SELECT count(*), count(*) FILTER (WHERE v <> 'parent') FROM t").rows[0] == tuple(
            report["state"]["t"]) == (20, 0)
        maintenance = db.memory_maintenance()
        assert {r: maintenance.count(r) for r in report["state"]["atoms"]} == report["state"]["atoms"]
        assert report["state"]["atoms"]["p"] == 20
    finally:
        db.close()
