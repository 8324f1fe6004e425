/*
 * Runs the discovery loop from start to end, mostly with a scripted operator and a checker that
 * reads the scores out of the artifacts themselves. In a round the operator proposes candidates,
 * the verifier scores them, rejected ones go back to the operator for repair, and at the end those
 * that beat their cell's best and pass the cross-check are minted. Mints and stored candidates
 * come back as elites in the next proposal. The fixture holds the goal, budget, config, operator
 * and verifier, which must be set up before discover() builds an agent from them. Later tests put
 * the model-backed LlmProposer in the operator's place or call it directly through a Completer.
 */
#include "ai/discovery.h"

#include <cmath>
#include <deque>

#include "agent_fixture.h"
#include "ai/llm_proposer.h"
#include "sql/json/json.h"

namespace quorvel::ai::testing {
namespace {

using Proposal = ProposeResult<std::vector<Candidate>>;
using sql::JsonValue;

// Takes a ProposeError so that a client error, which converts to one, can be passed as well.
Proposal failing(ProposeError e) { return std::unexpected(std::move(e)); }

std::vector<Candidate> cands(std::initializer_list<std::string_view> artifacts) {
  std::vector<Candidate> out;
  for (std::string_view a : artifacts) out.push_back(Candidate{"test", json(a)});
  return out;
}

// Proposes from a queue (nothing once it is empty) and repairs by a function.
class ScriptedOperator final : public ProposalOperator {
 public:
  std::deque<Proposal> proposals;
  std::function<Proposal(const RejectedCandidate&)> on_repair = [](const RejectedCandidate&) {
    return Proposal(std::vector<Candidate>{});
  };
  int propose_calls = 0;
  int repair_calls = 0;
  std::vector<std::vector<Elite>> elites_seen;

  Proposal propose(const ProposalContext& context, Completer&) override {
    // Counted before the queue is looked at, so rounds without candidates count too.
    ++propose_calls;
    // Copied, since the tests look at the elites after the run has ended.
    elites_seen.push_back(context.elites);
    // An empty answer makes a barren round. With max_idle_rounds at 1, a run therefore ends at the
    // latest in the first round after the queue is used up.
    if (proposals.empty()) return std::vector<Candidate>{};
    Proposal p = std::move(proposals.front());
    proposals.pop_front();
    return p;
  }
  Proposal repair(const ProposalContext&, const RejectedCandidate& rejected, Completer&) override {
    ++repair_calls;
    return on_repair(rejected);
  }
};

// Scores an artifact by its own members: "s" (a number, or "nan"), "ok"
// (default true), "cell", "t" (terminal), "why"; "cross": false fails the
// cross-check.
std::shared_ptr<TestVerifier> field_verifier() {
  auto v = std::make_shared<TestVerifier>();
  // The artifact arrives as JSON text in the first evidence entry. at() throws if there is none,
  // so a check without evidence cannot pass unnoticed.
  auto artifact = [](const CheckInput& in) { return json(in.evidence.at(0).second); };
  v->on_score = [artifact](const CheckInput& in) {
    JsonValue a = artifact(in);
    CheckScore s;
    const JsonValue* score = json_member(a, "s");
    if (score != nullptr && score->kind() == JsonValue::Number) sql::json_text_to_double(score->number_text(), s.score);
    else s.score = std::nan("");
    const JsonValue* ok = json_member(a, "ok");
    s.satisfied = ok == nullptr || ok->as_bool();
    if (const JsonValue* cell = json_member(a, "cell")) s.cell = cell->as_string();
    if (const JsonValue* why = json_member(a, "why")) s.reason = why->as_string();
    const JsonValue* t = json_member(a, "t");
    s.terminal = t != nullptr && t->as_bool();
    return VerifierResult<CheckScore>(s);
  };
  // Kept apart from the score, so an artifact can satisfy the first check and fail the second, as
  // with {"s":9,"cross":false}.
  v->on_cross_check = [artifact](const CheckInput& in) {
    const JsonValue a = artifact(in);
    const JsonValue* cross = json_member(a, "cross");
    return VerifierResult<bool>(cross == nullptr || cross->as_bool());
  };
  return v;
}

class Discovery : public AgentDb {
 protected:
  void SetUp() override {
    AgentDb::SetUp();
    fresh_checker_and_operator();
    goal_.goal = make_goal("find a big number");
    goal_.max_idle_rounds = 1;
  }

  // Puts the new pair into config_ as well; otherwise the next agent would run with the old
  // operator and verifier while the test changes the new ones.
  void fresh_checker_and_operator() {
    op_ = std::make_shared<ScriptedOperator>();
    verifier_ = field_verifier();
    config_.proposal_operator = op_;
    config_.verifier = verifier_;
  }

  // Runs discovery in a fresh encrypted region, keeping the progress lines.
  RunResult<DiscoveryReport> discover() {
    std::string region = "d" + std::to_string(++regions_);
    EXPECT_TRUE(engine_->create_encrypted_region(region, mem::testing::mock()));
    // The agent stays in the fixture so that a test can read its graph after the run. The next
    // discover() replaces it.
    agent_.emplace(make_agent(region, budget_, config_));
    ::testing::internal::CaptureStderr();
    auto report = agent_->run_discovery(goal_);
    // Ends the capture even if the run failed: gtest allows one stderr capture at a time, and a
    // test may call discover() again.
    lines_ = ::testing::internal::GetCapturedStderr();
    if (report) {
      EXPECT_TRUE(report->chain_valid);
    }
    return report;
  }
  // Scores of the minted artifacts, in mint order.
  std::vector<double> minted_scores(const DiscoveryReport& r) {
    std::vector<double> out;
    // Reads the scores back from the stored atoms, so the write is tested too. The report must
    // come from the latest discover(), because agent_ knows only that run's region.
    for (AtomId id : r.minted) out.push_back(payload_score(fetch(agent_->graph.region(), id).payload));
    return out;
  }

  std::shared_ptr<ScriptedOperator> op_;
  std::shared_ptr<TestVerifier> verifier_;
  AgentConfig config_;
  AgentBudget budget_;
  DiscoveryGoal goal_;
  std::optional<Agent> agent_;
  std::string lines_;
  int regions_ = 0;
};

TEST_F(Discovery, RefusesToStartWithoutItsCheckerAndOperator) {
  struct Case {
    bool op, verifier, attested;
    std::string text;
  };
  // In the first case both parts are missing and the operator is the one named, so it is checked
  // before the verifier.
  const std::vector<Case> cases = {
      {false, false, true, "agent: run_discovery requires a proposal_operator"},
      {true, false, true, "agent: run_discovery requires a verifier"},
      {true, true, false, "agent: run_discovery verifier must be a deterministic checker (attestation is None)"},
  };
  for (const Case& c : cases) {
    config_.proposal_operator = c.op ? op_ : nullptr;
    config_.verifier = c.verifier ? verifier_ : nullptr;
    verifier_->attested = c.attested;
    auto r = discover();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // All three refusals come before the first proposal.
  EXPECT_EQ(op_->propose_calls, 0);
}

TEST_F(Discovery, SameCellMintsInBothOrdersAndBaselines) {
  goal_.baseline_score = 1.0;
  // The 5 beats the baseline of 1, and the 7 beats the 5 in the same cell, so both are minted. The
  // 0.5 stays below the baseline: it counts as valid but is not minted.
  op_->proposals.push_back(cands({R"({"s":5,"cell":"a"})", R"({"s":7,"cell":"a"})", R"({"s":0.5,"cell":"b"})"}));
  auto up = discover();
  ASSERT_TRUE(up) << error_text(up);
  EXPECT_EQ(minted_scores(*up), (std::vector<double>{5, 7}));
  EXPECT_EQ(up->verified, up->minted[1]);
  EXPECT_EQ(up->best_score, 7);
  // text() writes the members in key order, so "cell" comes before "s" although the input has them
  // the other way round.
  EXPECT_EQ(text(*up->best_artifact), R"({"cell":"a","s":7})");
  EXPECT_EQ(up->valid_candidates, 3u);
  EXPECT_EQ(up->terminated_by.text(), "success");
  // The second proposal finds the queue empty; that barren round uses up the one idle round
  // allowed.
  EXPECT_EQ(up->proposals, 2u);
  EXPECT_EQ(up->checker_calls, 3u);
  EXPECT_EQ(up->barren_rounds, 1u);
  // The 0.5 is stored as a candidate as well; only its mint was held back.
  EXPECT_EQ(kind_count(agent_->graph.region(), "candidate"), 3u);

  // 7 then 5: both beat the baseline when scored, only 7 is minted.
  op_->proposals.push_back(cands({R"({"s":7,"cell":"a"})", R"({"s":5,"cell":"a"})"}));
  auto down = discover();
  ASSERT_TRUE(down) << error_text(down);
  EXPECT_EQ(minted_scores(*down), (std::vector<double>{7}));
  // The 5 lost to the 7 when its turn to be minted came. Being passed over is not a failed
  // cross-check.
  EXPECT_EQ(down->cross_check_failures, 0u);
  // The next round sees the round's mint and candidates, best first.
  ASSERT_EQ(op_->elites_seen.size(), 4u);
  EXPECT_TRUE(op_->elites_seen[2].empty());  // a new region
  // The operator serves both runs, two rounds each, so index 3 is the second round of the second
  // run. Two artifacts give three elites: the 7 as a mint and again as a candidate, then the 5.
  ASSERT_EQ(op_->elites_seen[3].size(), 3u);
  EXPECT_EQ(op_->elites_seen[3][0].score, 7);
  EXPECT_EQ(text(op_->elites_seen[3][2].artifact), R"({"cell":"a","s":5})");
}

TEST_F(Discovery, RejectedCandidatesAreRepairedWithinTheRound) {
  std::vector<std::string> reasons;
  op_->on_repair = [&](const RejectedCandidate& r) {
    reasons.push_back(r.reason + " " + text(r.artifact));
    // The replacement is rejected too, which shows where the repairs stop.
    return Proposal(cands({R"({"s":1,"ok":false,"why":"still wrong"})"}));
  };
  op_->proposals.push_back(cands({R"({"s":2,"ok":false,"why":"wrong"})", R"({"s":"nan","why":"nan"})"}));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  // Each rejected proposal is repaired twice: once itself, once its replacement.
  EXPECT_EQ(op_->repair_calls, 4);
  EXPECT_EQ(reasons.at(0), R"(wrong {"ok":false,"s":2,"why":"wrong"})");
  // The second repair is for the second proposal, not for the first replacement: replacements wait
  // behind the round's own candidates.
  EXPECT_EQ(reasons.at(1), R"(nan {"s":"nan","why":"nan"})");
  // Two proposals, each followed by two replacements, give 2 x 3 = 6 checks. The last replacement
  // is scored but not repaired again, hence 4 repairs.
  EXPECT_EQ(r->checker_calls, 6u);
  // Only the NaN is left out of the 6: valid means a usable score here, not a satisfied check.
  // That is why best_valid_score is 2 while best_score stays at minus infinity.
  EXPECT_EQ(r->valid_candidates, 5u);
  EXPECT_EQ(r->best_valid_score, 2);
  EXPECT_EQ(r->sample_reject_reason, "nan");
  EXPECT_TRUE(r->minted.empty());
  EXPECT_EQ(r->best_score, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r->best_artifact, std::nullopt);
  EXPECT_EQ(r->terminated_by.text(), "incomplete");
}

TEST_F(Discovery, CrossCheckFailuresLeaveTheCellAsItWas) {
  // The 9 would take cell "a" but fails its cross-check. The 3 can be minted after it only because
  // the failed 9 did not raise the cell's best.
  op_->proposals.push_back(cands({R"({"s":9,"cell":"a","cross":false})", R"({"s":3,"cell":"a"})"}));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->cross_check_failures, 1u);
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{3}));
  EXPECT_EQ(r->best_score, 9);  // accepted and stored, though never minted
}

TEST_F(Discovery, ATerminalMintEndsTheRoundWithSuccess) {
  // Leaves plenty of idle rounds, so that only the terminal mint can end the run after two
  // proposals.
  goal_.max_idle_rounds = 10;
  op_->proposals.push_back(cands({R"({"s":1})"}));
  // The 0.5 names no cell, as the 1 before it, and so competes with it and loses. The 2 has a cell
  // of its own, is minted and carries the terminal flag.
  op_->proposals.push_back(cands({R"({"s":0.5})", R"({"s":2,"cell":"x","t":true})"}));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->terminated_by.text(), "success");
  EXPECT_EQ(r->proposals, 2u);
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{1, 2}));
}

TEST_F(Discovery, MintsStopAtMaxMints) {
  goal_.max_mints = 1;
  op_->proposals.push_back(cands({R"({"s":1,"cell":"a"})", R"({"s":2,"cell":"b"})"}));
  op_->proposals.push_back(cands({R"({"s":3,"cell":"c"})"}));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{1}));
  // The 2 and the 3 are held back by the cap before a cross-check could count against them.
  EXPECT_EQ(r->cross_check_failures, 0u);
  // The mint cap does not end the run. Round 2 mints nothing, yet the new best score of 3 keeps it
  // from using up the single idle round; round 3 has no candidates and ends the run.
  EXPECT_EQ(r->proposals, 3u);
}

TEST_F(Discovery, CapsOnProposalsAndCheckerCalls) {
  // The N-th proposal's candidates are scored; the next round's gate stops.
  budget_.max_proposals = 2;
  goal_.max_idle_rounds = 10;
  op_->proposals.push_back(cands({R"({"s":1})"}));
  op_->proposals.push_back(cands({R"({"s":2})", R"({"s":3})"}));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->terminated_by.text(), "budget_exceeded");
  EXPECT_EQ(r->budget_exceeded, BudgetKind::Proposals);
  EXPECT_EQ(r->proposals, 2u);
  EXPECT_EQ(r->checker_calls, 3u);
  // Artifacts without a cell share one, and each score beats the one before it, so all three are
  // minted.
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{1, 2, 3}));

  // Exactly N score calls; the gate before the next candidate runs the
  // round's mint batch before it ends the run.
  budget_ = {};
  budget_.max_checker_calls = 2;
  op_->propose_calls = 0;
  // The 1 and the 2 use up both checker calls. The 3 is not scored, but the two before it are
  // still minted.
  op_->proposals.push_back(cands({R"({"s":1,"cell":"a"})", R"({"s":2,"cell":"b"})", R"({"s":3})"}));
  r = discover();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->budget_exceeded, BudgetKind::CheckerCalls);
  EXPECT_EQ(r->checker_calls, 2u);
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{1, 2}));
  EXPECT_EQ(op_->propose_calls, 1);
}

TEST_F(Discovery, ProgressLines) {
  goal_.max_idle_rounds = 2;
  // The first artifact has a "statement", which the mint line shows; the second has none and is
  // shown as JSON.
  op_->proposals.push_back(cands({R"({"s":1.5,"statement":"x > 1"})", R"({"s":2,"cell":"c"})"}));
  // A 503 counts as transient: the round is idle and the run goes on, whereas the 401 in
  // FailuresEndTheRun stops it.
  op_->proposals.push_back(failing(llm::LlmClientError::http(503, "busy", std::nullopt)));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  // Both the unreachable model in round 2 and the empty answer in round 3 count as barren.
  EXPECT_EQ(r->barren_rounds, 2u);
  const std::string expected = fmt::format(
      "[discovery] minted {} (score 1.500): x > 1\n"
      "[discovery] minted {} (score 2.000): {{\"cell\":\"c\",\"s\":2}}\n"
      "[discovery] round 1: valid 2, minted 2, best 2.000, idle 0/2\n"
      "[discovery] round 2: proposer LLM unreachable (transient: llm http 503: busy); idle round, continuing\n"
      "[discovery] round 2: valid 2, minted 2, best 2.000, idle 1/2\n"
      "[discovery] barren round 3: operator yielded 0 candidates without an LLM reply\n"
      "[discovery] round 3: valid 2, minted 2, best 2.000, idle 2/2\n",
      r->minted.at(0), r->minted.at(1));
  EXPECT_EQ(lines_, expected);

  // No candidate ever: best is written -inf.
  auto none = discover();
  ASSERT_TRUE(none);
  EXPECT_NE(lines_.find("[discovery] round 1: valid 0, minted 0, best -inf, idle 1/2\n"), std::string::npos) << lines_;
}

TEST_F(Discovery, FailuresEndTheRun) {
  struct Case {
    // Called after fresh_checker_and_operator(). The lambdas reach op_ and verifier_ through the
    // fixture, so they change the new objects and not those that existed when the table was built.
    std::function<void()> arrange;
    std::string text;
  };
  // Each text names the stage that failed: proposer, repair, verifier or cross-check. A client
  // error from the proposer keeps its own text, here "llm http 401: key".
  const std::vector<Case> cases = {
      {[&] { op_->proposals.push_back(failing(ProposeError::failed("no idea"))); },
       "agent: proposer: proposal operator failed: no idea"},
      {[&] { op_->proposals.push_back(failing(llm::LlmClientError::http(401, "key", std::nullopt))); },
       "agent: proposer: llm http 401: key"},
      {[&] {
         op_->proposals.push_back(cands({R"({"s":1,"ok":false})"}));
         op_->on_repair = [](const RejectedCandidate&) { return failing(ProposeError::failed("stuck")); };
       },
       "agent: repair: proposal operator failed: stuck"},
      {[&] {
         op_->proposals.push_back(cands({R"({"s":1})"}));
         verifier_->on_score = [](const CheckInput&) {
           return VerifierResult<CheckScore>(std::unexpected(VerifierError{"crashed"}));
         };
       },
       "agent: verifier: verifier failed: crashed"},
      {[&] {
         op_->proposals.push_back(cands({R"({"s":1})"}));
         verifier_->on_cross_check = [](const CheckInput&) {
           return VerifierResult<bool>(std::unexpected(VerifierError{"offline"}));
         };
       },
       "agent: cross-check: verifier failed: offline"},
  };
  for (const Case& c : cases) {
    // The cases replace callbacks and fill the queue, so nothing of one may remain for the next.
    fresh_checker_and_operator();
    c.arrange();
    auto r = discover();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(Discovery, ACrossCheckAnswerOfTheWrongLengthFails) {
  class ShortVerifier final : public TestVerifier {
   public:
    // Answers one input with no verdicts. Without a check of the length, the loop would read past
    // the end or take the silence for a pass.
    VerifierResult<std::vector<bool>> cross_check_all(const std::vector<CheckInput>&) override {
      return std::vector<bool>{};
    }
  };
  auto v = std::make_shared<ShortVerifier>();
  // The new verifier knows nothing of the artifact fields, so it borrows the scoring; the
  // candidate has to be accepted before a cross-check is asked for.
  v->on_score = verifier_->on_score;
  config_.verifier = v;
  op_->proposals.push_back(cands({R"({"s":1})"}));
  auto r = discover();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "agent: cross-check batch verdict count mismatch");
}

// A trace batch that cannot be written ends the run, after the proposal and
// after a repair alike: the operator's answer is never read, the batch's
// usage is counted, and what was written before the failure stays.
TEST_F(Discovery, ATraceBatchThatCannotBeWrittenFailsTheRun) {
  // The statements one trace write sends, counted on a first write.
  ASSERT_TRUE(engine_->create_encrypted_region("warm", mem::testing::mock()));
  // With -1 no statement is made to fail.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_TRUE(graph("warm").record_llm_call("h", "m", json("{}"), std::nullopt, std::nullopt));
  const long per_write = mem::testing::memory_statements_seen();

  // Two model calls through the channel, then the second trace write fails.
  auto two_calls_then_fail = [per_write](Completer& llm) {
    EXPECT_TRUE(llm.complete(CompletionRequest{}));
    EXPECT_TRUE(llm.complete(CompletionRequest{}));
    // Set only here, because the start of the run sends statements of its own. The traces are
    // written after the operator returns: per_write statements get through and complete the first
    // trace, and the next one, which opens the second trace, fails.
    mem::testing::fail_memory_statement_at(per_write);
    // A score this high would be minted if the loop went on, so the checks below would notice.
    return Proposal(cands({R"({"s":9})"}));
  };
  class CallingOperator final : public ProposalOperator {
   public:
    std::function<Proposal(Completer&)> on_propose, on_repair;
    Proposal propose(const ProposalContext&, Completer& llm) override { return on_propose(llm); }
    Proposal repair(const ProposalContext&, const RejectedCandidate&, Completer& llm) override {
      return on_repair(llm);
    }
  };
  for (const bool in_repair : {false, true}) {
    SCOPED_TRACE(in_repair ? "repair" : "propose");
    auto op = std::make_shared<CallingOperator>();
    // For the repair case the proposal makes no model calls and is certain to be rejected, so the
    // first traces of the run come from the repair.
    op->on_propose = in_repair ? [](Completer&) { return Proposal(cands({R"({"s":1,"ok":false})"})); }
                               : std::function<Proposal(Completer&)>(two_calls_then_fail);
    op->on_repair = two_calls_then_fail;
    config_.proposal_operator = op;
    client_->script(answer("a"), answer("b"));
    int scored = 0;
    auto score = verifier_->on_score;
    // Wraps the field checker to count its calls. The old function is copied first, since the
    // wrapper would otherwise call itself.
    verifier_->on_score = [&](const CheckInput& in) {
      ++scored;
      return score(in);
    };
    auto r = discover();
    // Turned off before the checks below read the graph.
    mem::testing::fail_memory_statement_at(-1);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), AgentRunError::Kind::TracePersistFailed);
    EXPECT_EQ(r.error().text(), "failed to persist LLM traces (1 confirmed; 2 retained)");
    const TracePersistFailure* f = r.error().trace_persist_failure();
    // Both calls are handed back, the first one too, although its trace was written. No answer is
    // lost with the failed batch.
    ASSERT_EQ(f->retained.size(), 2u);
    EXPECT_EQ(f->retained[1].call.outcome->content, "b");
    // Two scripted answers of 15 tokens each, counted although the run failed.
    EXPECT_EQ(f->usage.tokens_used, 30u);
    EXPECT_EQ(f->usage.proposals, 1u);
    EXPECT_EQ(f->usage.checker_calls, in_repair ? 1u : 0u);
    // The repaired or proposed candidate of the failed batch is never scored.
    EXPECT_EQ(scored, in_repair ? 1 : 0);
    EXPECT_EQ(kind_count(agent_->graph.region(), "llm_trace"), 1u);
    // In the repair case one candidate was scored, but it was rejected, and rejected candidates
    // are not stored.
    EXPECT_EQ(kind_count(agent_->graph.region(), "candidate"), 0u);
    // The wrapper refers to variables of this pass of the loop and must not outlive it.
    verifier_->on_score = score;
  }
}

// --- The model-backed operator ----------------------------------------------

TEST(ParseCandidates, ToolCallsAndJsonText) {
  auto texts = [](const CompletionResponse& r) {
    std::vector<std::string> out;
    for (const JsonValue& v : parse_candidates(r)) out.push_back(text(v));
    return out;
  };
  using L = std::vector<std::string>;
  // With tool calls present, the text "[9]" is ignored. The tool's name does not matter, unlike in
  // parse_verdict.
  EXPECT_EQ(texts(tool_use({call("propose", R"({"a":1})"), call("other", R"({"b":2})")}, "[9]")),
            (L{R"({"a":1})", R"({"b":2})"}));
  // The text is cut from the first opening bracket to the one that closes it; brackets inside
  // strings, and quotes after a backslash, do not count. A "candidates" member is unwrapped, even
  // the bare 5, but an empty array leaves the whole object as one candidate. Only the first such
  // piece is tried: after "{not json}" the good object is not reached. Unclosed or mismatched
  // brackets give nothing.
  const std::vector<std::pair<std::string, L>> cases = {
      {R"(here you go: {"candidates": [{"a": 1}, {"a": 2}]} done)", {R"({"a":1})", R"({"a":2})"}},
      {"[1, 2]", {"1", "2"}},
      {R"({"candidates": 5})", {"5"}},
      {R"({"a": 1, "candidates": []})", {R"({"a":1,"candidates":[]})"}},
      {R"(x {"s": "}"} y)", {R"({"s":"}"})"}},
      {R"({"s": "a\"}"})", {R"({"s":"a\"}"})"}},
      {R"(] {"open": 1)", {}},
      {R"({not json} {"a": 1})", {}},
      {R"([1, 2})", {}},
      {"no json here", {}},
  };
  for (const auto& [content, expected] : cases) EXPECT_EQ(texts(answer(content)), expected) << content;
}

TEST_F(Discovery, LlmProposerRequestsAndReadsAnswers) {
  auto proposer = std::make_shared<LlmProposer>();
  config_.proposal_operator = proposer;
  goal_.max_idle_rounds = 1;
  // Round 1 proposes the 4 and the rejected 1. The second answer repairs the 1 into a 2, which is
  // valid but loses to the 4. The third answer holds no candidates, and that barren round ends the
  // run.
  client_->script(tool_use({call("propose", R"({"s":4})"), call("propose", R"({"s":1,"ok":false,"why":"odd"})")}),
                  tool_use({call("propose", R"({"s":2})")}), answer("nothing to add"));
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{4}));
  EXPECT_EQ(r->checker_calls, 3u);
  EXPECT_EQ(r->proposals, 2u);
  EXPECT_NE(lines_.find("[discovery] barren round 2: 0 candidates (finish=Stop, tool_calls=0, text head: "
                        "\"nothing to add\")\n"),
            std::string::npos)
      << lines_;

  auto requests = client_->requests();
  // One request for the first proposal, one for the repair, one for the second proposal.
  ASSERT_EQ(requests.size(), 3u);
  const CompletionRequest& first = requests[0];
  EXPECT_EQ(first.messages[0].content, shipped_prompt_text(PromptId::Proposer));
  EXPECT_EQ(first.messages[1].content,
            "Goal: find a big number\nBest-known artifacts (mutate or improve on these): []\n"
            "Call the propose tool once per candidate artifact.");
  EXPECT_EQ(first.tools, std::vector<llm::ToolSpec>{proposer->propose_tool_spec()});
  EXPECT_EQ(text(first.tools[0].input_schema), R"({"type":"object"})");
  EXPECT_EQ(first.temperature, 0.9f);
  EXPECT_EQ(first.max_tokens, std::nullopt);
  EXPECT_EQ(first.seed, std::nullopt);
  EXPECT_EQ(first.effort, std::nullopt);
  EXPECT_EQ(requests[1].messages[1].content,
            "Goal: find a big number\nThis candidate was REJECTED by the checker:\n"
            R"({"ok":false,"s":1,"why":"odd"})"
            "\nRejection reason: odd\nFix the specific error and call the propose tool once with a corrected "
            "candidate.");
  // The 4 appears twice, as a mint and as a candidate, followed by the repaired 2.
  EXPECT_NE(requests[2].messages[1].content.find(R"(improve on these): [{"s":4},{"s":4},{"s":2}])"), std::string::npos)
      << requests[2].messages[1].content;
  // One trace per call, under the proposer prompt.
  auto traces = agent_->graph.load_llm_traces();
  ASSERT_TRUE(traces);
  EXPECT_EQ(traces->size(), 3u);
}

TEST_F(Discovery, AGateAfterARepairStillMintsAndWinsOverTerminal) {
  config_.proposal_operator = std::make_shared<LlmProposer>();
  CompletionResponse unmetered = tool_use({call("propose", R"({"s":2})")});
  // An answer without usage makes the tokens spent unknown, and this trips the gate right after
  // the repair.
  unmetered.usage.reset();
  client_->script(tool_use({call("propose", R"({"s":3,"t":true})"), call("propose", R"({"s":1,"ok":false})")}),
                  unmetered);
  auto r = discover();
  ASSERT_TRUE(r) << error_text(r);
  // The minted 3 is terminal and would end the run with success, but the reason given by the gate
  // takes precedence.
  EXPECT_EQ(r->terminated_by.text(), "token_usage_unavailable");
  EXPECT_EQ(minted_scores(*r), (std::vector<double>{3}));
  // The two proposals only. The repaired 2 came with the answer that tripped the gate and is not
  // scored, yet its call is traced like the other.
  EXPECT_EQ(r->checker_calls, 2u);
  auto traces = agent_->graph.load_llm_traces();
  ASSERT_TRUE(traces);
  EXPECT_EQ(traces->size(), 2u);
}

TEST(LlmProposer, JsonOnlyRequest) {
  // The last argument asks for plain JSON instead of tool calls: the request then carries an
  // output schema and no tools.
  LlmProposer p(0.5f, 300, json(R"({"type":"object","properties":{"n":{"type":"integer"}}})"), true);
  auto client = std::make_shared<ScriptedClient>();
  client->script(answer(R"({"candidates": [{"n": 1}]})"));
  auto calls = std::make_shared<LlmCallList>();
  Completer completer(AgentBudget{}, UsageRecord{}, RunClock::now(), client, calls);
  PromptProvenance system = PromptLibrary().resolve(PromptId::Proposer);
  Goal goal = make_goal("g");
  std::vector<Elite> elites = {Elite{json(R"({"n":0})"), 1, 1.0}};
  auto out = p.propose(ProposalContext{goal, elites, system}, completer);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0], (Candidate{"proposed", json(R"({"n":1})")}));

  // Copied, so that r does not depend on how long the list returned by requests() lives.
  const CompletionRequest r = client->requests().at(0);
  EXPECT_TRUE(r.tools.empty());
  EXPECT_EQ(r.effort, llm::Effort::Low);
  EXPECT_EQ(r.max_tokens, 300u);
  EXPECT_EQ(r.temperature, 0.5f);
  // The artifact schema given above becomes the item type of a required "candidates" array, the
  // same wrapper that parse_candidates takes off again.
  EXPECT_EQ(text(*r.output_schema),
            R"({"additionalProperties":false,"properties":{"candidates":{"items":)"
            R"({"properties":{"n":{"type":"integer"}},)"
            R"("type":"object"},"type":"array"}},"required":["candidates"],"type":"object"})");
  EXPECT_EQ(r.messages[1].content,
            "Goal: g\nBest-known artifacts (mutate or improve on these): [{\"n\":0}]\nImmediately output candidate "
            "objects in the required JSON schema (an object with a \"candidates\" array). Use minimal reasoning: "
            "propose quick heuristic mutations. Do NOT attempt to verify or optimize your candidates - an external "
            "checker validates every one of them.");
  EXPECT_EQ(calls->size(), 1u);

  // A refused channel comes back as Failed with the gate's text.
  AgentBudget spent;
  // A cap of 0 is reached with nothing spent, so the repair is refused before it is sent; the
  // client has no scripted answer left and needs none.
  spent.max_tokens = 0;
  Completer refused(spent, UsageRecord{}, RunClock::now(), client, calls);
  auto no = p.repair(ProposalContext{goal, elites, system}, RejectedCandidate{"r", json("{}")}, refused);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().text(), "proposal operator failed: budget exceeded: Tokens");
}

}  // namespace
}  // namespace quorvel::ai::testing
