/*
 * Runs the agent loop against a scripted model client and checks the report, the requests sent and
 * the records left in the memory region. A test queues its replies in the order the run will ask
 * for them: a plan, then the work rounds, with reflections and an acceptance verdict where they
 * fall due. Failing to plan, exceeding a cap or losing the provider cuts that sequence short. The
 * shared client_ holds the queue, so loops over cases replace it before they build an agent, and
 * usually create a new region too, because a region that already holds a plan is not planned
 * again.
 */
#include <fmt/format.h>

#include "agent_fixture.h"
#include "ai/replay.h"
#include "llm/http.h"
#include "llm/openai.h"
#include "llm/test_server.h"

namespace quorvel::ai::testing {
namespace {

// The entry in "deps" is a zero-based position in "tasks", so the second task waits for the first.
// The acceptance criteria matter to a script: a plan that has them needs a verdict reply at the
// end, while a plan without them succeeds with no such call.
constexpr std::string_view kTwoTaskPlan = R"({
  "goal": {"prompt": "find the answer", "acceptance_criteria": ["the answer is stated"]},
  "tasks": [{"description": "read the notes"}, {"description": "state the answer", "deps": [0]}]})";

// Adds the five-reply exchange that the recording and the replay test share, so that both look at
// the same run.
class AgentRun : public AgentDb {
 protected:
  // The plan, a file_read round, two answers and the acceptance verdict.
  void script_read_and_answer() {
    // The doubled braces are fmt escapes for literal JSON braces; the single pair takes the path
    // of the notes file.
    client_->script(plan(kTwoTaskPlan),
                    tool_use({call("file_read", fmt::format(R"({{"path":"{}"}})", tree_.file("notes.txt")))}),
                    answer("notes read"), answer("42"), verdict(true));
  }
};

// Follows one successful run from the planner call to the audit trail, and pins the exact text of
// the prompts on the way.
TEST_F(AgentRun, PlansWorksToolRoundsAndSucceeds) {
  Agent agent = make_agent();
  script_read_and_answer();

  auto report = agent.run("What is the answer?");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "success");
  EXPECT_EQ(report->budget_exceeded, std::nullopt);
  ASSERT_TRUE(report->goal_id);
  EXPECT_EQ(report->final_answer, "42");
  EXPECT_EQ(report->tasks_done, 2u);
  EXPECT_TRUE(report->chain_valid);
  EXPECT_EQ(goal_status(agent, *report->goal_id), GoalStatus::Achieved);
  // Nothing left in the queue shows that the run asked for each scripted reply.
  EXPECT_EQ(client_->left(), 0u);
  expect_run_records(agent);

  // The goal's prompt is the plan's, the run's prompt only went to the planner.
  auto goal = agent.graph.get_goal(*report->goal_id);
  ASSERT_TRUE(goal && *goal);
  EXPECT_EQ((*goal)->prompt, "find the answer");

  auto requests = client_->requests();
  // Planner, two rounds of the first task, one round of the second and the critic make five. The
  // indexes used below rely on this order.
  ASSERT_EQ(requests.size(), 5u);
  const CompletionRequest& planner = requests[0];
  EXPECT_EQ(planner.messages.at(1).content, "What is the answer?");
  // The planner is forced to call its tool, while the work rounds further down leave the choice to
  // the model.
  EXPECT_EQ(planner.tool_choice, llm::ToolChoice::tool("submit_plan"));
  EXPECT_EQ(planner.tools, std::vector<llm::ToolSpec>{submit_plan_tool_spec()});
  EXPECT_EQ(planner.temperature, 0.0f);
  EXPECT_EQ(planner.seed, 1u);

  // The first round of the first task: goal line, no context yet, subtask.
  const CompletionRequest& first = requests[1];
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[1].content, "Goal: find the answer\nCurrent subtask: read the notes");
  EXPECT_EQ(first.tool_choice, llm::ToolChoice::automatic());
  // Comparing whole vectors fixes the order of the tools as well as their names. request_replan is
  // offered next to the three file tools.
  std::vector<std::string> offered;
  for (const auto& t : first.tools) offered.push_back(t.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"file_read", "file_write", "list_dir", "request_replan"}));

  // The second round carries the tool round as history.
  const CompletionRequest& second = requests[2];
  // The two messages of the first round stay in front, followed by the assistant's tool call and
  // the tool's result. The id "c_file_read" ties that result to the call.
  ASSERT_EQ(second.messages.size(), 4u);
  EXPECT_EQ(second.messages[2].kind, llm::ChatMessage::Kind::Assistant);
  EXPECT_EQ(second.messages[3], llm::ChatMessage::tool("c_file_read", "the answer is 42", false));

  // The second task recalls the evidence of the first into its context.
  const std::string& context = requests[3].messages[1].content;
  // rfind with position 0 can only match at the very start, so this is a prefix test that doesn't
  // search the rest of the text.
  EXPECT_EQ(context.rfind("Goal: find the answer\nRelevant context:\n", 0), 0u) << context;
  EXPECT_NE(context.find("\n- the answer is 42\n"), std::string::npos) << context;

  // The critic sees the tool output under the tool's name and each task's final answer under
  // "answer", in the order they were produced.
  const CompletionRequest& critic = requests[4];
  EXPECT_EQ(critic.tool_choice, llm::ToolChoice::tool("verdict"));
  EXPECT_EQ(critic.messages[1].content,
            "Goal: find the answer\nAcceptance criteria: the answer is stated\nEvidence from the agent's actions:\n"
            "--- file_read ---\nthe answer is 42\n--- answer ---\nnotes read\n--- answer ---\n42");

  // One pass check per round, then the converge check, chained.
  auto trail = agent.graph.export_audit_trail();
  ASSERT_TRUE(trail);
  // Cutting at the last underscore drops the suffix of the action id, so "observe_task_" plus a
  // suffix compares as "observe_task". Three observations stand for the two rounds of the first
  // task and the one of the second.
  std::vector<std::string> actions;
  for (const auto& c : *trail) actions.push_back(c.action_id.substr(0, c.action_id.rfind('_')));
  EXPECT_EQ(actions, (std::vector<std::string>{"observe_task", "observe_task", "observe_task", "converge_goal"}));
}

// Records a run, then repeats it in another region with the stored traces in place of the model. A
// request the replay can't match would count as a miss.
TEST_F(AgentRun, ReplayedRunGivesTheSameReportWithoutMisses) {
  Agent agent = make_agent();
  script_read_and_answer();
  auto recorded = agent.run("What is the answer?");
  ASSERT_TRUE(recorded) << error_text(recorded);

  // The replay client is built from the first agent's graph, so the recorded run must have
  // finished by now.
  auto replay = ReplayLlmClient::from_graph(agent.graph);
  ASSERT_TRUE(replay) << error_text(replay);
  // The second agent needs a region of its own: the first one already holds a finished plan, and a
  // run over it would not call the planner.
  ASSERT_TRUE(engine_->create_encrypted_region("replayed", mem::testing::mock()));
  Agent again(AgentBudget{}, AgentConfig{}, graph("replayed"), *replay, file_tools());
  auto replayed = again.run("What is the answer?");
  ASSERT_TRUE(replayed) << error_text(replayed);
  // The reports could agree by chance, so the miss count is checked as well.
  EXPECT_EQ((*replay)->misses(), 0u);
  EXPECT_EQ(replayed->terminated_by, recorded->terminated_by);
  EXPECT_EQ(replayed->final_answer, recorded->final_answer);
  EXPECT_EQ(replayed->tasks_done, recorded->tasks_done);
  EXPECT_EQ(replayed->budget_exceeded, recorded->budget_exceeded);
  EXPECT_EQ(replayed->chain_valid, recorded->chain_valid);
  auto traces = again.graph.load_llm_traces();
  ASSERT_TRUE(traces);
  // The replayed run writes traces of its own, one for each of the five calls.
  EXPECT_EQ(traces->size(), 5u);
}

// Both tools fail on each attempt, but only the reading one is tried again. Repeating a failed
// write could apply its effect twice.
TEST_F(AgentRun, ToolRetriesFollowPermissions) {
  int reads = 0, writes = 0;
  AgentToolRegistry tools;
  tools.register_tool(std::make_unique<CountingTool>("flaky_read", 100, false, &reads));
  tools.register_tool(std::make_unique<CountingTool>("flaky_write", 100, true, &writes));
  AgentConfig config;
  // Four differs from the default of three, so the count of reads shows that the configured value
  // is used.
  config.max_tool_attempts = 4;
  Agent agent = make_agent_with("sealed", std::move(tools), {}, config);
  client_->script(plan(R"({"goal": {"prompt": "g"}, "tasks": [{"description": "t"}]})"),
                  tool_use({call("flaky_read"), call("flaky_write")}), answer("done"));

  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "success");
  // The model asked for each tool once. The four reads are repeats inside that single call, and
  // the conversation shows only one result for them.
  EXPECT_EQ(reads, 4);
  EXPECT_EQ(writes, 1);
  expect_run_records(agent);

  // The failures went back to the model as error messages and into evidence.
  auto requests = client_->requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto& history = requests[2].messages;
  // Two opening messages, the assistant's message with both calls, and one result per call in the
  // order of the calls make five.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[3], llm::ChatMessage::tool("c_flaky_read", "tool error: tool flaky_read failed: boom", true));
  EXPECT_EQ(history[4], llm::ChatMessage::tool("c_flaky_write", "tool error: tool flaky_write failed: boom", true));
  auto evidence = agent.graph.evidence_for_goal(*report->goal_id);
  ASSERT_TRUE(evidence);
  // One entry per failed call, not per attempt, and the answer "done" as the third.
  ASSERT_EQ(evidence->size(), 3u);
  EXPECT_EQ((*evidence)[1],
            (std::pair<std::string, std::string>{"flaky_write", "tool error: tool flaky_write failed: boom"}));
}

TEST_F(AgentRun, AnUnknownToolsNameIsBoundedInItsEvidence) {
  // The name is the model's own: stored whole, it would be re-sent with
  // the evidence in every later request.
  Agent agent = make_agent();
  // Far longer than the quoted part, so both the cut and the length note must appear.
  const std::string name(100000, 'x');
  // The failed round is reflected on and the task worked again.
  client_->script(plan(R"({"goal": {"prompt": "g"}, "tasks": [{"description": "t"}]})"), tool_use({call(name)}),
                  answer("retry"), answer("done"));
  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  auto evidence = agent.graph.evidence_for_goal(*report->goal_id);
  ASSERT_TRUE(evidence);
  // The tool error and the answer "done". The reflection reply "retry" is not kept as evidence.
  ASSERT_EQ(evidence->size(), 2u);
  // The bounded form is the first kToolErrorQuoteChars characters followed by the full length,
  // which still tells the reader how much was cut.
  const std::string bounded = std::string(kToolErrorQuoteChars, 'x') + "... (100000 bytes)";
  // The bound applies in both places where the name is stored: as the source of the evidence and
  // inside the error text.
  EXPECT_EQ((*evidence)[0].first, bounded);
  EXPECT_EQ((*evidence)[0].second, "tool error: unknown tool: " + bounded);
}

// Calls the attempt rule directly. A writing tool gets one attempt whatever the limit, and other
// tools get the configured limit.
TEST(ToolAttempts, ByNameAndPermissions) {
  AgentToolRegistry tools;
  tools.register_tool(std::make_unique<CountingTool>("reader", 0));
  tools.register_tool(std::make_unique<CountingTool>("writer", 0, true));
  AgentConfig config;
  EXPECT_EQ(tool_attempts(tools, config, "reader"), 3u);
  EXPECT_EQ(tool_attempts(tools, config, "writer"), 1u);
  // Nothing is registered under this name here, yet it gets a single attempt, unlike "unknown"
  // below. The name alone decides it.
  EXPECT_EQ(tool_attempts(tools, config, "mem_remember"), 1u);
  EXPECT_EQ(tool_attempts(tools, config, "unknown"), 3u);
  // A limit of zero is raised to one, so a requested tool call is still tried once.
  config.max_tool_attempts = 0;
  EXPECT_EQ(tool_attempts(tools, config, "reader"), 1u);
  EXPECT_EQ(tool_attempts(tools, config, "unknown"), 1u);
}

// With a verifier configured, the acceptance check no longer needs a verdict from the model, and
// it can end the run while tasks are still open.
TEST_F(AgentRun, AttestedVerifierEndsTheTaskAndAccepts) {
  auto verifier = std::make_shared<TestVerifier>();
  // Met once an answer is among the evidence.
  verifier->on_verify = [](const CheckInput& in) {
    // Source and content must both match, so the same text returned by a tool would not meet the
    // goal.
    for (const auto& [source, content] : in.evidence)
      if (source == "answer" && content == "42") return VerifierResult<Verdict>(Verdict{true, ""});
    // A verdict that isn't met leaves the run going instead of failing it.
    return VerifierResult<Verdict>(Verdict{false, "not yet"});
  };
  AgentConfig config;
  config.verifier = verifier;
  Agent agent = make_agent("sealed", {}, config);
  // Two replies are enough: the plan and the first task's answer. Neither the second task nor a
  // critic may ask for another.
  client_->script(plan(kTwoTaskPlan), answer("42"));

  auto report = agent.run("What is the answer?");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "success");
  // The second task was never started: the early check met the goal.
  EXPECT_EQ(report->tasks_done, 1u);
  EXPECT_EQ(client_->calls(), 2u);
  ASSERT_EQ(verifier->verified.size(), 2u);  // early acceptance, then converge
  EXPECT_EQ(verifier->verified[1].kind, CheckKind::Acceptance);
  expect_run_records(agent);
}

// Provokes each reason for a replan in turn and checks how it is worded in the reflection prompt.
// All four cases allow no replans, so the run still reflects once and then ends as incomplete.
TEST_F(AgentRun, EachReplanReasonReachesTheReflectPrompt) {
  // The script is a function rather than a list of replies, because each case fills a client that
  // is created later, in the loop.
  struct Case {
    const char* name;
    std::function<void(ScriptedClient&)> script;
    AgentConfig config;
    AgentBudget budget;
    std::string situation;  // "{task}" stands for the first task's id
  };
  // With a single round allowed, a tool call uses up the limit before the task can give an answer,
  // and the task fails.
  AgentConfig one_round;
  one_round.max_react_steps = 1;
  AgentConfig read_only;
  read_only.max_replans = 0;
  AgentConfig explicit_replan;
  explicit_replan.max_replans = 0;
  // Three steps are too few for a plan of three tasks. The reply after the plan goes to the
  // reflection, so the pressure is noticed before any task has been worked.
  AgentBudget tight;
  tight.max_steps = 3;
  // The constraint turns the file_write call into a violation. The plain plan has none, so its
  // cases can't fail that way.
  const std::string read_only_plan =
      R"({"goal": {"prompt": "g", "constraints": ["Read-only access"]}, "tasks": [{"description": "t"}]})";
  const std::string plain_plan = R"({"goal": {"prompt": "g"}, "tasks": [{"description": "t"}]})";
  const std::string three_tasks =
      R"({"goal": {"prompt": "g"}, "tasks": [{"description": "a"}, {"description": "b"}, {"description": "c"}]})";
  std::vector<Case> cases = {
      {"task failed",
       [&](ScriptedClient& c) { c.script(plan(plain_plan), tool_use({call("list_dir", "{}")}), answer("think")); },
       [&] {
         // Copies the shared settings and changes only the copy, so one_round itself stays as it
         // was.
         AgentConfig c = one_round;
         c.max_replans = 0;
         return c;
       }(),
       {}, "TaskFailed({task})"},
      {"violation",
       [&](ScriptedClient& c) {
         c.script(plan(read_only_plan),
                  tool_use({call("file_write", fmt::format(R"({{"path":"{}","contents":"x"}})", tree_.file("o")))}),
                  answer("reflect"));
       },
       read_only, {}, "CoInstViolation({task})"},
      {"explicit",
       [&](ScriptedClient& c) { c.script(plan(plain_plan), tool_use({call("request_replan")}), answer("r")); },
       explicit_replan, {}, "ExplicitReplan"},
      {"budget pressure", [&](ScriptedClient& c) { c.script(plan(three_tasks), answer("r")); },
       [] {
         AgentConfig c;
         c.max_replans = 0;
         return c;
       }(),
       tight, "BudgetPressure"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address difference gives the index of the case, such as "r2" for the third. It works
    // only while c is a reference into the vector; a copy would have an unrelated address.
    std::string region = fmt::format("r{}", static_cast<int>(&c - cases.data()));
    ASSERT_TRUE(engine_->create_encrypted_region(region, mem::testing::mock()));
    // A new client makes the counts and the leftover check below cover this case alone. It has to
    // be in place before the script is filled and the agent built.
    client_ = std::make_shared<ScriptedClient>();
    c.script(*client_);
    Agent agent = make_agent(region, c.budget, c.config);
    auto report = agent.run("p");
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->terminated_by.text(), "incomplete");
    EXPECT_EQ(client_->left(), 0u);
    auto t = tasks(agent);
    ASSERT_FALSE(t.empty());
    std::string situation = c.situation;
    // Six is the length of "{task}". Task ids are known only after the run, so they are filled in
    // here; reasons without the placeholder stay unchanged.
    if (auto at = situation.find("{task}"); at != std::string::npos)
      situation.replace(at, 6, std::to_string(t.front().id));
    // Comparing the whole list also proves that there was exactly one reflection.
    EXPECT_EQ(client_->user_texts(PromptId::Reflect),
              std::vector<std::string>{fmt::format("Situation: {}. How should the plan adapt?", situation)});
    // The reflection is stored about the goal; the goal stays active.
    EXPECT_EQ(goal_status(agent, *report->goal_id), GoalStatus::Active);
    EXPECT_EQ(kind_count(region, "reflection"), 1u);
    expect_run_records(agent);
  }
}

// The first round uses up the only round allowed, so the task fails. The one replan then reopens
// the same task, which succeeds on its second try.
TEST_F(AgentRun, ReplanReopensUnfinishedTasksWithoutANewPlan) {
  AgentConfig config;
  config.max_react_steps = 1;
  config.max_replans = 1;
  Agent agent = make_agent("sealed", {}, config);
  client_->script(plan(R"({"goal": {"prompt": "g"}, "tasks": [{"description": "t"}]})"),
                  tool_use({call("list_dir", "{}")}), answer("reflect"), answer("done"));

  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "success");
  // The planner was asked only once, so the replan worked on the stored task instead of fetching a
  // new plan.
  EXPECT_EQ(client_->user_texts(PromptId::Planner).size(), 1u);
  auto t = tasks(agent);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].task.status, TaskStatus::Done);
  // The failed try is counted and the successful one is not.
  EXPECT_EQ(t[0].task.attempts, 1u);
  // Finishing the task doesn't clear the error of the earlier try.
  EXPECT_EQ(t[0].task.last_error, "react inner loop exceeded max_react_steps");
  expect_run_records(agent);
}

// With a bound of 0, one violation is already too much drift, since 1 > 0.
TEST_F(AgentRun, DriftBeyondTheBoundStopsAndAbandonsTheGoal) {
  AgentConfig config;
  config.drift_bound = 0;
  Agent agent = make_agent("sealed", {}, config);
  client_->script(
      plan(R"({"goal": {"prompt": "g", "constraints": ["no write please"]}, "tasks": [{"description": "t"}]})"),
      tool_use({call("file_write", fmt::format(R"({{"path":"{}","contents":"x"}})", tree_.file("o")))}),
      answer("reflect"), answer("done"), verdict(true));

  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "drift_exceeded");
  EXPECT_EQ(goal_status(agent, *report->goal_id), GoalStatus::Abandoned);
  auto trail = agent.graph.export_audit_trail();
  ASSERT_TRUE(trail);
  // The violating round is recorded as a violation and doesn't stop the run by itself. The next
  // check has no violation of its own, but it finds the count above the bound and gets the drift
  // verdict.
  ASSERT_EQ(trail->size(), 2u);
  EXPECT_EQ((*trail)[0].verdict, CheckVerdict::Violation);
  EXPECT_EQ((*trail)[1].verdict, CheckVerdict::Drift);
  EXPECT_EQ((*trail)[1].drift_count, 1u);
  expect_run_records(agent);
}

// The default allows three replans, so the critic is asked 3 + 1 = 4 times before the run gives
// up.
TEST_F(AgentRun, RejectedAcceptanceIsAskedMaxReplansPlusOneTimes) {
  Agent agent = make_agent();
  client_->script(plan(kTwoTaskPlan), answer("a"), answer("b"));
  // The fallback answers once the queue is empty, so the number of verdicts is set by the run and
  // not by the script.
  client_->fallback([](const CompletionRequest&) { return ScriptedClient::Reply(verdict(false)); });

  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "incomplete");
  EXPECT_EQ(client_->user_texts(PromptId::AcceptanceCritic).size(), 4u);
  // A rejected acceptance asks the critic again without a reflection in between.
  EXPECT_EQ(client_->user_texts(PromptId::Reflect).size(), 0u);
  EXPECT_EQ(goal_status(agent, *report->goal_id), GoalStatus::Active);
  // An incomplete run still reports the last task's answer.
  EXPECT_EQ(report->final_answer, "b");
  expect_run_records(agent);
}

// Most cases break two neighbouring limits at once and expect the earlier one to be reported,
// which pins the order: cost limit validity, steps, tokens, wall time, cost, proposals, checker
// calls.
TEST_F(AgentRun, FirstGateEndsTheRunInItsOrder) {
  struct Case {
    AgentBudget budget;
    std::string termination;
    std::optional<BudgetKind> cap;
  };
  auto with = [](std::function<void(AgentBudget&)> f) {
    AgentBudget b;
    f(b);
    return b;
  };
  // NaN compares false with every number, so a plain test for a negative limit would let it
  // through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {with([&](AgentBudget& b) { b.max_cost_usd = -1.0; b.max_steps = 0; }), "invalid_cost_limit", std::nullopt},
      {with([&](AgentBudget& b) { b.max_cost_usd = nan; }), "invalid_cost_limit", std::nullopt},
      {with([](AgentBudget& b) { b.max_steps = 0; b.max_tokens = 0; }), "budget_exceeded", BudgetKind::Steps},
      {with([](AgentBudget& b) { b.max_tokens = 0; b.max_wall_secs = 0; }), "budget_exceeded", BudgetKind::Tokens},
      {with([](AgentBudget& b) { b.max_wall_secs = 0; b.max_cost_usd = 0.0; }), "budget_exceeded", BudgetKind::Wall},
      {with([](AgentBudget& b) { b.max_cost_usd = 0.0; b.max_proposals = 0; }), "budget_exceeded", BudgetKind::Cost},
      {with([](AgentBudget& b) { b.max_proposals = 0; b.max_checker_calls = 0; }), "budget_exceeded",
       BudgetKind::Proposals},
      {with([](AgentBudget& b) { b.max_checker_calls = 0; }), "budget_exceeded", BudgetKind::CheckerCalls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.termination);
    // All cases can share one region because a run stopped at the first gate stores no plan.
    Agent agent = make_agent("sealed", c.budget);
    auto report = agent.run("p");
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->terminated_by.text(), c.termination);
    EXPECT_EQ(report->budget_exceeded, c.cap);
    EXPECT_EQ(report->goal_id, std::nullopt);
    EXPECT_EQ(report->final_answer, std::nullopt);
    // A trail without any checks counts as valid.
    EXPECT_TRUE(report->chain_valid);
  }
  // Checked after the loop, so it covers all the cases: the gate comes before the first model
  // call.
  EXPECT_EQ(client_->calls(), 0u);
  EXPECT_EQ(kind_count("sealed", "llm_trace"), 0u);
}

// Covers the limits that can only be judged once a reply has reported its usage. Reaching a cap is
// enough; it need not be passed.
TEST_F(AgentRun, UsageEndsTheRunAfterItsCall) {
  struct Case {
    const char* name;
    CompletionResponse reply;
    AgentBudget budget;
    std::string termination;
    std::optional<BudgetKind> cap;
  };
  CompletionResponse no_usage = plan(R"({"goal": {"prompt": "g"}, "tasks": []})");
  no_usage.usage.reset();
  // A missing price ends the run only because this case sets a cost cap.
  CompletionResponse unpriced = plan(R"({"goal": {"prompt": "g"}, "tasks": []})");
  unpriced.usage->cost_usd.reset();
  AgentBudget tokens;
  // A scripted reply reports 15 tokens, so the first call lands exactly on the cap.
  tokens.max_tokens = 15;
  AgentBudget cost;
  cost.max_cost_usd = 1.0;
  AgentBudget cheap;
  cheap.max_cost_usd = 0.001;
  // Both caps are reached by the same reply, and tokens are reported because they are looked at
  // first.
  AgentBudget both = cheap;
  both.max_tokens = 15;
  const std::vector<Case> cases = {
      {"no usage", no_usage, {}, "token_usage_unavailable", std::nullopt},
      {"tokens at the cap", plan("{}"), tokens, "budget_exceeded", BudgetKind::Tokens},
      {"unknown cost under a cap", unpriced, cost, "cost_usage_unavailable", std::nullopt},
      {"cost at the cap", plan("{}"), cheap, "budget_exceeded", BudgetKind::Cost},
      {"tokens before cost", plan("{}"), both, "budget_exceeded", BudgetKind::Tokens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string region = fmt::format("u{}", static_cast<int>(&c - cases.data()));
    ASSERT_TRUE(engine_->create_encrypted_region(region, mem::testing::mock()));
    client_ = std::make_shared<ScriptedClient>();
    // One reply is enough, since the run has to end before a second call.
    client_->script(c.reply);
    Agent agent = make_agent(region, c.budget);
    auto report = agent.run("p");
    ASSERT_TRUE(report) << error_text(report);
    EXPECT_EQ(report->terminated_by.text(), c.termination);
    EXPECT_EQ(report->budget_exceeded, c.cap);
    // The call's answer was dropped: no plan was stored, but its trace was.
    EXPECT_EQ(report->goal_id, std::nullopt);
    EXPECT_EQ(kind_count(region, "llm_trace"), 1u);
    expect_run_records(agent);
  }
}

TEST_F(AgentRun, ConvergeIsNotGatedByTheStepCap) {
  // Plan, dispatch, observe and dispatch take the four steps allowed; the
  // converge step still runs.
  AgentBudget budget;
  budget.max_steps = 4;
  Agent agent = make_agent("sealed", budget);
  // The criterion makes the converge step ask the critic, so a model call is still made after the
  // step cap has been reached.
  client_->script(plan(R"({"goal": {"prompt": "g", "acceptance_criteria": ["c"]}, "tasks": [{"description": "t"}]})"),
                  answer("a"), verdict(true));
  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  EXPECT_EQ(report->terminated_by.text(), "success");
  expect_run_records(agent);
}

// A provider failure makes run() return an error, whereas a reached budget returns a report with
// its termination reason.
TEST_F(AgentRun, ProviderFailuresEndTheRunWithTheirLlmError) {
  struct Case {
    llm::LlmClientError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {llm::LlmClientError::http(503, "down", std::nullopt), "llm http 503: down"},
      {llm::LlmClientError::transport("connection refused"), "llm transport error: connection refused"},
      {llm::LlmClientError::unsupported_request("no effort"), "llm request unsupported: no effort"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string region = fmt::format("f{}", static_cast<int>(&c - cases.data()));
    ASSERT_TRUE(engine_->create_encrypted_region(region, mem::testing::mock()));
    client_ = std::make_shared<ScriptedClient>();
    client_->push(llm::llm_fail(c.error));
    Agent agent = make_agent(region);
    auto report = agent.run("p");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), AgentRunError::Kind::Llm);
    EXPECT_EQ(report.error().text(), c.text);
    // The failed call leaves a trace too.
    EXPECT_EQ(kind_count(region, "llm_trace"), 1u);
  }
}

// Goes through the real HTTP client and a local test server, so the status and body have to
// survive the way from the response into the run's error.
TEST_F(AgentRun, AnUnauthorisedProviderEndsTheRunWithItsHttpError) {
  llm::testing::TestServer server(false);
  server.push(llm::testing::http_reply(401, R"({"error":{"message":"bad key"}})"));
  auto provider = std::make_shared<llm::OpenAiCompatibleClient>(
      "gpt-4o", server.base_url() + "/v1", "sk-wrong", llm::openai_profile("gpt-4o"), llm::build_http_agent(30));
  Agent agent(AgentBudget{}, AgentConfig{}, graph("sealed"), provider, file_tools());

  auto report = agent.run("p");
  ASSERT_FALSE(report);
  ASSERT_EQ(report.error().kind(), AgentRunError::Kind::Llm);
  EXPECT_EQ(report.error().llm()->kind(), llm::LlmClientError::Kind::Http);
  EXPECT_EQ(report.error().llm()->status(), 401);
  // A single request shows that a 401 is not retried.
  EXPECT_EQ(server.requests().size(), 1u);
  // The failed call is traced with its error.
  auto traces = agent.graph.load_llm_traces();
  ASSERT_TRUE(traces);
  ASSERT_EQ(traces->size(), 1u);
  // The response body is kept whole as the message, which is why its quotes are escaped inside the
  // JSON text.
  EXPECT_EQ(text(*json_member((*traces)[0].second, "error")),
            R"({"kind":"http","message":"{\"error\":{\"message\":\"bad key\"}}","retry_after":null,"status":401})");
}

TEST_F(AgentRun, ATraceThatCannotBeWrittenFailsTheCallWithItsUsageCounted) {
  Agent agent = make_agent();
  // The context is built by hand so that one model call can be tested without the loop around it.
  RunContext context("p", client_, agent.graph, agent.tools, agent.budget, agent.config);
  client_->script(answer("lost"));
  // The trace write is the call step's first memory statement.
  mem::testing::fail_memory_statement_at(0);
  auto r = call_llm(context, CompletionRequest{}, PromptLibrary().resolve(PromptId::Execute));
  // Switches the forced failure off before the first assertion, since a failing ASSERT returns at
  // once and would leave it set.
  mem::testing::fail_memory_statement_at(-1);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), AgentRunError::Kind::TracePersistFailed);
  const TracePersistFailure* f = r.error().trace_persist_failure();
  // None of the trace was confirmed as written, so the error itself carries the call, with its
  // request and its outcome.
  EXPECT_EQ(f->confirmed, 0u);
  ASSERT_EQ(f->retained.size(), 1u);
  EXPECT_EQ(f->retained[0].call.outcome->content, "lost");
  EXPECT_EQ(f->retained[0].call.request.seed, 1u);
  // The provider has already spent the tokens, so they count against the budget even though the
  // call failed.
  EXPECT_EQ(context.usage.tokens_used, 15u);
  EXPECT_EQ(kind_count("sealed", "llm_trace"), 0u);
}

// These reasons turn a delivered reply into an error, while a reply cut at its length goes on as
// usual.
TEST_F(AgentRun, UnusableFinishReasonsAreLlmErrors) {
  struct Case {
    FinishReason reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {FinishReason::ToolUse, "llm backend error: provider reported tool use without a dispatchable tool call"},
      {FinishReason::Refusal, "llm backend error: provider refused the request"},
      {FinishReason::ContentFilter, "llm backend error: provider filtered the response content"},
      {FinishReason::Error, "llm backend error: provider reported an error disposition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    client_ = std::make_shared<ScriptedClient>();
    // Without usage too: the failure is reported, not the unknown usage.
    for (bool metered : {true, false}) {
      CompletionResponse r = answer("");
      r.finish_reason = c.reason;
      if (!metered) r.usage.reset();
      client_->push(r);
      // The region can be used again because a failed planner call stores no plan, so the next run
      // still starts by planning.
      Agent agent = make_agent("plain");
      auto report = agent.run("p");
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().text(), c.text);
    }
  }
  // A reply cut at its length is an ordinary reply.
  client_ = std::make_shared<ScriptedClient>();
  CompletionResponse cut = plan(R"({"goal": {"prompt": "g"}, "tasks": []})");
  cut.finish_reason = FinishReason::Length;
  client_->push(cut);
  Agent agent = make_agent("plain");
  auto report = agent.run("p");
  ASSERT_TRUE(report) << error_text(report);
  // A plan without tasks stores its goal but can't succeed.
  EXPECT_EQ(report->terminated_by.text(), "incomplete");
  EXPECT_TRUE(report->goal_id);
}

// Whether a run plans depends on what the region holds, not on whether the agent is new.
TEST_F(AgentRun, ASecondRunOverAPlannedRegionDoesNotPlan) {
  Agent agent = make_agent();
  client_->script(plan(kTwoTaskPlan), answer("a"), answer("b"), verdict(true));
  auto first = agent.run("p");
  ASSERT_TRUE(first) << error_text(first);
  const std::size_t calls = client_->calls();

  // All tasks done: no task is ready, so the run converges without a goal.
  auto second = agent.run("again");
  ASSERT_TRUE(second) << error_text(second);
  EXPECT_EQ(second->terminated_by.text(), "incomplete");
  // The stored goal exists, but the report names only a goal that this run planned.
  EXPECT_EQ(second->goal_id, std::nullopt);
  EXPECT_EQ(second->tasks_done, 2u);  // the first run's
  EXPECT_EQ(client_->calls(), calls);

  // A pending task makes the first observation fail.
  ASSERT_TRUE(agent.graph.add_task(make_task("more"), {}, *first->goal_id));
  // The queued reply lets the task's round finish, so the error comes from the observation and not
  // from an empty script.
  client_->script(answer("c"));
  auto third = agent.run("again");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "agent: observe before goal");
}

}  // namespace
}  // namespace quorvel::ai::testing
