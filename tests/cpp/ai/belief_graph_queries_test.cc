/*
 * Checks what a belief graph answers when it is read: task lists, tasks ready to run, provenance,
 * evidence for a goal, score rankings, recall and the task limit. The parameterised tests run once
 * on the plain region and once on the encrypted one, and both must give the same answers.
 * Well-formed records go in through BeliefGraph, while odd payloads are written straight with
 * mem::remember, so a test can store shapes that the graph's own writers are not asked to make.
 * Two tests build their expected answer by fetching the atoms and decoding each payload whole,
 * then hold the graph's faster-looking reads to that reference. Expected lists are in order, so
 * the order of the writes in a test matters.
 */
#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "mem/core/read_limits.h"
#include "mem/recall/fetch.h"
#include "mem/write/remember.h"

namespace quorvel::ai::testing {
namespace {

// Keeps the order of the entries, so a comparison against a list of ids checks the order of the
// result as well as its members.
std::vector<AtomId> ids(const std::vector<TaskEntry>& entries) {
  std::vector<AtomId> out;
  for (const TaskEntry& e : entries) out.push_back(e.id);
  return out;
}

using Queries = EachRegion;

// An empty region gives successful, empty results and not errors, even for a goal id that was
// never written.
TEST_P(Queries, EmptyGraph) {
  const BeliefGraph g = graph(region());
  EXPECT_TRUE(g.tasks().value().empty());
  EXPECT_TRUE(g.next_unblocked_tasks().value().empty());
  EXPECT_TRUE(g.evidence_for_goal(1).value().empty());
  EXPECT_TRUE(g.top_scored(std::vector<std::string>{"candidate"}, 5).value().empty());
}

// Builds one task for each case: a has no dependency, b waits on a pending task, c names the goal
// as a dependency, d is already done, and e waits on d.
TEST_P(Queries, ReadyTasksFollowTheirDependencies) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId a = g.add_task(make_task("a"), {}, goal).value();
  const AtomId on_a[] = {a};
  const AtomId b = g.add_task(make_task("b"), on_a, goal).value();
  const AtomId on_goal[] = {goal};
  const AtomId c = g.add_task(make_task("c"), on_goal, goal).value();
  const AtomId d = g.add_task(make_task("d", TaskStatus::Done), {}, goal).value();
  const AtomId on_d[] = {d};
  const AtomId e = g.add_task(make_task("e"), on_d, goal).value();

  // Only a and e are ready at first. b waits for a, c waits for the goal, which never becomes a
  // done task, and d is left out because it is not pending.
  EXPECT_EQ(ids(g.tasks().value()), (std::vector<AtomId>{a, b, c, d, e}));
  EXPECT_EQ(ids(g.next_unblocked_tasks().value()), (std::vector<AtomId>{a, e}));
  // Neither Failed nor InProgress releases b, since only a Done dependency does. a drops out as
  // well, because a task must itself be pending to be ready.
  for (TaskStatus s : {TaskStatus::Failed, TaskStatus::InProgress}) {
    ASSERT_TRUE(g.set_task_status(a, s));
    EXPECT_EQ(ids(g.next_unblocked_tasks().value()), (std::vector<AtomId>{e}));
  }
  // Finishing a swaps it for b in the result: a is no longer pending and b's one dependency is
  // done.
  ASSERT_TRUE(g.set_task_status(a, TaskStatus::Done));
  EXPECT_EQ(ids(g.next_unblocked_tasks().value()), (std::vector<AtomId>{b, e}));
  // A dependency that is no longer live no longer blocks; the goal always does.
  expire(region(), d);
  // e stays ready although d has expired, and c is still missing because its dependency is the
  // live goal.
  EXPECT_EQ(ids(g.next_unblocked_tasks().value()), (std::vector<AtomId>{b, e}));
  (void)c;
}

// One undecodable task fails the whole query instead of being skipped. Status names are
// case-sensitive, so 'Done' is unknown where 'done' would decode.
TEST_P(Queries, MalformedTaskFailsTheTaskQueries) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(make_goal("g")).value();
  ASSERT_TRUE(g.add_task(make_task("a"), {}, goal));
  mem::NewAtom bad;
  bad.kind = "task";
  bad.text = "bad";
  bad.payload = json(R"({"description":"bad","status":"Done"})");
  // Goes round add_task, which takes a typed status and so could not be given this one.
  ASSERT_TRUE(mem::remember(*engine_, region(), bad, {}, nullptr));
  EXPECT_EQ(error_text(g.tasks()), "malformed task payload: unknown status 'Done'");
  EXPECT_EQ(error_text(g.next_unblocked_tasks()), "malformed task payload: unknown status 'Done'");
  // Evidence is found by way of the tasks, so the bad task fails this query too, although its
  // payload says nothing of the goal.
  EXPECT_EQ(error_text(g.evidence_for_goal(goal)), "malformed task payload: unknown status 'Done'");
}

// The atom's text differs from every description used in the payloads, so a reader that took the
// description from the text would be caught.
mem::NewAtom task_with_payload(std::string_view payload) {
  mem::NewAtom a;
  a.kind = "task";
  a.text = "atom text";
  a.payload = json(payload);
  return a;
}

// Tasks read from their stored payloads come out as decoding each payload
// whole does, with or without a read budget, in every shape a payload may
// take: members beside the task's, counts that are not plain, errors that
// are not strings, nested values.
TEST_P(Queries, TasksReadEveryPayloadShapeAsTheDecodedPayload) {
  const BeliefGraph g = graph(region());
  // The counts probe the edges of integer reading: 4294967297 is 2^32 + 1 and would wrap to 1 in
  // 32 bits, and 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit value. What each decodes
  // to is not spelled out here; decode_task decides it below.
  const char* payloads[] = {
      R"({"description":"plain","status":"pending"})",
      R"({"attempts":3,"description":"counted","last_error":"boom","status":"failed"})",
      R"({"attempts":4294967297,"description":"wide count","status":"done"})",
      R"({"attempts":-2,"description":"negative count","status":"pending"})",
      R"({"attempts":2.0,"description":"real count","status":"pending"})",
      R"({"attempts":2.5,"description":"fraction","status":"in_progress"})",
      R"({"attempts":18446744073709551615,"description":"beyond i64","status":"pending"})",
      R"({"attempts":"3","description":"text count","status":"pending"})",
      R"({"attempts":null,"description":"","last_error":null,"status":"done"})",
      R"({"description":"error not text","last_error":5,"status":"failed"})",
      R"({"description":"error nested","last_error":["x"],"status":"failed"})",
      R"({"a":{"b":[1,2]},"description":"nested beside","status":"pending","z":true})",
      R"({"description":"ünïcödé ✓","last_error":"é","score":1e300,"status":"pending"})",
  };
  for (const char* p : payloads) ASSERT_TRUE(mem::remember(*engine_, region(), task_with_payload(p), {}, nullptr));
  const AtomId goal = g.add_goal(make_goal("g")).value();
  // Adds one task written by the graph itself, so both ways of storing a task are read back in the
  // same list.
  ASSERT_TRUE(g.add_task(make_task("through the graph", TaskStatus::Done), {}, goal));

  std::vector<TaskEntry> want;
  // The reference reads the whole payload of each atom and decodes it with decode_task. The cap of
  // 1000 lies far above the 14 tasks stored, so nothing is cut off.
  const auto hits = mem::fetch_kind(*engine_, region(), "task", std::nullopt, 1000);
  ASSERT_TRUE(hits);
  for (const mem::AtomHit& h : *hits) want.push_back(TaskEntry{h.id, decode_task(h.payload).value()});
  // Guards the reference itself: 13 payloads and the one graph-made task must all be there, or the
  // comparison below would prove less than it seems to.
  ASSERT_EQ(want.size(), std::size(payloads) + 1);
  auto got = g.tasks();
  ASSERT_TRUE(got) << error_text(got);
  EXPECT_EQ(*got, want);
  // The budget is in force on this thread's scan reads until the scope ends. At 2^30 for both
  // limits it is far larger than these few atoms need, so the read must succeed with the same
  // tasks.
  mem::ReadBudgetStackScope budget(mem::ReadStack::Scan, std::make_shared<core::ReadBudget>(1u << 30, 1u << 30));
  EXPECT_EQ(g.tasks().value(), want);
}

// Pairs each payload with the error it must give. The description is looked at before the status,
// and a payload that is not an object, such as an array or a bare string, counts as having no
// description.
TEST_P(Queries, TaskPayloadsThatDoNotDecodeFailAsTheDecodedPayload) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":"pending"})", "malformed task payload: missing string 'description'"},
      {R"({"description":7,"status":"pending"})", "malformed task payload: missing string 'description'"},
      {R"({"description":"d"})", "malformed task payload: missing string 'status'"},
      {R"({"description":"d","status":["pending"]})", "malformed task payload: missing string 'status'"},
      {R"({"description":"d","status":"PENDING","x":[1]})", "malformed task payload: unknown status 'PENDING'"},
      {R"(["description","status"])", "malformed task payload: missing string 'description'"},
      {R"("pending")", "malformed task payload: missing string 'description'"},
  };
  int n = 0;
  for (const auto& [payload, text] : cases) {
    SCOPED_TRACE(payload);
    // Each case gets a region of its own, such as sealed_0 and sealed_1, because a malformed task
    // fails every later task read of its region and would hide the next case's error.
    const std::string r = fmt::format("{}_{}", region(), n++);
    // The new region is encrypted exactly when the parameter is, so the error texts are checked
    // for both kinds of storage.
    ASSERT_TRUE(region() == "sealed" ? engine_->create_encrypted_region(r, mem::testing::mock())
                                     : engine_->create_region(r, mem::testing::mock()));
    const BeliefGraph g = graph(r);
    const AtomId goal = g.add_goal(make_goal("g")).value();
    // A sound task is written before the bad one and another after it, so the error has to surface
    // from the middle of the read.
    ASSERT_TRUE(g.add_task(make_task("fine"), {}, goal));
    ASSERT_TRUE(mem::remember(*engine_, r, task_with_payload(payload), {}, nullptr));
    ASSERT_TRUE(g.add_task(make_task("fine too"), {}, goal));
    EXPECT_EQ(error_text(g.tasks()), text);
    EXPECT_EQ(error_text(g.next_unblocked_tasks()), text);
  }
}

// Three things are needed at once: a refines edge straight from the atom, a target that cannot be
// changed, and a target still live.
TEST_P(Queries, ProvenanceIsADirectRefinesEdgeToALiveImmutableAtom) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId other = g.add_goal(make_goal("h")).value();
  const AtomId t = g.add_task(make_task("t"), {}, goal).value();
  const AtomId mutable_goal = g.add_task(make_task("not a goal"), {}, goal).value();
  // The hypothesis does refine this atom, so the edge exists. The check below is false only
  // because the target is a task, and tasks are mutable.
  const AtomId hyp = g.add_hypothesis(Hypothesis{"x", 1.0f}, mutable_goal).value();
  EXPECT_TRUE(g.has_provenance(t, goal).value());
  EXPECT_FALSE(g.has_provenance(t, other).value());
  EXPECT_FALSE(g.has_provenance(hyp, mutable_goal).value());
  // The edge was written while the goal was live; expiring the goal alone is enough to turn the
  // answer to false.
  expire(region(), goal);
  EXPECT_FALSE(g.has_provenance(t, goal).value());
}

// Surrounds two tasks of one goal with records that must not be counted: evidence on the goal
// itself, evidence under another goal, a reflection, a check record and an expired piece of
// evidence.
TEST_P(Queries, EvidenceOfAGoalComesThroughItsTasksOnly) {
  const BeliefGraph g = graph(region());
  const AtomId goal = g.add_goal(make_goal("g")).value();
  const AtomId sm = g.set_self_model(SelfModel{"me", goal}).value();
  const AtomId other_goal = g.add_goal(make_goal("h")).value();
  const AtomId t1 = g.add_task(make_task("t1"), {}, goal).value();
  const AtomId t2 = g.add_task(make_task("t2"), {}, goal).value();
  const AtomId t3 = g.add_task(make_task("t3"), {}, other_goal).value();
  // The evidence on t2 is written before that on t1, so the expected order below can only come
  // from the order of the tasks.
  ASSERT_TRUE(g.add_evidence(Evidence{"s2", "on t2"}, t2));
  ASSERT_TRUE(g.add_evidence(Evidence{"s1", "on t1"}, t1));
  ASSERT_TRUE(g.add_evidence(Evidence{"s3", "other goal"}, t3));
  ASSERT_TRUE(g.add_evidence(Evidence{"s0", "on the goal itself"}, goal));
  ASSERT_TRUE(g.add_reflection(Reflection{"not evidence", 1.0f}, t1));
  CoInstantiationCheck check;
  check.action_id = "act";
  check.goal_ref = static_cast<std::uint64_t>(goal);
  check.self_model_ref = static_cast<std::uint64_t>(sm);
  ASSERT_TRUE(g.record_check(check, static_cast<std::uint64_t>(t1)));
  // Evidence whose payload has no string source.
  mem::NewAtom bare;
  bare.kind = "evidence";
  bare.text = "bare";
  bare.payload = json(R"({"source":7})");
  // The edge names its target; its source is the atom being written, which has no id yet.
  const mem::EdgeFromNewAtom to_t1{t1, mem::EdgeKind::DerivedFrom, 1.0f, {}};
  ASSERT_TRUE(mem::remember_with_edges(*engine_, region(), bare, std::span(&to_t1, 1)));
  const AtomId dead = g.add_evidence(Evidence{"gone", "expired"}, t1).value();
  expire(region(), dead);

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Results go task by task, in task order, and by time of writing within a task: s1 and bare for
  // t1, then s2 for t2. For bare, the number in 'source' reads as an empty source and the content
  // comes from the atom's text.
  EXPECT_EQ(g.evidence_for_goal(goal).value(), (Pairs{{"s1", "on t1"}, {"", "bare"}, {"s2", "on t2"}}));
  EXPECT_EQ(g.evidence_for_goal(other_goal).value(), (Pairs{{"s3", "other goal"}}));
}

// Scores rank from high to low. Ties follow the order of the kinds asked for, then the order of
// writing.
TEST_P(Queries, TopScoredRanksPayloadScores) {
  const BeliefGraph g = graph(region());
  const AtomId c1 = g.add_candidate("c1", 1.0).value();
  // NaN has no JSON number and is stored as null, which ranks as 0.0. That ties with the -0.0
  // below, since the two compare equal, and the older atom comes first.
  const AtomId c_nan = g.add_candidate("nan", std::nan("")).value();
  const AtomId c2 = g.add_candidate("c2", 3.0).value();
  const AtomId neg_zero = g.add_candidate("-0", -0.0).value();
  const AtomId v = g.add_verified_artifact(c1, VerifiedKind::Construction, "k", "1", 1.0).value();
  const std::vector<std::string> kinds = {"verified_construction", "candidate"};
  // The artifact v is newer than c1 and has the same score of 1.0, yet comes first because its
  // kind is named first. Its text is that of the candidate it verifies.
  const std::vector<ScoredAtom> want = {
      {c2, "c2", 3.0}, {v, "c1", 1.0}, {c1, "c1", 1.0}, {c_nan, "nan", 0.0}, {neg_zero, "-0", -0.0}};
  EXPECT_EQ(g.top_scored(kinds, 10).value(), want);
  // A smaller limit must give a prefix of the full ranking, not just some two atoms with fitting
  // scores.
  EXPECT_EQ(g.top_scored(kinds, 2).value(), (std::vector<ScoredAtom>(want.begin(), want.begin() + 2)));
  EXPECT_TRUE(g.top_scored(kinds, 0).value().empty());
  // A kind named twice counts twice.
  const std::vector<std::string> twice = {"verified_construction", "verified_construction"};
  EXPECT_EQ(g.top_scored(twice, 10).value(), (std::vector<ScoredAtom>{{v, "c1", 1.0}, {v, "c1", 1.0}}));
}

// The scores read from stored payloads rank as reading each payload whole
// does, ties at the cut included, with or without a read budget.
TEST_P(Queries, TopScoredReadsEveryPayloadShapeAsTheDecodedPayload) {
  const BeliefGraph g = graph(region());
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so the rounding has to match
  // as well. Other payloads hide a score inside a nested value or use near names such as 'scor',
  // to catch a reader that merely searches for the word.
  const char* payloads[] = {
      R"({"score":2})",
      R"({"score":9007199254740993})",
      R"({"score":-9223372036854775808})",
      R"({"score":2.5})",
      R"({"a":1,"score":-1.5,"z":[1,{"score":7}]})",
      R"({"score":1e300})",
      R"({"score":-0.0})",
      R"({"score":"3"})",
      R"({"score":null})",
      R"({"score":{"score":9}})",
      R"({"scores":4,"scor":5})",
      R"({})",
      R"([{"score":6}])",
      R"("score")",
  };
  for (const char* p : payloads) {
    mem::NewAtom a;
    a.kind = "candidate";
    a.text = p;
    a.payload = json(p);
    ASSERT_TRUE(mem::remember(*engine_, region(), a, {}, nullptr));
  }
  // Many equal scores, so the cut falls inside ties.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(g.add_candidate(fmt::format("tie {}", i), i % 4));

  std::vector<ScoredAtom> all;
  const auto hits = mem::fetch_kind(*engine_, region(), "candidate", std::nullopt, 1000);
  ASSERT_TRUE(hits);
  // The reference keeps fetch order, which rank_top_scored then receives on each pass as a fresh
  // copy, because it reorders and cuts the list in place.
  for (const mem::AtomHit& h : *hits)
    all.push_back(ScoredAtom{h.id, h.text, payload_score(h.payload)});
  ASSERT_EQ(all.size(), std::size(payloads) + 40);
  const std::vector<std::string> kinds = {"candidate"};
  // There are 14 + 40 = 54 atoms, so 53 drops just one, 54 takes them all and 100 asks for more
  // than exist.
  for (std::uint64_t k : {0, 1, 2, 3, 5, 8, 13, 30, 53, 54, 100}) {
    SCOPED_TRACE(k);
    std::vector<ScoredAtom> want = all;
    rank_top_scored(want, k);
    EXPECT_EQ(g.top_scored(kinds, k).value(), want);
    mem::ReadBudgetStackScope budget(mem::ReadStack::Scan, std::make_shared<core::ReadBudget>(1u << 30, 1u << 30));
    EXPECT_EQ(g.top_scored(kinds, k).value(), want);
  }
}

// gtest goes by the name written in the macro, so these tests form a suite called Queries with its
// own parameters, apart from the EachRegion suite.
INSTANTIATE_TEST_SUITE_P(Regions, Queries, ::testing::Values("plain", "sealed"));

TEST_F(GraphDb, RecallRelevantUsesTheContext) {
  // The encrypted region ranks through its sealed index, the plaintext one through SQL.
  for (const char* region : {"plain", "sealed"}) {
  SCOPED_TRACE(region);
  const BeliefGraph g = graph(region);
  const AtomId goal = g.add_goal(make_goal("find the cache bug")).value();
  const AtomId t = g.add_task(make_task("cache bug hunt"), {}, goal).value();
  const AtomId ev = g.add_evidence(Evidence{"log", "cache bug seen in the log"}, t).value();
  const AtomId refl = g.add_reflection(Reflection{"the cache bug needs a lock", 1.0f}, t).value();
  // All four records mention the cache bug, but the default narrative context brings back only the
  // evidence and the reflection, not the goal or the task.
  auto hits = g.recall_relevant("cache bug", 10, mem::RecallContext::narrative_default());
  ASSERT_TRUE(hits) << error_text(hits);
  std::vector<AtomId> got;
  for (const mem::AtomHit& h : *hits) got.push_back(h.id);
  // Ranking is not under test here, so the ids are sorted before they are compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<AtomId>{ev, refl}));

  // Naming a kind replaces the narrative choice: the task now comes back, and alone.
  mem::RecallContext tasks_only;
  tasks_only.kinds = {"task"};
  hits = g.recall_relevant("cache bug", 10, tasks_only);
  ASSERT_TRUE(hits) << error_text(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, t);
  ASSERT_TRUE((*hits)[0].relevance.has_value());
  }
}

// One task more than a task read takes.
std::vector<mem::NewAtom> tasks_over_the_limit() {
  // With a limit of 10000 this makes 10001 atoms, the smallest number that must be refused.
  std::vector<mem::NewAtom> atoms(kTaskReadLimit + 1);
  for (mem::NewAtom& a : atoms) {
    a.kind = "task";
    a.text = "t";
    a.payload = task_payload(make_task("t"));
  }
  return atoms;
}

TEST_F(GraphDb, MoreTasksThanTheLimitAreRefused) {
  // Writes the atoms in one batch, without goals or edges; the limit counts task atoms whatever
  // they are linked to.
  ASSERT_TRUE(mem::remember_batch(*engine_, "plain", tasks_over_the_limit()));
  const BeliefGraph g = graph("plain");
  EXPECT_EQ(error_text(g.tasks()), "belief graph exceeds 10000 task atoms");
  // The class tells callers that this is an operational failure; the text alone would not let code
  // act on it.
  EXPECT_EQ(g.tasks().error().error_class(), ErrorClass::Operational);
  EXPECT_EQ(error_text(g.next_unblocked_tasks()), "belief graph exceeds 10000 task atoms");
}

// Too many tasks is the failure, whatever the tasks read before the limit hold.
TEST_F(GraphDb, MoreTasksThanTheLimitOutrankAMalformedOne) {
  std::vector<mem::NewAtom> atoms = tasks_over_the_limit();
  // The malformed task is the first of the batch, so a reader that reported the first decoding
  // error it met would give the wrong message.
  atoms[0].payload = json(R"({"description":"d","status":"Done"})");
  ASSERT_TRUE(mem::remember_batch(*engine_, "plain", atoms));
  EXPECT_EQ(error_text(graph("plain").tasks()), "belief graph exceeds 10000 task atoms");
}

}  // namespace
}  // namespace quorvel::ai::testing
