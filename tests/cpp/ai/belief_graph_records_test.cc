/*
 * Checks what a belief graph writes: the atom, payload, flags and edges behind each kind of
 * record, and the errors given for wrong or missing ids. Tests write through BeliefGraph and then
 * look underneath it, with fetch for single atoms, edges_of for links, and stored and edge_rows
 * for totals. The totals show that a refused or failed write leaves no partial record. Other tests
 * let several threads write one goal's status and make storage fail at each statement in turn.
 * Every test runs on a plain and on an encrypted region.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "graph_fixture.h"

namespace quorvel::ai::testing {
namespace {

using mem::EdgeKind;

// Turns the outgoing edges of one kind into text such as '7->3 refines 1;', so one string
// comparison covers ends, kind, weight and number of edges. A second edge would show as a second
// entry. If the read fails, the expectation records it and the result is empty.
std::string edges_of(const BeliefGraph& g, AtomId src, EdgeKind kind) {
  auto e = g.collect_edges(src, std::nullopt, kind);
  EXPECT_TRUE(e) << error_text(e);
  std::string s;
  for (const mem::MemoryEdge& m : e.value_or(std::vector<mem::MemoryEdge>{}))
    s += fmt::format("{}->{} {} {};", m.src, m.dst, mem::edge_kind_str(m.kind), m.weight);
  return s;
}

TEST_P(EachRegion, RecordsAreAtomsWithTheirPayloadsFlagsAndEdges) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(Goal{"prove it", {"a proof"}, {"no network"}, "lemma 3"}).value();
  const AtomId t1 = g.add_task(Task{"read", TaskStatus::Pending, 0, std::nullopt}, {}, goal).value();
  // The same dependency is given twice on purpose; only one depends_on edge may result, as checked
  // below.
  const AtomId deps[] = {t1, t1};
  const AtomId t2 = g.add_task(Task{"write", TaskStatus::Done, 2, "boom"}, deps, goal).value();
  const AtomId hyp = g.add_hypothesis(Hypothesis{"maybe", 0.25f}, goal).value();
  const AtomId ev = g.add_evidence(Evidence{"web", "seen"}, t1).value();
  const AtomId refl = g.add_reflection(Reflection{"learned", 0.5f}, t2).value();
  const AtomId cand = g.add_candidate("x = 1", 2.5).value();
  const AtomId nan_cand = g.add_candidate("x = ?", std::nan("")).value();
  const AtomId ver = g.add_verified_artifact(cand, VerifiedKind::Lemma, "z3", "4.8", 2.5).value();

  // The payload is compared as exact JSON text, with its keys in alphabetical order. The floats
  // are values such as 0.25 and 2.5 that binary holds exactly, so plain equality works.
  struct Case {
    AtomId id;
    std::string_view kind, text, payload;
    float importance, confidence;
    bool immutable;
  };
  // Importance depends on the kind: a hypothesis or reflection uses its confidence for both
  // importance and confidence, a candidate uses its score, and the others have 0. Only the goal in
  // this table is immutable.
  const Case cases[] = {
      {goal, "goal", "prove it",
       R"({"acceptance_criteria":["a proof"],"constraints":["no network"],"prompt":"prove it","target":"lemma 3"})",
       0.0f, 1.0f, true},
      {t1, "task", "read", R"({"attempts":0,"description":"read","last_error":null,"status":"pending"})", 0.0f, 1.0f,
       false},
      {t2, "task", "write", R"({"attempts":2,"description":"write","last_error":"boom","status":"done"})", 0.0f, 1.0f,
       false},
      {hyp, "hypothesis", "maybe", R"({"confidence":0.25,"summary":"maybe"})", 0.25f, 0.25f, false},
      {ev, "evidence", "seen", R"({"content":"seen","source":"web"})", 0.0f, 1.0f, false},
      {refl, "reflection", "learned", R"({"confidence":0.5,"insight":"learned"})", 0.5f, 0.5f, false},
      {cand, "candidate", "x = 1", R"({"score":2.5})", 2.5f, 1.0f, false},
      // The engine stores finite importances only; the payload keeps the score.
      {nan_cand, "candidate", "x = ?", R"({"score":null})", 0.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const mem::AtomHit h = fetch(region(), c.id);
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.text, c.text);
    EXPECT_EQ(text(h.payload), c.payload);
    EXPECT_EQ(h.importance, c.importance);
    EXPECT_EQ(h.confidence, c.confidence);
    EXPECT_EQ(h.immutable, c.immutable);
  }
  // The verified artifact is checked apart from the table because its payload holds the time of
  // the check, which differs on each run and can only be tested for being above zero.
  const mem::AtomHit v = fetch(region(), ver);
  EXPECT_EQ(v.kind, "verified_lemma");
  EXPECT_EQ(v.text, "x = 1");
  EXPECT_TRUE(v.immutable);
  const sql::JsonValue& p = v.payload;
  EXPECT_EQ(text(*json_member(p, "candidate")), std::to_string(cand));
  EXPECT_EQ(text(*json_member(p, "checker_id")), "\"z3\"");
  EXPECT_GT(json_unsigned(json_member(p, "checked_at_micros")).value_or(0), 0u);

  EXPECT_EQ(edges_of(g, t1, EdgeKind::Refines), fmt::format("{}->{} refines 1;", t1, goal));
  EXPECT_EQ(edges_of(g, t2, EdgeKind::DependsOn), fmt::format("{}->{} depends_on 1;", t2, t1));
  EXPECT_EQ(edges_of(g, hyp, EdgeKind::Refines), fmt::format("{}->{} refines 1;", hyp, goal));
  EXPECT_EQ(edges_of(g, ev, EdgeKind::DerivedFrom), fmt::format("{}->{} derived_from 1;", ev, t1));
  EXPECT_EQ(edges_of(g, refl, EdgeKind::DerivedFrom), fmt::format("{}->{} derived_from 1;", refl, t2));
  EXPECT_EQ(edges_of(g, ver, EdgeKind::DerivedFrom), fmt::format("{}->{} derived_from 1;", ver, cand));
  // The goal is the target of refines edges and never their source here, so nothing may come back
  // for it.
  EXPECT_EQ(edges_of(g, goal, EdgeKind::Refines), "");

  EXPECT_EQ(g.get_goal(goal).value(), (Goal{"prove it", {"a proof"}, {"no network"}, "lemma 3"}));
  EXPECT_EQ(g.get_task(t2).value(), (Task{"write", TaskStatus::Done, 2, "boom"}));
}

TEST_P(EachRegion, ReadersUpdatesAndTheirErrors) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(Goal{"g", {}, {}, std::nullopt}).value();
  const AtomId task = g.add_task(make_task("t"), {}, goal).value();

  // An id that does not exist is a successful read with no value. An atom of another kind is an
  // error instead, as the goal read as a task shows next.
  EXPECT_EQ(g.get_task(999999).value(), std::nullopt);
  EXPECT_EQ(g.get_goal(999999).value(), std::nullopt);
  auto as_task = g.get_task(goal);
  ASSERT_FALSE(as_task);
  EXPECT_EQ(as_task.error().text(), "malformed task payload: missing string 'description'");
  // update_task replaces the payload without decoding the old one, so a goal is refused for being
  // immutable and not for its shape.
  EXPECT_EQ(error_text(g.update_task(goal, make_task("t"))),
            fmt::format("atom {} is not live and mutable in region '{}'", goal, region()));
  EXPECT_EQ(error_text(g.set_task_status(999999, TaskStatus::Done)), "task 999999 not found");
  EXPECT_EQ(error_text(g.record_task_failure(999999, "x")), "task 999999 not found");

  // Each failure sets the status to Failed, adds one to the attempts and replaces the last error,
  // so two of them leave 2 and 'second'.
  ASSERT_TRUE(g.record_task_failure(task, "first"));
  ASSERT_TRUE(g.record_task_failure(task, "second"));
  EXPECT_EQ(g.get_task(task).value(), (Task{"t", TaskStatus::Failed, 2, "second"}));
  // Changing the status keeps the attempts and the last error, so a retried task still carries its
  // history.
  ASSERT_TRUE(g.set_task_status(task, TaskStatus::InProgress));
  EXPECT_EQ(g.get_task(task).value(), (Task{"t", TaskStatus::InProgress, 2, "second"}));
  EXPECT_EQ(fetch(region(), task).text, "t");
  // Atoms holding no task, immutable or not, give the reader's error and keep
  // their payload.
  const AtomId ev = g.add_evidence(Evidence{"web", "seen"}, task).value();
  // The goal is immutable and the evidence is not, yet both give the decoding error: the old task
  // is decoded before the write is tried.
  for (AtomId other : {goal, ev}) {
    EXPECT_EQ(error_text(g.set_task_status(other, TaskStatus::Done)),
              "malformed task payload: missing string 'description'");
    EXPECT_EQ(error_text(g.record_task_failure(other, "x")), "malformed task payload: missing string 'description'");
  }
  EXPECT_EQ(fetch(region(), ev).payload, *sql::parse_json_text(R"({"content":"seen","source":"web"})"));

  // One status atom per goal: created by the first status, rewritten after.
  EXPECT_EQ(g.get_goal_status(goal).value(), std::nullopt);
  // The second call rewrites the payload of the first call's atom. Its text stays 'active' while
  // the status read back is Achieved, so the payload is what counts.
  ASSERT_TRUE(g.set_goal_status(goal, GoalStatus::Active));
  ASSERT_TRUE(g.set_goal_status(goal, GoalStatus::Achieved));
  EXPECT_EQ(g.get_goal_status(goal).value(), GoalStatus::Achieved);
  auto statuses = mem::fetch_kind(*engine_, region(), "goal_status", std::nullopt, 10).value();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].text, "active");
  EXPECT_EQ(edges_of(g, statuses[0].id, EdgeKind::DerivedFrom),
            fmt::format("{}->{} derived_from 1;", statuses[0].id, goal));

  // The candidate must exist before the artifact is stored; the count below shows that nothing was
  // written.
  auto missing = g.add_verified_artifact(999999, VerifiedKind::Construction, "c", "1", 1.0);
  EXPECT_EQ(error_text(missing), "candidate atom 999999 not found");
  EXPECT_EQ(stored(region(), "verified_construction"), 0);

  // Making a graph over an unknown region does not fail by itself; the error comes with the first
  // write.
  BeliefGraph nowhere(engine_, "nowhere");
  EXPECT_EQ(error_text(nowhere.add_goal(make_goal("g"))), "region 'nowhere' not found (call create_region first)");
}

// Four threads make five writes each, with the odd ones setting Active and the even ones
// Abandoned. Which status wins is left open, but finding no status atom and creating one must act
// as a single step, or two threads could each create their own.
TEST_P(EachRegion, StatusWritersRacingCreateOneStatusAtom) {
  const AtomId goal = graph(region()).add_goal(make_goal("g")).value();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // Each thread has its own graph object, so the writers cannot rely on anything held inside
      // one BeliefGraph to keep them apart.
      const BeliefGraph g = graph(region());
      for (int j = 0; j < 5; ++j) EXPECT_TRUE(g.set_goal_status(goal, i % 2 ? GoalStatus::Active : GoalStatus::Abandoned));
    });
  // All threads must be joined before the count, and before the goal id they captured by reference
  // goes out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored(region(), "goal_status"), 1);
}

TEST_P(EachRegion, AnEdgeToADeadAtomLeavesNothing) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId gone = g.add_task(make_task("gone"), {}, goal).value();
  expire(region(), gone);
  // Counted after the expiry, so only edges added by the refused writes could change the total.
  const long edges = edge_rows();
  const AtomId deps[] = {gone};
  // The goal edge would be valid, but one dead dependency is enough to refuse the task together
  // with all its edges.
  EXPECT_EQ(error_text(g.add_task(make_task("t"), deps, goal)),
            fmt::format("atom {} is not live in region '{}'", gone, region()));
  EXPECT_EQ(error_text(g.add_evidence(Evidence{"s", "c"}, gone)),
            fmt::format("atom {} is not live in region '{}'", gone, region()));
  // The expired task still counts as stored, so 1 means that no second task was added.
  EXPECT_EQ(stored(region(), "task"), 1);
  EXPECT_EQ(stored(region(), "evidence"), 0);
  EXPECT_EQ(edge_rows(), edges);
}

// A storage failure at any statement of a record write, its edges included,
// leaves either the whole record or nothing.
TEST_P(EachRegion, AFailureAtAnyStatementLeavesNoOrphan) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId dep = g.add_task(make_task("dep"), {}, goal).value();
  const AtomId deps[] = {dep};
  // With -1 no statement fails. This first write succeeds and shows how many statements one
  // add_task runs, which sets the range of the loop below.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(g.add_task(make_task("probe"), deps, goal));
  const long statements = mem::testing::memory_statements_seen();
  ASSERT_GT(statements, 2);
  // Two tasks exist by now, dep and probe. From here on, tasks and edges hold the totals that
  // storage must show after each attempt.
  long tasks = 2, edges = edge_rows(), failures = 0;
  for (long n = 0; n < statements; ++n) {
    SCOPED_TRACE(n);
    mem::testing::fail_memory_statement_at(n);
    auto r = g.add_task(make_task("t"), deps, goal);
    // Injection is turned off before the totals are read, so that the checks cannot meet the
    // failure themselves.
    mem::testing::fail_memory_statement_at(-1);
    // A write may still succeed, and then it must be complete: one task and two edges, one to the
    // goal and one to dep. After a reported failure neither total may move.
    if (r) {
      tasks += 1;
      edges += 2;
    } else {
      ++failures;
    }
    EXPECT_EQ(stored(region(), "task"), tasks);
    EXPECT_EQ(edge_rows(), edges);
  }
  // Without at least one real failure the loop would pass while proving nothing.
  EXPECT_GT(failures, 0);
  // Every task left behind is whole: it refines the goal and depends on dep.
  const std::vector<TaskEntry> all = g.tasks().value();
  for (const TaskEntry& t : all) {
    // dep was created with no dependencies, so the check does not apply to it.
    if (t.id == dep) continue;
    EXPECT_EQ(edges_of(g, t.id, EdgeKind::DependsOn), fmt::format("{}->{} depends_on 1;", t.id, dep));
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, EachRegion, ::testing::Values("plain", "sealed"));

}  // namespace
}  // namespace quorvel::ai::testing
