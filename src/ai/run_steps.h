#pragma once
// The steps of an agent run: the one model call path, planning, the task
// executor's rounds, the critics, and the driver's dispatch, replan and
// converge steps. Each step takes the run's context and gives the next state.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai/agent.h"
#include "llm/completion.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

// The only way a run calls its model: sampling settings from the
// configuration, the call gate before and after, exactly one call written as
// a trace with its usage counted, and answers without a usable reply turned
// into errors. A provider failure or an unusable answer is returned as its
// Llm error once traced, ahead of the second gate.
RunResult<llm::CompletionResponse> call_llm(RunContext& context, llm::CompletionRequest request,
                                            const PromptProvenance& prompt);

// --- Planning ---------------------------------------------------------------

// The tool the planner request forces; not one of the agent's tools.
llm::ToolSpec submit_plan_tool_spec();

struct PlanTask {
  std::string description;
  std::vector<std::uint64_t> deps;
  friend bool operator==(const PlanTask&, const PlanTask&) = default;
};

// The member under `key` of an object when it is an array, or a string
// holding JSON text of an array.
std::optional<sql::JsonArray> plan_array_field(const sql::JsonValue& value, std::string_view key);
// The string elements of plan_array_field, in order.
std::vector<std::string> plan_string_list(const sql::JsonValue& value, std::string_view key);
// The plan's goal; the agent error "plan missing 'goal'" without one.
RunResult<Goal> parse_plan_goal(const sql::JsonValue& arguments);
// The next item (from `pos` on) that is an object with a string
// "description"; `pos` moves past it.
std::optional<PlanTask> next_plan_task(const sql::JsonArray& items, std::size_t& pos);

RunResult<RunState> plan_step(RunContext& context);
RunResult<RunState> finish_without_plan(RunContext& context);

// --- Task executor ----------------------------------------------------------

RunResult<std::vector<llm::ChatMessage>> build_execute_messages(RunContext& context, const std::string& description,
                                                                const std::string& prompt_text,
                                                                const ChatHistory& history);
std::uint32_t tool_attempts(const AgentToolRegistry& registry, const AgentConfig& config, std::string_view name);
ChatHistory append_round_to_history(ChatHistory history, const ModelTurn& turn,
                                    const std::vector<ToolObservation>& observations);

RunResult<RunState> start_task(RunContext& context, const TaskEntry& task);
RunResult<RunState> think_step(RunContext& context, run_state::Think state);
RunResult<RunState> act_step(RunContext& context, run_state::Act state);
RunResult<RunState> observe_step(RunContext& context, run_state::Observe state);

// --- Critics ----------------------------------------------------------------

llm::ToolSpec verdict_tool_spec();

struct ParsedVerdict {
  bool satisfied = false;
  std::string reason;
  friend bool operator==(const ParsedVerdict&, const ParsedVerdict&) = default;
};
// The first "verdict" call, when its "satisfied" is a boolean.
std::optional<ParsedVerdict> parse_verdict(const std::vector<llm::ToolCall>& calls);

// Whether the tools a round dispatched respect the goal's constraints.
// The answer when the registry and the constraint texts settle it, or none
// when a verifier or model critic must judge.
std::optional<bool> constraints_without_critic(const RunContext& context, const Goal& goal,
                                               const std::vector<llm::ToolCall>& calls);
RunResult<bool> check_constraints(RunContext& context, const Goal& goal, const std::vector<llm::ToolCall>& calls);
// Whether the evidence shows the goal's acceptance criteria met.
RunResult<bool> judge_acceptance(RunContext& context, const Goal& goal,
                                 const std::vector<std::pair<std::string, std::string>>& evidence);
// An attested verifier's early yes after a passing round.
RunResult<bool> early_acceptance(RunContext& context, const Goal& goal);
// Whether early_acceptance asks a verifier; when not, its answer is no.
bool early_acceptance_asks_verifier(const RunContext& context, const Goal& goal);

// --- Driver -----------------------------------------------------------------

RunResult<RunState> dispatch_step(RunContext& context);
RunResult<RunState> replan_step(RunContext& context, const ReplanReason& reason);
RunResult<RunState> converge_step(RunContext& context);
// One step: consumes the state and gives the next.
RunResult<RunState> run_step(RunState state, RunContext& context);
// The report of a run that ended with `termination`.
RunResult<AgentReport> finish_run(RunContext& context, const Termination& termination);

}  // namespace quorvel::ai
