/*
 * Checks the functions that turn belief graph records into atoms and back, and the pure rules
 * computed over them, without a database. The first tests compare the built atoms and the decoders
 * against literal JSON, including what a decoder tolerates and what it refuses. The later ones
 * cover parsing of host text, failure counting, ranking by score, choosing ready tasks and finding
 * the head of the self-model chain. Inputs are built in memory, and dependency lookups are passed
 * in as lambdas, so a test can also see which lookups were made.
 */
#include "ai/graph_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "ai/json_test_util.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using sql::JsonValue;

Task make_task(std::string description, TaskStatus status = TaskStatus::Pending) {
  return Task{std::move(description), status, 0, std::nullopt};
}

TEST(RecordAtoms, KindTextPayloadAndFlags) {
  struct Case {
    RecordAtom atom;
    std::string_view kind, text, payload;
    // Hypotheses and reflections use their confidence for both values. Candidates and verified
    // atoms take importance from the score and keep confidence 1. The other kinds have importance
    // 0 and confidence 1.
    float importance, confidence;
    // True for goals, verified results and self-models, false for the kinds that may change later.
    bool immutable;
  };
  Goal goal{"ship it", {"tests pass", "docs"}, {}, std::nullopt};
  Goal targeted{"g", {}, {"no network"}, "main"};
  Task task{"write code", TaskStatus::InProgress, 2, "compile error"};
  // Payloads are compared as rendered text, so key order and number format count too. Scores are
  // doubles but importance is a float, which must stay finite: infinity gives the largest float,
  // -1e300 the lowest, and NaN gives 0. In the JSON, -1e300 is kept exactly, while infinity and
  // NaN become null because JSON has no form for them. A confidence of 0.1f must print as 0.1, not
  // as the longer digits that appear when the float is widened to double.
  const Case cases[] = {
      {goal_atom(goal), "goal", "ship it",
       R"({"acceptance_criteria":["tests pass","docs"],"constraints":[],"prompt":"ship it","target":null})", 0.0f,
       1.0f, true},
      {goal_atom(targeted), "goal", "g",
       R"({"acceptance_criteria":[],"constraints":["no network"],"prompt":"g","target":"main"})", 0.0f, 1.0f, true},
      {task_atom(task), "task", "write code",
       R"({"attempts":2,"description":"write code","last_error":"compile error","status":"in_progress"})", 0.0f, 1.0f,
       false},
      {task_atom(make_task("t")), "task", "t",
       R"({"attempts":0,"description":"t","last_error":null,"status":"pending"})",
       0.0f, 1.0f, false},
      {hypothesis_atom(Hypothesis{"it is the cache", 0.25f}), "hypothesis", "it is the cache",
       R"({"confidence":0.25,"summary":"it is the cache"})", 0.25f, 0.25f, false},
      {hypothesis_atom(Hypothesis{"h", 0.1f}), "hypothesis", "h", R"({"confidence":0.1,"summary":"h"})", 0.1f, 0.1f,
       false},
      {evidence_atom(Evidence{"pytest", "3 passed"}), "evidence", "3 passed",
       R"({"content":"3 passed","source":"pytest"})", 0.0f, 1.0f, false},
      {reflection_atom(Reflection{"go smaller", 1.0f}), "reflection", "go smaller",
       R"({"confidence":1.0,"insight":"go smaller"})", 1.0f, 1.0f, false},
      {candidate_atom("[1,2,3]", 0.1), "candidate", "[1,2,3]", R"({"score":0.1})", 0.1f, 1.0f, false},
      {candidate_atom("x", kInf), "candidate", "x", R"({"score":null})", std::numeric_limits<float>::max(), 1.0f, false},
      {candidate_atom("y", -1e300), "candidate", "y", R"({"score":-1e+300})", std::numeric_limits<float>::lowest(), 1.0f,
       false},
      {verified_atom(VerifiedKind::Lemma, "[1,2,3]", 42, "checker", "1.2", 12.5, 1700000000000000),
       "verified_lemma", "[1,2,3]",
       R"({"candidate":42,"checked_at_micros":1700000000000000,"checker_id":"checker","checker_version":"1.2",)"
       R"("score":12.5})",
       12.5f, 1.0f, true},
      {verified_atom(VerifiedKind::Construction, "c", 1, "k", "v", kNaN, 0), "verified_construction", "c",
       R"({"candidate":1,"checked_at_micros":0,"checker_id":"k","checker_version":"v","score":null})",
       0.0f, 1.0f, true},
      {goal_status_atom(7, GoalStatus::Achieved, 99), "goal_status", "achieved",
       R"({"goal_ref":7,"status":"achieved","timestamp_micros":99})", 0.0f, 1.0f, false},
      {self_model_atom(SelfModel{"agent v1", 7}), "self_model", "agent v1", R"({"goal_ref":7,"identity":"agent v1"})",
       0.0f, 1.0f, true},
      {self_model_atom(SelfModel{"agent", std::nullopt}), "self_model", "agent",
       R"({"goal_ref":null,"identity":"agent"})", 0.0f, 1.0f, true},
  };
  for (const Case& c : cases) {
    // The payload identifies the row in the output if one of the checks below fails.
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(c.atom.kind, c.kind);
    EXPECT_EQ(c.atom.text, c.text);
    EXPECT_EQ(text(c.atom.payload), c.payload);
    EXPECT_EQ(c.atom.importance, c.importance);
    EXPECT_EQ(c.atom.confidence, c.confidence);
    EXPECT_EQ(c.atom.immutable, c.immutable);
  }
}

TEST(RecordPayloads, WrittenRecordsReadBack) {
  Goal goal{"p", {"a", "b"}, {"c"}, "t"};
  EXPECT_EQ(decode_goal(goal_atom(goal).payload), goal);
  for (TaskStatus s : {TaskStatus::Pending, TaskStatus::InProgress, TaskStatus::Done, TaskStatus::Failed}) {
    // 4294967295 is the largest 32-bit count. It must come back unchanged, without passing through
    // a signed 32-bit value.
    Task task{"d", s, 4294967295u, std::nullopt};
    EXPECT_EQ(decode_task(task_payload(task)), task);
  }
  for (GoalStatus s : {GoalStatus::Active, GoalStatus::Achieved, GoalStatus::Abandoned})
    EXPECT_EQ(decode_goal_status(goal_status_payload(3, s, 1)), s);
  // The largest signed 64-bit id, which would lose its last digits if the JSON number were read as
  // a double.
  SelfModel m{"me", 9223372036854775807};
  EXPECT_EQ(decode_self_model(self_model_atom(m).payload), m);
}

TEST(RecordPayloads, DecodeFallbacksAndErrors) {
  // Goal: lenient lists and target.
  GraphResult<Goal> g = decode_goal(parse(R"({"prompt":"p","acceptance_criteria":["a",1,"b"],"constraints":"x",)"
                                          R"("target":5})"));
  ASSERT_TRUE(g);
  // The number 1 is dropped from the list without an error, and a constraints value that is not a
  // list reads as empty. Only the prompt is required, as the error table below shows.
  EXPECT_EQ(g->acceptance_criteria, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(g->constraints.empty());
  EXPECT_EQ(g->target, std::nullopt);

  struct TaskCase {
    std::string_view payload;
    std::uint32_t attempts;
  };
  // An integer keeps its low 32 bits: 4294967296 is 2^32 and gives 0, and 4294967297 gives 1.
  // Negative, fractional, textual and missing values give 0. None of these fails the decode.
  const TaskCase attempts[] = {
      {R"({"description":"d","status":"done","attempts":4294967296})", 0},
      {R"({"description":"d","status":"done","attempts":4294967297})", 1},
      {R"({"description":"d","status":"done","attempts":-1})", 0},
      {R"({"description":"d","status":"done","attempts":1.5})", 0},
      {R"({"description":"d","status":"done","attempts":"3"})", 0},
      {R"({"description":"d","status":"done"})", 0},
      {R"({"description":"d","status":"done","attempts":3,"last_error":null})", 3},
  };
  for (const TaskCase& c : attempts) {
    GraphResult<Task> t = decode_task(parse(c.payload));
    ASSERT_TRUE(t) << c.payload;
    EXPECT_EQ(t->attempts, c.attempts) << c.payload;
    EXPECT_EQ(t->last_error, std::nullopt);
  }

  struct ErrorCase {
    GraphResult<bool> result;
    std::string_view text;
  };
  // The decoders return different types. This reduces each to success or its error, so that one
  // table can hold them all.
  auto ok = [](auto r) -> GraphResult<bool> {
    if (!r) return std::unexpected(r.error());
    return true;
  };
  // Stored status words must match exactly: "Done" and "inprogress" are refused here, although the
  // parsers for host text accept them. The message names the record kind that was asked for, so a
  // goal read as a task is reported as a malformed task.
  const ErrorCase errors[] = {
      {ok(decode_goal(parse(R"({"acceptance_criteria":[]})"))), "malformed goal payload: missing string 'prompt'"},
      {ok(decode_goal(parse("null"))), "malformed goal payload: missing string 'prompt'"},
      // A goal read as a task.
      {ok(decode_task(goal_atom(Goal{"p", {}, {}, std::nullopt}).payload)),
       "malformed task payload: missing string 'description'"},
      {ok(decode_task(parse(R"({"description":"d"})"))), "malformed task payload: missing string 'status'"},
      {ok(decode_task(parse(R"({"description":"d","status":"Done"})"))),
       "malformed task payload: unknown status 'Done'"},
      {ok(decode_task(parse(R"({"description":"d","status":"inprogress"})"))),
       "malformed task payload: unknown status 'inprogress'"},
      {ok(decode_goal_status(parse(R"({"status":"active"})"))),
       "malformed goal_status payload: missing integer 'goal_ref'"},
      {ok(decode_goal_status(parse(R"({"goal_ref":1.5,"status":"active"})"))),
       "malformed goal_status payload: missing integer 'goal_ref'"},
      {ok(decode_goal_status(parse(R"({"goal_ref":1})"))), "malformed goal_status payload: missing string 'status'"},
      {ok(decode_goal_status(parse(R"({"goal_ref":1,"status":"done"})"))),
       "malformed goal_status payload: unknown status 'done'"},
      {ok(decode_self_model(parse(R"({"goal_ref":1})"))), "malformed self_model payload: missing string 'identity'"},
  };
  for (const ErrorCase& c : errors) {
    ASSERT_FALSE(c.result) << c.text;
    EXPECT_EQ(c.result.error().kind(), BeliefGraphError::Kind::MalformedPayload);
    EXPECT_EQ(c.result.error().text(), c.text);
  }

  // An unusable goal_ref in a self-model reads as absent, while a goal_status without an integer
  // goal_ref is an error. 9223372036854775808 is one above the signed 64-bit range, and 1e2,
  // though whole in value, is not written as an integer.
  for (std::string_view ref : {"null", "\"7\"", "1.5", "9223372036854775808", "1e2"})
    EXPECT_EQ(decode_self_model(parse(R"({"identity":"i","goal_ref":)" + std::string(ref) + "}"))->goal_ref,
              std::nullopt)
        << ref;
  EXPECT_EQ(decode_self_model(parse(R"({"identity":"i","goal_ref":-4})"))->goal_ref, -4);
}

// Text from the host is matched without regard to case, and in_progress may also be spelled
// without its underscore. Errors repeat the word in lower case and list the accepted ones.
TEST(RecordEnums, HostTextParsing) {
  EXPECT_EQ(parse_task_status("Done"), TaskStatus::Done);
  EXPECT_EQ(parse_task_status("IN_PROGRESS"), TaskStatus::InProgress);
  EXPECT_EQ(parse_task_status("InProgress"), TaskStatus::InProgress);
  EXPECT_EQ(parse_task_status("Finished").error(), "unknown task status 'finished' (pending|in_progress|done|failed)");
  EXPECT_EQ(parse_goal_status("ACHIEVED"), GoalStatus::Achieved);
  EXPECT_EQ(parse_goal_status("Won").error(), "unknown goal status 'won' (active|achieved|abandoned)");
  EXPECT_EQ(parse_verified_kind("Lemma"), VerifiedKind::Lemma);
  EXPECT_EQ(parse_verified_kind("construction"), VerifiedKind::Construction);
  EXPECT_EQ(parse_verified_kind("Theorem").error(), "unknown verified kind 'theorem' (construction|lemma)");
}

TEST(RecordTasks, FailureCountsSaturate) {
  Task t = make_task("d");
  note_task_failure(t, "first");
  note_task_failure(t, "second");
  EXPECT_EQ(t, (Task{"d", TaskStatus::Failed, 2, "second"}));
  // At the maximum the count stays put. Wrapping to 0 would make a task that failed many times
  // look untried.
  t.attempts = UINT32_MAX;
  note_task_failure(t, "again");
  EXPECT_EQ(t.attempts, UINT32_MAX);
}

TEST(TopScored, ScoresTiesAndCut) {
  struct ScoreCase {
    std::string_view payload;
    double score;
  };
  // Anything that is not a finite number counts as 0.0: null, text, a missing key, a payload that
  // is not an object, and 1e999, which overflows a double. Real negative scores are kept and so
  // rank below unscored atoms.
  const ScoreCase scores[] = {
      {R"({"score":2.5})", 2.5}, {R"({"score":null})", 0.0},  {R"({"score":"9"})", 0.0}, {R"({})", 0.0},
      {R"([1])", 0.0},           {R"({"score":1e999})", 0.0}, {R"({"score":-3})", -3.0},
  };
  for (const ScoreCase& c : scores) EXPECT_EQ(payload_score(parse(c.payload)), c.score) << c.payload;

  // Holds two ties, 1 with 5 and 2 with 7, and a negative zero between the two zeros. An ordinary
  // comparison treats -0.0 as equal to 0.0 and would leave 2, 3, 7 in that order.
  std::vector<ScoredAtom> entries = {{1, "a", 1.0}, {2, "b", 0.0}, {3, "c", -0.0}, {4, "d", 2.0},
                                     {5, "e", 1.0}, {6, "f", -1.0}, {7, "g", 0.0}};
  std::vector<ScoredAtom> all = entries;
  // The limit exceeds the seven entries, so nothing is cut and the complete order can be checked.
  rank_top_scored(all, 100);
  std::vector<AtomId> order;
  for (const ScoredAtom& e : all) order.push_back(e.id);
  // Equal scores keep their order; 0.0 ranks above -0.0.
  EXPECT_EQ(order, (std::vector<AtomId>{4, 1, 5, 2, 7, 3, 6}));
  std::vector<ScoredAtom> top = entries;
  // The cut falls inside the tie at 1.0: atom 1 stays because it came before atom 5.
  rank_top_scored(top, 2);
  EXPECT_EQ(top, (std::vector<ScoredAtom>{{4, "d", 2.0}, {1, "a", 1.0}}));
  rank_top_scored(top, 0);
  EXPECT_TRUE(top.empty());
}

TEST(ReadyTasks, DependencyRules) {
  // Tasks 1..6; atom 100 is a goal, 200 an atom that is not a task.
  std::vector<TaskEntry> tasks = {
      {1, make_task("done dep", TaskStatus::Done)},   {2, make_task("failed dep", TaskStatus::Failed)},
      {3, make_task("busy dep", TaskStatus::InProgress)}, {4, make_task("pending dep", TaskStatus::Pending)},
      {5, make_task("t5", TaskStatus::Pending)},      {6, make_task("t6", TaskStatus::Pending)},
      {7, make_task("t7", TaskStatus::Pending)},      {8, make_task("t8", TaskStatus::Pending)},
  };
  // Task 4 has no entry, and operator[] in the lister then yields an empty list, meaning no
  // dependencies.
  std::map<AtomId, std::vector<AtomId>> deps = {{5, {1}}, {6, {1, 2}}, {7, {100}}, {8, {1, 3}}};
  std::vector<AtomId> listed;
  // Records the ids it is asked about, so the test can check which tasks were looked up and in
  // what order.
  auto lister = [&](AtomId id) -> GraphResult<std::vector<AtomId>> {
    listed.push_back(id);
    return deps[id];
  };
  GraphResult<std::vector<TaskEntry>> ready = ready_tasks(tasks, lister);
  ASSERT_TRUE(ready);
  std::vector<AtomId> ids;
  for (const TaskEntry& t : *ready) ids.push_back(t.id);
  // 4 has no dependencies; 5 depends on a done task; 6, 7, 8 are blocked.
  EXPECT_EQ(ids, (std::vector<AtomId>{4, 5}));
  // Tasks 1 to 3 are not pending and are never looked up, so no dependency query is spent on them.
  EXPECT_EQ(listed, (std::vector<AtomId>{4, 5, 6, 7, 8}));

  // Index 2 is task 3 and index 1 is task 2. With both done, 6 and 8 become ready. Task 7 stays
  // blocked, because its dependency 100 is not in the task list and so can never count as done.
  tasks[2].task.status = TaskStatus::Done;
  tasks[1].task.status = TaskStatus::Done;
  ids.clear();
  ready = ready_tasks(tasks, lister);
  for (const TaskEntry& t : *ready) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<AtomId>{4, 5, 6, 8}));

  EXPECT_TRUE(ready_tasks({}, lister)->empty());
  // An error from the lookup ends the selection and reaches the caller unchanged, instead of a
  // partial list.
  auto failing = [](AtomId) -> GraphResult<std::vector<AtomId>> {
    return graph_fail(BeliefGraphError::mem(MemError::interrupted()));
  };
  GraphResult<std::vector<TaskEntry>> err = ready_tasks(tasks, failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "the operation was cancelled");
}

// The head is the one version that nothing has superseded. With versions {5, 8, 9} and superseded
// {5, 8}, only 9 remains.
TEST(SelfModelChain, HeadRules) {
  struct Case {
    const char* name;
    std::vector<AtomId> versions, superseded;
    std::optional<AtomId> head;
    std::string_view error;
  };
  // No versions at all is a valid state without a head, but existing versions must leave exactly
  // one. Superseded ids that are not versions, such as 77, are ignored.
  const Case cases[] = {
      {"no versions", {}, {}, std::nullopt, ""},
      {"one version", {5}, {}, 5, ""},
      {"three versions in a chain", {5, 8, 9}, {5, 8}, 9, ""},
      {"edges from other atoms count", {5, 8}, {5, 77}, 8, ""},
      {"two heads", {5, 8}, {}, std::nullopt, "self-model version chain is not single-headed (corruption)"},
      {"no head", {5, 8}, {5, 8}, std::nullopt, "self-model version chain is not single-headed (corruption)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphResult<std::optional<AtomId>> r = self_model_chain_head(c.versions, c.superseded);
    // An empty error text marks a row that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.head);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), BeliefGraphError::Kind::SelfModelChainCorrupt);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // A chain longer than the read limit is too large, not corrupt.
  std::vector<AtomId> versions, superseded;
  // Builds 4097 versions with all but the last superseded, a well-formed chain that is one longer
  // than the limit, so only its length can cause the error.
  for (AtomId i = 1; i <= 4097; ++i) versions.push_back(i);
  superseded.assign(versions.begin(), versions.end() - 1);
  GraphResult<std::optional<AtomId>> r = self_model_chain_head(versions, superseded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "belief graph exceeds 4096 self_model atoms");
  // At the limit the chain is read whole.
  versions.pop_back();
  // Both lists shrink together to keep the chain valid: versions 1 to 4096 with 1 to 4095
  // superseded, which leaves 4096 as the head.
  superseded.pop_back();
  r = self_model_chain_head(versions, superseded);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::optional<AtomId>(4096));
}

}  // namespace
}  // namespace quorvel::ai
