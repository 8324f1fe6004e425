/*
 * Checks how a model's submitted plan is read out of JSON and then turned into a goal, a self
 * model and tasks in a belief graph. The PlanReaders cases hand argument text straight to the
 * readers and compare plain values, with no client or storage involved. The Planning cases script
 * a model reply, run plan_step on a RunContext, then look at the returned state, the ids left in
 * the context and the number of stored records of a kind. The graph outlives a step, so a second
 * plan_step can see the tasks left by the first.
 */
#include "agent_fixture.h"

namespace quorvel::ai::testing {
namespace {

// Drains next_plan_task with one cursor: pos is passed back on each turn, so the reader decides
// how far to move and which items to pass over. A false result from plan_array_field gives an
// empty vector, so a missing list and a list without usable items look the same to the tests.
std::vector<PlanTask> plan_tasks(std::string_view arguments) {
  std::vector<PlanTask> out;
  auto items = plan_array_field(json(arguments), "tasks");
  if (!items) return out;
  std::size_t pos = 0;
  while (auto t = next_plan_task(*items, pos)) out.push_back(std::move(*t));
  return out;
}

TEST(PlanReaders, TasksAndDependencies) {
  // The reader keeps indices as sent. The forward reference from "a" to 1 survives here and is
  // dropped later, when plan_step stores the tasks.
  EXPECT_EQ(plan_tasks(R"({"tasks": [{"description": "a", "deps": [1]}, {"description": "b", "deps": [0]}]})"),
            (std::vector<PlanTask>{{"a", {1}}, {"b", {0}}}));
  // Of six entries just the final 0 survives: -1 is negative, 1.5 and 1e0 are not written as plain
  // integers, "0" is text, and 18446744073709551616 is 2^64, one more than 64 unsigned bits can
  // hold.
  EXPECT_EQ(plan_tasks(R"({"tasks": [{"description": "a", "deps": [-1, 1.5, "0", 1e0, 18446744073709551616, 0]}]})"),
            (std::vector<PlanTask>{{"a", {0}}}));
  // Items without a string description are skipped; deps may be JSON text.
  EXPECT_EQ(plan_tasks(R"({"tasks": [5, {"description": 1}, {"title": "x"}, {"description": "c", "deps": "[2]"}]})"),
            (std::vector<PlanTask>{{"c", {2}}}));
  EXPECT_EQ(plan_tasks(R"({"tasks": "[{\"description\": \"s\"}]"})"), (std::vector<PlanTask>{{"s", {}}}));
  // Text must decode to an array; an object in text form is not treated as a list of one.
  EXPECT_TRUE(plan_tasks(R"({"tasks": "{\"description\": \"s\"}"})").empty());
  EXPECT_TRUE(plan_tasks(R"({"tasks": "not json"})").empty());
  EXPECT_FALSE(plan_array_field(json(R"([1])"), "tasks"));
  EXPECT_EQ(plan_string_list(json(R"({"l": ["a", 1, null, "b"]})"), "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(plan_string_list(json(R"({"l": 3})"), "l").empty());
}

TEST(PlanReaders, Goal) {
  auto goal = [](std::string_view args) { return parse_plan_goal(json(args)); };
  EXPECT_EQ(goal(R"({"goal": {"prompt": "p", "acceptance_criteria": ["a"], "constraints": "[\"c\"]"}})"),
            (Goal{"p", {"a"}, {"c"}, std::nullopt}));
  EXPECT_EQ(goal(R"({"goal": "{\"prompt\": \"from text\"}"})"), (Goal{"from text", {}, {}, std::nullopt}));
  // A goal that is present but unreadable gives an empty Goal, not an error. Failure is kept for a
  // root without the key, as in the loop below, where the second root is an array and its inner
  // object is not searched.
  EXPECT_EQ(goal(R"({"goal": "just a sentence"})"), Goal{});
  EXPECT_EQ(goal(R"({"goal": {"prompt": 7}})"), Goal{});
  for (std::string_view bad : {R"({"tasks": []})", R"([{"goal": {}}])"}) {
    auto g = goal(bad);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "agent: plan missing 'goal'");
  }
}

TEST(PlanReaders, SubmitPlanSpec) {
  llm::ToolSpec spec = submit_plan_tool_spec();
  EXPECT_EQ(spec.name, "submit_plan");
  EXPECT_EQ(spec.description, "Submit the goal and the ordered subtasks.");
  // Compared as serialized text, so the keys have to appear in sorted order at each level.
  EXPECT_EQ(text(spec.input_schema),
            R"({"properties":{"goal":{"properties":{"acceptance_criteria":{"items":{"type":"string"},"type":"array"},)"
            R"("constraints":{"items":{"type":"string"},"type":"array"},"prompt":{"type":"string"}},"type":"object"},)"
            R"("tasks":{"items":{"properties":{"deps":{"items":{"type":"integer"},"type":"array"},)"
            R"("description":{"type":"string"}},"type":"object"},"type":"array"}},)"
            R"("required":["goal","tasks"],"type":"object"})");
}

class Planning : public AgentDb {
 protected:
  void SetUp() override {
    AgentDb::SetUp();
    graph_.emplace(graph("sealed"));
  }
  // Built from whatever graph_ holds now, so a test that replaces graph_ has to call this
  // afterwards.
  RunContext context() { return RunContext("the prompt", client_, *graph_, tools_, budget_, config_); }
  std::optional<BeliefGraph> graph_;  // made once the engine is open
  AgentToolRegistry tools_;
  AgentBudget budget_;
  AgentConfig config_;
};

TEST_F(Planning, StoresGoalSelfModelAndTasksWithEarlierDependencies) {
  // Indices are positions in this list. "a" at 0 names 1, which comes later and is dropped; "b" at
  // 1 names 0 twice; "c" at 2 names 1 and itself.
  client_->script(plan(R"({"goal": {"prompt": "g"}, "tasks": [{"description": "a", "deps": [1]},
                          {"description": "b", "deps": [0, 0]}, {"description": "c", "deps": [1, 2]}]})"));
  RunContext ctx = context();
  auto next = plan_step(ctx);
  ASSERT_TRUE(next) << error_text(next);
  EXPECT_EQ(run_state_name(*next), "Dispatch");
  ASSERT_TRUE(ctx.goal_id && ctx.self_model_id);
  auto self_model = graph_->current_self_model();
  ASSERT_TRUE(self_model && *self_model);
  EXPECT_EQ(**self_model, (SelfModel{"quorvel-agent", ctx.goal_id}));

  auto t = graph_->tasks();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  // Only the first is ready: "b" waits on "a" and "c" on "b" (its self reference dropped).
  auto ready = graph_->next_unblocked_tasks();
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ(ready->front().task.description, "a");
  // Finishing "a" releases "b" alone; "c" still waits, so the ready list stays at one entry.
  ASSERT_TRUE(graph_->set_task_status((*t)[0].id, TaskStatus::Done));
  ready = graph_->next_unblocked_tasks();
  ASSERT_EQ(ready->size(), 1u);
  EXPECT_EQ(ready->front().task.description, "b");

  // Tasks in the graph: the next planner step only dispatches.
  auto again = plan_step(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(run_state_name(*again), "Dispatch");
  EXPECT_EQ(client_->calls(), 1u);
}

TEST_F(Planning, RepliesWithoutAUsablePlan) {
  struct Case {
    CompletionResponse reply;
    bool goal_stored;
  };
  // The first two replies hold no usable call, the second having good arguments under the tool
  // name "other", so not even a goal is stored. The last two store the goal before the task list
  // turns out to be empty. All four end the run as Terminated, not as an error.
  const std::vector<Case> cases = {
      {answer("no tools"), false},
      {tool_use({call("other", R"({"goal": {}, "tasks": [{"description": "x"}]})")}), false},
      {plan(R"({"goal": {"prompt": "g"}})"), true},
      {plan(R"({"goal": {"prompt": "g"}, "tasks": [{"title": "x"}]})"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases.data());
    // Regions p0 to p3 keep the records of one case out of the counts of the next.
    std::string region = "p" + std::to_string(&c - cases.data());
    ASSERT_TRUE(engine_->create_encrypted_region(region, mem::testing::mock()));
    graph_.emplace(graph(region));
    client_->script(c.reply);
    RunContext ctx = context();
    auto next = plan_step(ctx);
    ASSERT_TRUE(next) << error_text(next);
    EXPECT_EQ(run_state_name(*next), "Terminated");
    EXPECT_EQ(ctx.goal_id.has_value(), c.goal_stored);
    EXPECT_EQ(kind_count(region, "task"), 0u);
  }
}

TEST_F(Planning, AMissingGoalStoresNothing) {
  client_->script(plan(R"({"tasks": [{"description": "x"}]})"));
  RunContext ctx = context();
  auto next = plan_step(ctx);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "agent: plan missing 'goal'");
  EXPECT_EQ(kind_count("sealed", "goal"), 0u);
  // The reply is traced before its plan is judged, so the model call stays on record even though
  // the plan is refused.
  EXPECT_EQ(kind_count("sealed", "llm_trace"), 1u);
}

// Shows the write order: goal, then self model, then tasks. The clash on the self model stops the
// step midway, and the goal already written is not rolled back.
TEST_F(Planning, ARegionWithASelfModelFailsAfterStoringTheGoal) {
  ASSERT_TRUE(graph_->set_self_model(SelfModel{"other", std::nullopt}));
  client_->script(plan(R"({"goal": {"prompt": "g"}, "tasks": [{"description": "x"}]})"));
  RunContext ctx = context();
  auto next = plan_step(ctx);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), AgentRunError::Kind::Graph);
  EXPECT_EQ(kind_count("sealed", "goal"), 1u);
  EXPECT_EQ(kind_count("sealed", "task"), 0u);
}

}  // namespace
}  // namespace quorvel::ai::testing
