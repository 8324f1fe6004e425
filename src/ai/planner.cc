/*
 * Turns the user's prompt into a stored goal and task list with one model call, and names the
 * run's next state. plan_step asks for a submit_plan call, stores the goal and the self model when
 * the context has no goal yet, then adds the tasks in order, linking each to ids already created.
 * The parsing helpers take a field either as the expected JSON value or as a string holding that
 * JSON, and drop list entries they cannot use. An answer without a plan call or a readable task
 * goes to finish_without_plan, which picks the end state from the tasks in the graph.
 */
#include <fmt/format.h>

#include "ai/json_fields.h"
#include "ai/run_steps.h"
#include "llm/json_read.h"
#include "sql/json/json.h"

namespace quorvel::ai {

namespace {

using sql::JsonValue;

JsonValue typed(std::string_view type) { return llm::json_obj({{"type", llm::json_str(type)}}); }
JsonValue array_of(JsonValue items) {
  return llm::json_obj({{"type", llm::json_str("array")}, {"items", std::move(items)}});
}

// A string holding JSON text stands for that value; any other value is itself.
std::optional<JsonValue> parsed_string(const JsonValue& v) {
  // A value that is not a string and a string that is not JSON both give nullopt, which tells the
  // caller to keep to the original value.
  if (v.kind() != JsonValue::String) return std::nullopt;
  auto parsed = sql::parse_json_text(v.as_string());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Unwraps the run error to the graph error and that to the memory error. A null at either layer
// means a failure of another sort and gives false.
bool is_link_cycle(const AgentRunError& e) {
  const BeliefGraphError* g = e.graph();
  const MemError* m = g != nullptr ? g->mem_error() : nullptr;
  return m != nullptr && m->kind() == MemError::Kind::LinkCycle;
}

}  // namespace

llm::ToolSpec submit_plan_tool_spec() {
  JsonValue goal = llm::json_obj(
      {{"type", llm::json_str("object")},
       {"properties", llm::json_obj({{"prompt", typed("string")},
                                     {"acceptance_criteria", array_of(typed("string"))},
                                     {"constraints", array_of(typed("string"))}})}});
  // The integers in "deps" are zero-based positions among the tasks, which plan_step turns into
  // atom ids.
  JsonValue task = llm::json_obj(
      {{"type", llm::json_str("object")},
       {"properties", llm::json_obj({{"description", typed("string")}, {"deps", array_of(typed("integer"))}})}});
  JsonValue schema = llm::json_obj(
      {{"type", llm::json_str("object")},
       {"properties", llm::json_obj({{"goal", std::move(goal)}, {"tasks", array_of(std::move(task))}})},
       {"required", JsonValue::array({llm::json_str("goal"), llm::json_str("tasks")})}});
  return llm::ToolSpec{"submit_plan", "Submit the goal and the ordered subtasks.", std::move(schema)};
}

std::optional<sql::JsonArray> plan_array_field(const JsonValue& value, std::string_view key) {
  const JsonValue* member = json_member(value, key);
  if (member == nullptr) return std::nullopt;
  // Returns a copy, so the result does not point into the model's response. The string "[1,2]"
  // gives the same list as the array [1,2].
  if (member->kind() == JsonValue::Array) return member->as_array();
  if (std::optional<JsonValue> parsed = parsed_string(*member); parsed && parsed->kind() == JsonValue::Array)
    return std::move(parsed->as_array());
  return std::nullopt;
}

std::vector<std::string> plan_string_list(const JsonValue& value, std::string_view key) {
  std::vector<std::string> out;
  // An absent field gives an empty list, and items that are not strings are dropped: ["a", 3, "b"]
  // becomes a and b.
  if (std::optional<sql::JsonArray> items = plan_array_field(value, key))
    for (const JsonValue& item : *items)
      if (item.kind() == JsonValue::String) out.push_back(item.as_string());
  return out;
}

RunResult<Goal> parse_plan_goal(const JsonValue& arguments) {
  const JsonValue* member = json_member(arguments, "goal");
  // A missing "goal" is the one case that fails; a missing prompt or list inside the goal leaves
  // that field at its default.
  if (member == nullptr) return std::unexpected(AgentRunError::agent("plan missing 'goal'"));
  std::optional<JsonValue> parsed = parsed_string(*member);
  // The reference may point into parsed, so parsed has to stay alive and unchanged while value is
  // read.
  const JsonValue& value = parsed ? *parsed : *member;
  Goal goal;
  if (value.kind() == JsonValue::Object) {
    if (const std::string* prompt = llm::json_string(json_member(value, "prompt"))) goal.prompt = *prompt;
    goal.acceptance_criteria = plan_string_list(value, "acceptance_criteria");
    goal.constraints = plan_string_list(value, "constraints");
  }
  return goal;
}

std::optional<PlanTask> next_plan_task(const sql::JsonArray& items, std::size_t& pos) {
  while (pos < items.size()) {
    // The position moves on before the item is examined, so a skipped item cannot stall the loop
    // and the next call resumes after the item returned.
    const JsonValue& item = items[pos++];
    const std::string* description = llm::json_string(json_member(item, "description"));
    if (description == nullptr) continue;
    PlanTask task{*description, {}};
    // json_unsigned lets through plain digits only, so [0, -1, 1.5] leaves the single dependency
    // 0.
    if (std::optional<sql::JsonArray> deps = plan_array_field(item, "deps"))
      for (const JsonValue& d : *deps)
        if (std::optional<std::uint64_t> index = json_unsigned(&d)) task.deps.push_back(*index);
    return task;
  }
  return std::nullopt;
}

RunResult<RunState> finish_without_plan(RunContext& context) {
  auto tasks = context.graph.tasks();
  if (!tasks) return std::unexpected(AgentRunError(std::move(tasks).error()));
  // One Done task is enough to converge. An empty graph, or one with only unfinished tasks, ends
  // the run as incomplete.
  for (const TaskEntry& t : *tasks)
    if (t.task.status == TaskStatus::Done) return RunState(run_state::Converge{});
  return RunState(run_state::Terminated{Termination::incomplete()});
}

RunResult<RunState> plan_step(RunContext& context) {
  // A region that holds tasks is never planned again: replans re-open them.
  auto existing = context.graph.tasks();
  if (!existing) return std::unexpected(AgentRunError(std::move(existing).error()));
  if (!existing->empty()) return RunState(run_state::Dispatch{});

  PromptProvenance prompt = context.config.prompt_library->resolve(PromptId::Planner);
  llm::CompletionRequest request;
  request.messages = {llm::ChatMessage::system(prompt.text), llm::ChatMessage::user(context.prompt)};
  request.tools = {submit_plan_tool_spec()};
  // The tool is forced by name, yet the answer is still searched for the call and may turn out not
  // to hold it.
  request.tool_choice = llm::ToolChoice::tool("submit_plan");
  auto response = call_llm(context, std::move(request), prompt);
  if (!response) return std::unexpected(std::move(response).error());

  // Points into response, which must outlive it. The first submit_plan call is used and later ones
  // are ignored.
  const llm::ToolCall* plan = nullptr;
  for (const llm::ToolCall& call : response->tool_calls)
    if (call.name == "submit_plan") {
      plan = &call;
      break;
    }
  if (plan == nullptr) return finish_without_plan(context);

  // When the context already has a goal, the plan's own goal is not even parsed and the new tasks
  // are attached to the existing one.
  if (!context.goal_id) {
    auto goal = parse_plan_goal(plan->arguments);
    if (!goal) return std::unexpected(std::move(goal).error());
    auto goal_id = context.graph.add_goal(*goal);
    if (!goal_id) return std::unexpected(AgentRunError(std::move(goal_id).error()));
    context.goal_id = *goal_id;
    // The self model records the goal's id, so the goal has to be stored first.
    auto self_model = context.graph.set_self_model(SelfModel{"quorvel-agent", *goal_id});
    if (!self_model) return std::unexpected(AgentRunError(std::move(self_model).error()));
    context.self_model_id = *self_model;
  }

  std::optional<sql::JsonArray> items = plan_array_field(plan->arguments, "tasks");
  if (!items) return finish_without_plan(context);
  // The whole list is parsed before the first task is added, so a list without a usable task adds
  // none.
  std::vector<PlanTask> parsed;
  std::size_t pos = 0;
  while (std::optional<PlanTask> t = next_plan_task(*items, pos)) parsed.push_back(std::move(*t));
  if (parsed.empty()) return finish_without_plan(context);

  std::vector<AtomId> created;
  created.reserve(parsed.size());
  for (std::size_t j = 0; j < parsed.size(); ++j) {
    // Only earlier tasks can be depended on: forward and self references drop.
    std::vector<AtomId> deps;
    // Here created holds j ids, so index < j also keeps the lookup in range. For the task at
    // position 2 with deps 0, 2 and 5, only created[0] is linked.
    for (std::uint64_t index : parsed[j].deps)
      if (index < j) deps.push_back(created[index]);
    Task task{std::move(parsed[j].description), TaskStatus::Pending, 0, std::nullopt};
    auto id = context.graph.add_task(task, deps, *context.goal_id);
    if (!id) {
      AgentRunError e(std::move(id).error());
      // A link cycle reported by the graph leads to a replan instead of failing the run; other
      // errors are passed on. Tasks added earlier in this loop are not removed here.
      if (is_link_cycle(e)) return RunState(run_state::Replan{ReplanReason{ReplanReason::Kind::ExplicitReplan, 0}});
      return std::unexpected(std::move(e));
    }
    // Appending after each successful add keeps created[j] the id of parsed[j], which the
    // dependency lookup of later tasks needs.
    created.push_back(*id);
  }
  return RunState(run_state::Dispatch{});
}

}  // namespace quorvel::ai
