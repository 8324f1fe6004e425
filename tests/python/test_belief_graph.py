"""BeliefGraph over a real encrypted memory region."""
import math
import threading
import time

import pytest

from rerevuziz import _core

C = _core
REGION = "beliefs"


@pytest.fixture
def memory(keyed_db):
    m = keyed_db.memory()
    m.create_encrypted_region(REGION, C.MockEmbedder(8))
    return m


@pytest.fixture
def graph(memory):
    return C.BeliefGraph(memory, REGION)


def kinds(memory, kind):
    return memory.fetch(REGION, kind, limit=100000)


def check(goal, self_model, action="act", prov=True, ok=True, count=0, bound=5):
    return C.CoInstantiationCheck(action, goal, self_model, prov, ok, count, bound)


def anchors(graph):
    goal = graph.add_goal(C.Goal("g"))
    sm = graph.set_self_model(C.SelfModel("me", goal_ref=goal))
    return goal, sm


# --- construction and region errors


def test_construction_and_region_errors(keyed_db, memory):
    with pytest.raises(TypeError) as e:
        C.BeliefGraph(object(), REGION)
    assert "while processing 'memory'" in e.value.__notes__
    with pytest.raises(TypeError):
        C.BeliefGraph(memory, 3)
    missing = C.BeliefGraph(memory, "nowhere")  # not looked up until used
    with pytest.raises(C.ProgrammingError, match="region 'nowhere' not found"):
        missing.tasks()
    # The region name folds as the engine folds it.
    assert C.BeliefGraph(memory, "BELIEFS").tasks() == []
    assert C.BeliefGraph.__text_signature__ == "(memory, region)"
    assert C.BeliefGraph.record_check.__doc__ == \
        "Record a co-instantiation check as an immutable, hash-linked audit atom."


def test_dropped_region_is_a_region_error(memory, graph):
    graph.add_goal(C.Goal("g"))
    memory.drop_region(REGION)
    with pytest.raises(C.ProgrammingError, match=f"region '{REGION}' not found"):
        graph.tasks()
    with pytest.raises(C.ProgrammingError, match=f"region '{REGION}' not found"):
        graph.evict_traces(C.TraceEvictionPolicy.keep_last_n(0))


# --- goals and tasks


def test_goal_round_trip_and_decoding(memory, graph):
    goal = C.Goal("prove it", acceptance_criteria=["a"], constraints=["c1", "c2"], target="t")
    gid = graph.add_goal(goal)
    got = graph.get_goal(gid)
    assert (got.prompt, got.acceptance_criteria, got.constraints, got.target) == ("prove it", ["a"], ["c1", "c2"], "t")
    assert got is not graph.get_goal(gid)
    atom = memory.fetch_one(REGION, gid)
    assert (atom.kind, atom.text, atom.immutable) == ("goal", "prove it", True)
    assert graph.get_goal(gid + 1000) is None
    tid = graph.add_task(C.Task("t"), [], gid)
    with pytest.raises(C.ProgrammingError) as e:
        graph.get_goal(tid)
    assert str(e.value) == "malformed goal payload: missing string 'prompt'"
    # Any atom with a prompt string reads as a goal.
    other = memory.remember(REGION, {"kind": "note", "text": "n", "payload": {"prompt": "p", "constraints": [1, "x"]}})
    assert graph.get_goal(other).constraints == ["x"]
    with pytest.raises(TypeError):
        graph.add_goal("not a goal")


def test_goal_status_is_one_atom_per_goal(memory, graph):
    gid = graph.add_goal(C.Goal("g"))
    assert graph.get_goal_status(gid) is None
    graph.set_goal_status(gid, "Achieved")
    assert graph.get_goal_status(gid) == "achieved"
    graph.set_goal_status(goal_id=gid, status="abandoned")
    assert graph.get_goal_status(gid) == "abandoned"
    statuses = kinds(memory, "goal_status")
    assert len(statuses) == 1 and statuses[0].payload["status"] == "abandoned"
    assert statuses[0].payload["goal_ref"] == gid
    with pytest.raises(ValueError) as e:
        graph.set_goal_status(gid, "Done")
    assert str(e.value) == "unknown goal status 'done' (active|achieved|abandoned)"
    # A missing goal fails the edge, and the status atom goes with it.
    with pytest.raises(C.DataError, match="is not live"):
        graph.set_goal_status(gid + 1000, "active")
    assert len(kinds(memory, "goal_status")) == 1
    other = graph.add_goal(C.Goal("other"))
    memory.remember(REGION, {"kind": "goal_status", "text": "x", "payload": {"goal_ref": other, "status": "Weird"}})
    with pytest.raises(C.ProgrammingError) as e:
        graph.get_goal_status(other)
    assert str(e.value) == "malformed goal_status payload: unknown status 'Weird'"


def test_task_lifecycle(memory, graph):
    gid = graph.add_goal(C.Goal("g"))
    tid = graph.add_task(C.Task("write", attempts=4294967295), (), gid)
    t = graph.get_task(tid)
    assert (t.description, t.status, t.attempts, t.last_error) == ("write", "pending", 4294967295, None)
    graph.update_task(tid, C.Task("renamed", status="in_progress"))
    assert memory.fetch_one(REGION, tid).text == "write"
    assert graph.get_task(tid).description == "renamed"
    graph.set_task_status(tid, "DONE")
    assert graph.get_task(tid).status == "done"
    graph.record_task_failure(tid, "boom")
    t = graph.get_task(tid)
    assert (t.status, t.attempts, t.last_error) == ("failed", 1, "boom")
    graph.update_task(tid, C.Task("x", attempts=4294967295))
    graph.record_task_failure(tid, "again")
    assert graph.get_task(tid).attempts == 4294967295
    assert graph.get_task(tid + 1000) is None
    with pytest.raises(C.ProgrammingError) as e:
        graph.get_task(gid)
    assert str(e.value) == "malformed task payload: missing string 'description'"
    for call in (lambda: graph.set_task_status(tid + 1000, "done"), lambda: graph.record_task_failure(tid + 1000, "e")):
        with pytest.raises(C.ProgrammingError) as e:
            call()
        assert str(e.value) == f"task {tid + 1000} not found"
    with pytest.raises(ValueError, match="unknown task status 'started'"):
        graph.set_task_status(tid, "started")
    with pytest.raises(C.DataError, match="not live and mutable"):
        graph.update_task(gid, C.Task("goal is immutable"))
    with pytest.raises(TypeError) as e:
        graph.add_task(C.Task("t"), "12", gid)
    assert "while processing 'deps'" in e.value.__notes__
    # A missing dependency fails its edge; nothing of the task stays.
    before = len(graph.tasks())
    with pytest.raises(C.DataError):
        graph.add_task(C.Task("orphan"), [tid, tid + 1000], gid)
    assert len(graph.tasks()) == before


def test_next_unblocked_tasks(graph):
    gid = graph.add_goal(C.Goal("g"))
    done = graph.add_task(C.Task("done", status="done"), [], gid)
    busy = graph.add_task(C.Task("busy", status="in_progress"), [], gid)
    ready = graph.add_task(C.Task("ready"), [done], gid)
    blocked = graph.add_task(C.Task("blocked"), [busy], gid)
    on_goal = graph.add_task(C.Task("on goal"), [gid], gid)
    free = graph.add_task(C.Task("free"), [], gid)
    assert [i for i, _ in graph.tasks()] == [done, busy, ready, blocked, on_goal, free]
    got = graph.next_unblocked_tasks()
    assert [i for i, _ in got] == [ready, free]
    assert all(isinstance(t, C.Task) and t.status == "pending" for _, t in got)
    assert blocked not in dict(got)


def test_task_limit(memory, graph):
    atom = {"kind": "task", "text": "t",
            "payload": {"description": "t", "status": "pending", "attempts": 0, "last_error": None}}
    memory.remember_batch(REGION, [atom] * 10000)
    assert len(graph.tasks()) == 10000
    memory.remember(REGION, atom)
    for call in (graph.tasks, graph.next_unblocked_tasks, lambda: graph.evidence_for_goal(1)):
        with pytest.raises(C.OperationalError) as e:
            call()
        assert str(e.value) == "belief graph exceeds 10000 task atoms"


# --- hypotheses, evidence, reflections and candidates


def test_beliefs_and_evidence_for_goal(memory, graph):
    gid = graph.add_goal(C.Goal("g"))
    hid = graph.add_hypothesis(C.Hypothesis("maybe", 0.3), gid)
    h = memory.fetch_one(REGION, hid)
    assert (h.kind, h.text, h.immutable) == ("hypothesis", "maybe", False)
    assert h.payload["summary"] == "maybe" and h.payload["confidence"] == pytest.approx(0.3, abs=1e-7)
    assert h.importance == h.confidence == pytest.approx(0.3)
    with pytest.raises(C.DataError, match="is not live"):
        graph.add_hypothesis(C.Hypothesis("x"), gid + 1000)

    t1 = graph.add_task(C.Task("t1"), [], gid)
    t2 = graph.add_task(C.Task("t2"), [], gid)
    e1 = graph.add_evidence(C.Evidence("web", "first"), t1)
    graph.add_evidence(C.Evidence("tool", "second"), t1)
    graph.add_reflection(C.Reflection("hmm", 0.5), t1)
    no_source = memory.remember(REGION, {"kind": "evidence", "text": "bare", "payload": {}})
    memory.link(REGION, no_source, t2, "derived_from")
    graph.add_evidence(C.Evidence("direct", "on goal"), gid)
    sm = graph.set_self_model(C.SelfModel("me"))
    graph.record_check(check(gid, sm), t1)
    assert graph.evidence_for_goal(gid) == [("web", "first"), ("tool", "second"), ("", "bare")]
    assert memory.fetch_one(REGION, e1).payload == {"source": "web", "content": "first"}
    assert graph.evidence_for_goal(gid + 1000) == []


def test_candidates_and_top_scored(memory, graph):
    ids = [graph.add_candidate(f"c{i}", s) for i, s in enumerate([0.5, 0.9, 0.9, 0.1])]
    assert graph.top_scored(["candidate"], 3) == [(ids[1], "c1", 0.9), (ids[2], "c2", 0.9), (ids[0], "c0", 0.5)]
    assert graph.top_scored(["candidate"], 0) == [] and graph.top_scored([], 5) == []
    nan = graph.add_candidate("nan", math.nan)
    assert memory.fetch_one(REGION, nan).payload == {"score": None}
    notes = [memory.remember(REGION, {"kind": "note", "text": t}) for t in ("n1", "n2")]
    assert graph.top_scored(("note", "note"), 10) == [(notes[0], "n1", 0.0), (notes[1], "n2", 0.0)] * 2
    assert graph.top_scored(["candidate"], 10)[-1] == (nan, "nan", 0.0)
    with pytest.raises(TypeError):
        graph.top_scored("candidate", 1)
    with pytest.raises(OverflowError) as e:
        graph.top_scored(["candidate"], -1)
    assert "while processing 'k'" in e.value.__notes__


def test_recall_relevant_keeps_to_narrative_kinds(memory, graph):
    gid = graph.add_goal(C.Goal("apples and pears"))
    graph.add_evidence(C.Evidence("s", "apples are red"), gid)
    graph.add_reflection(C.Reflection("apples again"), gid)
    memory.remember(REGION, {"kind": "fact", "text": "apples grow on trees"})
    memory.remember(REGION, {"kind": "note", "text": "apples apples apples"})
    hits = graph.recall_relevant("apples", 10)
    assert hits and all(isinstance(h, C.AtomHit) for h in hits)
    assert {h.kind for h in hits} <= {"evidence", "fact", "reflection"}
    assert graph.recall_relevant("apples", 0) == []


# --- audit chain


def test_audit_chain_records_links_and_exports(memory, graph):
    gid, sm = anchors(graph)
    action = graph.add_task(C.Task("act"), [], gid)
    first = check(gid, sm, "a1")
    a1 = graph.record_check(first, action)
    a2 = graph.record_check(check(gid, sm, "a2", count=9, bound=1), action_atom=action)
    assert (first.timestamp_micros, first.prev_hash, first.this_hash) == (0, "", "")
    trail = graph.export_audit_trail()
    assert [c.action_id for c in trail] == ["a1", "a2"]
    assert trail[0].prev_hash == "" and len(trail[0].this_hash) == 64
    assert trail[1].prev_hash == trail[0].this_hash and trail[1].verdict == "drift"
    assert abs(trail[0].timestamp_micros - time.time() * 1e6) < 60e6
    atom = memory.fetch_one(REGION, a1)
    assert (atom.kind, atom.text, atom.immutable, atom.confidence) == ("audit", "a1", True, 1.0)
    assert memory.fetch_one(REGION, a2).confidence == 0.0
    report = graph.verify_chain()
    assert (report.valid, report.total_checks, report.breaches) == (True, 2, [])
    assert repr(report) == "ChainReport(valid=true, total_checks=2, breaches=0)"
    assert graph.has_provenance(a1, gid) and graph.has_provenance(action, gid)
    assert not graph.has_provenance(gid, action)
    assert not graph.has_provenance(action, sm)  # no refines edge


def test_record_check_anchor_errors_store_nothing(memory, graph):
    gid, sm = anchors(graph)
    task = graph.add_task(C.Task("mutable"), [], gid)
    cases = [
        (check(task, sm), f"goal {task} is mutable; co-instantiation anchors must be immutable"),
        (check(gid + 1000, sm), f"goal {gid + 1000} not found"),
        (check(gid, task), f"self-model {task} is mutable; co-instantiation anchors must be immutable"),
        (check(gid, sm + 1000), f"self-model {sm + 1000} not found"),
    ]
    for c, text in cases:
        with pytest.raises(C.ProgrammingError) as e:
            graph.record_check(c, task)
        assert str(e.value) == text
    # A missing action fails its edge and leaves no audit atom.
    with pytest.raises(C.DataError):
        graph.record_check(check(gid, sm), task + 1000)
    assert kinds(memory, "audit") == []
    assert graph.verify_chain().total_checks == 0


def test_verify_chain_reports_tampered_atoms(memory, graph):
    gid, sm = anchors(graph)
    spare_goal = graph.add_goal(C.Goal("spare"))
    action = graph.add_task(C.Task("act"), [], gid)
    ids = [graph.record_check(check(gid, sm, f"a{i}"), action) for i in range(3)]
    payload = memory.fetch_one(REGION, ids[1]).payload
    # A forged record: a copy of a real one with another action id, stored
    # mutable, outside the chain's writer.
    forged = memory.remember(REGION, {"kind": "audit", "text": "forged", "immutable": False,
                                      "payload": dict(payload, action_id="forged")})
    # A record of the chain erased from the middle.
    memory.forget(REGION, [ids[1]], force=True)
    after = graph.record_check(check(spare_goal, sm, "late"), action)
    # An anchor erased after the fact.
    memory.forget(REGION, [spare_goal], force=True)
    report = graph.verify_chain()
    assert not report.valid and report.total_checks == 4
    assert report.breaches == [
        (forged, "audit atom is not immutable"),
        (after, f"goal anchor {spare_goal} is missing"),
        (ids[2], "prev_hash does not link to predecessor"),
        (forged, "prev_hash does not link to predecessor"),
        (forged, "this_hash does not match recomputed hash"),
        (after, "prev_hash does not link to predecessor"),
    ]
    assert repr(report) == "ChainReport(valid=false, total_checks=4, breaches=6)"
    malformed = memory.remember(REGION, {"kind": "audit", "text": "x", "immutable": True, "payload": {"a": 1}})
    with pytest.raises(C.ProgrammingError, match="malformed audit payload"):
        graph.verify_chain()
    memory.forget(REGION, [malformed], force=True)


def test_two_graphs_append_from_threads_leave_one_chain(memory):
    g1, g2 = C.BeliefGraph(memory, REGION), C.BeliefGraph(memory, "Beliefs")
    gid, sm = anchors(g1)
    action = g1.add_task(C.Task("act"), [], gid)
    per_thread = 8
    errors = []

    def append(g, tag):
        try:
            for i in range(per_thread):
                g.record_check(check(gid, sm, f"{tag}{i}"), action)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=append, args=(g, t)) for g, t in ((g1, "x"), (g2, "y"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    report = C.BeliefGraph(memory, REGION).verify_chain()
    assert (report.valid, report.total_checks) == (True, 2 * per_thread)


def test_other_threads_run_during_a_long_verify(memory, graph):
    gid, sm = anchors(graph)
    action = graph.add_task(C.Task("act"), [], gid)
    graph.record_check(check(gid, sm), action)
    payload = memory.fetch_one(REGION, kinds(memory, "audit")[0].id).payload
    # Many stored records make the replay long; their breaches do not matter here.
    for _ in range(4):
        memory.remember_batch(REGION, [{"kind": "audit", "text": "copy", "immutable": True, "payload": payload}] * 1000)
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.01)
        before = ticks
        start = time.perf_counter()
        report = graph.verify_chain()
        elapsed = time.perf_counter() - start
        during = ticks - before
    finally:
        stop.set()
        counter.join()
    assert report.total_checks == 4001
    # With the interpreter lock held for the whole replay the counter could
    # not move at all.
    assert elapsed > 0.005 and during > 100


# --- self-model chain


def test_self_model_chain(memory, graph):
    assert graph.current_self_model_id() is None and graph.current_self_model() is None
    assert graph.verify_self_model_chain() is None
    with pytest.raises(C.ProgrammingError) as e:
        graph.supersede_self_model(C.SelfModel("v2"))
    assert str(e.value) == "no self-model exists to supersede; call set_self_model first"
    v1 = graph.set_self_model(C.SelfModel("v1", goal_ref=5))
    with pytest.raises(C.ProgrammingError) as e:
        graph.set_self_model(C.SelfModel("again"))
    assert str(e.value) == "a self-model already exists; it is write-once (use supersede_self_model)"
    v2 = graph.supersede_self_model(C.SelfModel("v2"))
    fresh = C.BeliefGraph(memory, REGION)
    assert fresh.current_self_model_id() == v2
    model = fresh.current_self_model()
    assert (model.identity, model.goal_ref) == ("v2", None)
    assert fresh.verify_self_model_chain() is None
    atom = memory.fetch_one(REGION, v1)
    assert (atom.kind, atom.immutable, atom.payload) == ("self_model", True, {"identity": "v1", "goal_ref": 5})
    assert memory.fetch_edges(REGION, src=v2, kind="supersedes")[0]["dst"] == v1


def test_a_graph_that_missed_a_supersede_is_refused(memory):
    # Both graphs resolved v1; the first supersedes it, and the second, which
    # never saw v2, is refused instead of replacing a version it never read.
    a, b = C.BeliefGraph(memory, REGION), C.BeliefGraph(memory, REGION)
    v1 = a.set_self_model(C.SelfModel("v1"))
    assert a.current_self_model_id() == b.current_self_model_id() == v1
    v2 = a.supersede_self_model(C.SelfModel("v2"))
    assert b.current_self_model_id() == v1
    with pytest.raises(C.ProgrammingError) as e:
        b.supersede_self_model(C.SelfModel("v3"))
    assert str(e.value) == f"self-model {v1} is already superseded; cannot branch"
    assert a.current_self_model().identity == "v2"
    # The chain stays single-headed; a graph made now builds on v2.
    fresh = C.BeliefGraph(memory, REGION)
    v3 = fresh.supersede_self_model(C.SelfModel("v3"))
    assert b.verify_self_model_chain() is None and C.BeliefGraph(memory, REGION).current_self_model_id() == v3
    assert [e["dst"] for e in memory.fetch_edges(REGION, kind="supersedes")] == [v1, v2]
    with pytest.raises(C.ProgrammingError, match=f"self-model {v2} is already superseded"):
        a.supersede_self_model(C.SelfModel("v4"))


def test_branched_self_model_chain_is_an_integrity_error(memory, graph):
    graph.set_self_model(C.SelfModel("v1"))
    # A second head written around the graph.
    memory.remember(REGION, {"kind": "self_model", "text": "rogue", "immutable": True,
                             "payload": {"identity": "rogue", "goal_ref": None}})
    with pytest.raises(C.IntegrityError) as e:
        C.BeliefGraph(memory, REGION).verify_self_model_chain()
    assert str(e.value) == "self-model version chain is not single-headed (corruption)"


# --- verified artifacts


def test_verified_artifacts(memory, graph):
    cand = graph.add_candidate("x = 1", 0.75)
    before = time.time() * 1e6
    vid = graph.add_verified_artifact(cand, "LEMMA", "checker", "1.2", 0.75)
    out = graph.export_verified_artifact(vid)
    assert (out.atom, out.kind, out.artifact, out.score) == (vid, "lemma", "x = 1", 0.75)
    assert (out.checker_id, out.checker_version) == ("checker", "1.2")
    assert abs(out.checked_at_micros - before) < 60e6
    atom = memory.fetch_one(REGION, vid)
    assert (atom.kind, atom.immutable) == ("verified_lemma", True)
    assert memory.fetch_edges(REGION, src=vid)[0]["dst"] == cand
    c2 = graph.export_verified_artifact(graph.add_verified_artifact(cand, "construction", "c", "", 2.0))
    assert (c2.kind, c2.checker_version) == ("construction", "")
    gid = graph.add_goal(C.Goal("g"))
    for atom_id in (cand, gid, vid + 1000):
        assert graph.export_verified_artifact(atom_id) is None
    with pytest.raises(ValueError) as e:
        graph.add_verified_artifact(cand, "proof", "c", "v", 1.0)
    assert str(e.value) == "unknown verified kind 'proof' (construction|lemma)"
    with pytest.raises(C.ProgrammingError) as e:
        graph.add_verified_artifact(vid + 1000, "lemma", "c", "v", 1.0)
    assert str(e.value) == f"candidate atom {vid + 1000} not found"
    assert len(kinds(memory, "verified_lemma")) == 1
    bare = memory.remember(REGION, {"kind": "verified_construction", "text": "t", "payload": {"score": "high"}})
    e = graph.export_verified_artifact(bare)
    assert (e.score, e.checker_id, e.checker_version, e.checked_at_micros) == (0.0, "", "", 0)


# --- traces and eviction


def record(graph, n, costs=None, model="m"):
    return [graph.record_llm_call(f"h{i}", model, {"i": i}, None if costs is None else costs[i]) for i in range(n)]


def trace_texts(memory):
    return [a.text for a in kinds(memory, "llm_trace")]


def test_trace_recording_and_reading(memory, graph):
    assert graph.load_llm_traces() == [] and graph.llm_model_id() is None
    tid = graph.record_llm_call("hash", "m1", {"content": ("a", None)})
    atom = memory.fetch_one(REGION, tid)
    assert (atom.kind, atom.text, atom.immutable) == ("llm_trace", "hash", True)
    assert atom.payload["cost_usd"] is None and "prompt" not in atom.payload
    graph.record_llm_call("hash", "m2", None, cost_usd=0.5, prompt={"id": "planner"})
    assert memory.fetch_one(REGION, tid + 0).payload["model_id"] == "m1"
    assert graph.load_llm_traces() == [("hash", {"content": ["a", None]}), ("hash", None)]
    assert graph.llm_model_id() == "m2"
    latest = kinds(memory, "llm_trace")[-1].payload
    assert (latest["cost_usd"], latest["prompt"]) == (0.5, {"id": "planner"})
    memory.remember(REGION, {"kind": "llm_trace", "text": "no response", "payload": {"model_id": 3}})
    assert len(graph.load_llm_traces()) == 2 and graph.llm_model_id() is None
    with pytest.raises(TypeError) as e:
        graph.record_llm_call("h", "m", {1, 2})
    assert "while processing 'response'" in e.value.__notes__


@pytest.mark.parametrize("policy, costs, kept", [
    (C.TraceEvictionPolicy.keep_last_n(2), None, ["h3", "h4"]),
    (C.TraceEvictionPolicy.keep_last_n(5), None, ["h0", "h1", "h2", "h3", "h4"]),
    (C.TraceEvictionPolicy.keep_last_n(0), None, []),
    (C.TraceEvictionPolicy.by_age(-1), None, []),
    (C.TraceEvictionPolicy.by_age(3600 * 10 ** 6), None, ["h0", "h1", "h2", "h3", "h4"]),
    (C.TraceEvictionPolicy.by_total_cost(1.0), [9.0, 0.5, 0.2, 0.6, 0.3], ["h3", "h4"]),
    (C.TraceEvictionPolicy.by_total_cost(float("nan")), [0, 0, 0, 0, 0], []),
    (C.TraceEvictionPolicy.by_total_cost(0.0), [None, None, None, None, None], ["h0", "h1", "h2", "h3", "h4"]),
])
def test_evict_traces_by_policy(memory, graph, policy, costs, kept):
    gid, sm = anchors(graph)
    record(graph, 5, costs)
    removed = graph.evict_traces(policy)
    assert removed == 5 - len(kept)
    assert trace_texts(memory) == kept
    # Nothing but traces is touched.
    assert graph.current_self_model_id() == sm and graph.get_goal(gid) is not None


def test_evict_traces_checks_the_cancel_token_before_erasing(keyed_db, memory, graph):
    record(graph, 3)
    token = C.CancelToken()
    token.cancel()
    keyed_db.set_cancel(token)
    try:
        assert graph.evict_traces(C.TraceEvictionPolicy.keep_last_n(3)) == 0
        with pytest.raises(C.OperationalError) as e:
            graph.evict_traces(C.TraceEvictionPolicy.keep_last_n(1))
        assert str(e.value) == "the operation was cancelled"
    finally:
        keyed_db.set_cancel(None)
    assert len(trace_texts(memory)) == 3
    assert graph.evict_traces(C.TraceEvictionPolicy.keep_last_n(1)) == 2


def test_evict_guarded(memory, graph):
    P = C.EvictionPolicy
    gid = graph.add_goal(C.Goal("g"))
    sm = graph.set_self_model(C.SelfModel("me"))
    graph.record_check(check(gid, sm), gid)
    other = C.BeliefGraph(memory, REGION)
    assert other.current_self_model_id() == sm
    memory.remember(REGION, {"kind": "fact", "text": "old", "importance": 0.0, "confidence": 0.0})
    text = "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"
    with pytest.raises(C.ProgrammingError) as e:
        graph.evict_guarded(P.purge_region())
    assert str(e.value) == text
    assert graph.verify_chain().total_checks == 1
    # Other rules go through whatever force says.
    assert graph.evict_guarded(P.low_importance(0.5, 0.5), force=False) == 1
    assert graph.evict_guarded(P.expired(), True) == 0
    assert graph.evict_guarded(P.purge_region(), force=True) == 3  # goal, self-model, audit
    assert graph.verify_chain().total_checks == 0 and graph.current_self_model_id() is None
    # Another graph's cached head went with the purge too.
    assert other.current_self_model_id() is None
    # A chain begun after the purge starts afresh.
    gid, sm = anchors(graph)
    graph.record_check(check(gid, sm), gid)
    assert graph.export_audit_trail()[0].prev_hash == ""
    assert graph.verify_chain().valid
    graph.evict_guarded(P.purge_region(), force=True)
    # A region without any of the guarded kinds purges without force.
    graph.add_candidate("c", 1.0)
    assert graph.evict_guarded(P.purge_region()) == 1
    with pytest.raises(TypeError):
        graph.evict_guarded(C.TraceEvictionPolicy.keep_last_n(1))
    with pytest.raises(TypeError):
        graph.evict_guarded(P.expired(), force=1)


@pytest.mark.parametrize("kind", ["self_model", "verified_construction", "verified_lemma"])
def test_evict_guarded_protects_each_kind(memory, graph, kind):
    memory.remember(REGION, {"kind": kind, "text": "k", "immutable": True, "payload": {"identity": "k"}})
    with pytest.raises(C.ProgrammingError, match="eviction refused"):
        graph.evict_guarded(C.EvictionPolicy.purge_region())
