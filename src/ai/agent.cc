/*
 * Turns the outcomes and states of an agent run into values and fixed names, and sets up the agent
 * with its built-in replan tool. A budget breach becomes a Termination, which keeps the cap or
 * total behind it so that its text can be chosen later.
 */
#include "ai/agent.h"

#include <fmt/format.h>

#include "llm/json_read.h"

namespace quorvel::ai {

// Copies only the detail that belongs to the kind. The other field keeps its default, which
// matters because the defaulted equality compares both fields whatever the kind is.
Termination Termination::from_breach(const BudgetBreach& breach) {
  switch (breach.kind()) {
    case BudgetBreach::Kind::Exceeded: {
      Termination t(Kind::BudgetExceeded);
      t.cap_ = breach.cap();
      return t;
    }
    case BudgetBreach::Kind::UsageUnavailable: {
      Termination t(Kind::UsageUnavailable);
      t.total_ = breach.total();
      return t;
    }
    case BudgetBreach::Kind::InvalidCostLimit: break;
  }
  return Termination(Kind::InvalidCostLimit);
}

std::string_view Termination::text() const noexcept {
  switch (kind_) {
    case Kind::Success: return "success";
    case Kind::Incomplete: return "incomplete";
    case Kind::DriftExceeded: return "drift_exceeded";
    case Kind::BudgetExceeded: return "budget_exceeded";
    case Kind::UsageUnavailable:
      return total_ == BudgetBreach::Total::Tokens ? "token_usage_unavailable" : "cost_usage_unavailable";
    case Kind::InvalidCostLimit: break;
  }
  return "invalid_cost_limit";
}

std::string ReplanReason::text() const {
  switch (kind) {
    case Kind::TaskFailed: return fmt::format("TaskFailed({})", task_id);
    case Kind::CoInstViolation: return fmt::format("CoInstViolation({})", task_id);
    case Kind::ExplicitReplan: return "ExplicitReplan";
    case Kind::BudgetPressure: break;
  }
  return "BudgetPressure";
}

// The variant index picks the name, so this array must keep the order of the alternatives in
// RunState. A new state needs its name at the same position.
std::string_view run_state_name(const RunState& state) noexcept {
  constexpr std::string_view kNames[] = {"Plan",    "Dispatch", "Think",    "Act",
                                         "Observe", "Replan",   "Converge", "Terminated"};
  return kNames[state.index()];
}

llm::ToolSpec RequestReplanTool::spec() const {
  return llm::ToolSpec{std::string(kRequestReplanTool), "Ask the planner to revise the current plan.",
                       llm::json_obj({{"type", llm::json_str("object")}})};
}

// The arguments are ignored and the answer is constant.
ToolResult<std::string> RequestReplanTool::call(const sql::JsonValue&) { return std::string(R"({"replan":true})"); }

Agent::Agent(AgentBudget budget, AgentConfig config, BeliefGraph graph, llm::LlmClientPtr llm, AgentToolRegistry tools)
    : budget(budget), config(std::move(config)), graph(std::move(graph)), llm(std::move(llm)), tools(std::move(tools)) {
  // The parameter has the same name as the member and has already been moved from, so this-> is
  // needed to reach the registry the agent holds.
  if (!this->tools.contains(kRequestReplanTool)) this->tools.register_tool(std::make_unique<RequestReplanTool>());
}

}  // namespace quorvel::ai
