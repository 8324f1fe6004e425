#pragma once
// The agent: a language model, tools and a belief graph over one memory
// region, pursuing a goal under hard budgets. This header holds the agent
// object, its tuning, the state of one run, the ways a run ends and its
// report; the steps that move a run are declared in ai/run_steps.h.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/belief_graph.h"
#include "ai/budget.h"
#include "ai/errors.h"
#include "ai/prompts.h"
#include "ai/tool.h"
#include "ai/verifier.h"
#include "llm/client.h"
#include "mem/core/recall_types.h"

namespace quorvel::ai {

struct DiscoveryGoal;
struct DiscoveryReport;

struct AgentConfig {
  // Laid over the context recall of every execute request.
  mem::RecallContext recall_context = mem::RecallContext::narrative_default();
  // Atoms recalled into an execute request; 0 turns the recall off.
  std::uint64_t recall_context_k = 5;
  std::optional<std::uint64_t> seed = 1;
  float temperature = 0.0f;
  std::shared_ptr<const PromptLibrary> prompt_library = std::make_shared<const PromptLibrary>();
  VerifierPtr verifier;
  ProposalOperatorPtr proposal_operator;
  std::uint32_t drift_bound = 5;
  std::uint32_t max_replans = 3;
  std::uint32_t max_tool_attempts = 3;
  std::uint32_t max_react_steps = 6;
  std::uint32_t max_repairs = 2;
};

// How a run ended: a kind and, for a budget or usage end, which cap or total.
class Termination {
 public:
  enum class Kind : std::uint8_t {
    Success = 0,
    Incomplete = 1,
    DriftExceeded = 2,
    BudgetExceeded = 3,
    UsageUnavailable = 4,
    InvalidCostLimit = 5,
  };

  static Termination success() { return Termination(Kind::Success); }
  static Termination incomplete() { return Termination(Kind::Incomplete); }
  static Termination drift_exceeded() { return Termination(Kind::DriftExceeded); }
  static Termination from_breach(const BudgetBreach& breach);

  Kind kind() const noexcept { return kind_; }
  // BudgetExceeded only.
  std::optional<BudgetKind> cap() const noexcept {
    return kind_ == Kind::BudgetExceeded ? std::optional<BudgetKind>(cap_) : std::nullopt;
  }
  // UsageUnavailable only: 0 tokens, 1 cost.
  BudgetBreach::Total total() const noexcept { return total_; }

  // "success", "incomplete", "drift_exceeded", "budget_exceeded",
  // "token_usage_unavailable", "cost_usage_unavailable", "invalid_cost_limit".
  std::string_view text() const noexcept;

  friend bool operator==(const Termination&, const Termination&) = default;

 private:
  explicit Termination(Kind k) : kind_(k) {}
  Kind kind_;
  BudgetKind cap_ = BudgetKind::Steps;
  BudgetBreach::Total total_ = BudgetBreach::Total::Tokens;
};

struct ReplanReason {
  enum class Kind : std::uint8_t { TaskFailed, CoInstViolation, ExplicitReplan, BudgetPressure };
  Kind kind = Kind::ExplicitReplan;
  AtomId task_id = 0;  // TaskFailed and CoInstViolation

  // "TaskFailed(7)", "CoInstViolation(7)", "ExplicitReplan", "BudgetPressure".
  std::string text() const;
  friend bool operator==(const ReplanReason&, const ReplanReason&) = default;
};

// The model's reply to an execute request.
struct ModelTurn {
  std::string content;
  std::vector<llm::ToolCall> tool_calls;
};

// One executed tool call and what it answered.
struct ToolObservation {
  llm::ToolCall call;
  ToolResult<std::string> result;
};

using ChatHistory = std::vector<llm::ChatMessage>;

namespace run_state {
struct Plan {};
struct Dispatch {};
struct Think {
  ChatHistory history;
  AtomId task_id = 0;
  std::uint32_t round = 0;
};
struct Act {
  ModelTurn turn;
  ChatHistory history;
  AtomId task_id = 0;
  std::uint32_t round = 0;
};
struct Observe {
  std::vector<ToolObservation> observations;
  ChatHistory history;
  std::optional<std::string> answer;
  std::optional<ModelTurn> turn;
  AtomId task_id = 0;
  std::uint32_t round = 0;
};
struct Replan {
  ReplanReason reason;
};
struct Converge {};
struct Terminated {
  Termination termination;
};
}  // namespace run_state

using RunState = std::variant<run_state::Plan, run_state::Dispatch, run_state::Think, run_state::Act,
                              run_state::Observe, run_state::Replan, run_state::Converge, run_state::Terminated>;

// "Plan", "Dispatch", ... the variant's name, for diagnostics and tests.
std::string_view run_state_name(const RunState& state) noexcept;

struct AgentReport {
  std::optional<AtomId> goal_id;
  std::optional<std::string> final_answer;
  std::uint32_t tasks_done = 0;
  Termination terminated_by = Termination::incomplete();
  // The cap's report name when the run ended "budget_exceeded".
  std::optional<BudgetKind> budget_exceeded;
  bool chain_valid = false;
};

// The mutable state of one run, shared by its steps. The agent's graph,
// tools, budget and configuration are borrowed for the run; the model is
// held by one more reference until the run returns.
struct RunContext {
  RunContext(std::string prompt, llm::LlmClientPtr llm, const BeliefGraph& graph, AgentToolRegistry& tools,
             const AgentBudget& budget, const AgentConfig& config)
      : prompt(std::move(prompt)),
        started(RunClock::now()),
        llm(std::move(llm)),
        graph(graph),
        tools(tools),
        budget(budget),
        config(config) {}

  UsageRecord usage;
  std::optional<AtomId> goal_id;
  std::optional<AtomId> self_model_id;
  std::string prompt;
  RunInstant started;
  llm::LlmClientPtr llm;
  const BeliefGraph& graph;
  AgentToolRegistry& tools;
  const AgentBudget& budget;
  const AgentConfig& config;
  std::uint32_t drift_count = 0;
  std::uint32_t replans = 0;
  bool replan_requested = false;
};

// The built-in tool the model calls to ask for a new plan; the loop looks at
// the names a round called, not at this answer.
class RequestReplanTool final : public AgentTool {
 public:
  llm::ToolSpec spec() const override;
  ToolPermissions permissions() const override { return no_tool_permissions(); }
  ToolResult<std::string> call(const sql::JsonValue& args) override;
};

inline constexpr std::string_view kRequestReplanTool = "request_replan";

class Agent {
 public:
  // Registers the built-in request_replan tool unless the registry holds a
  // tool of that name. Nothing else is checked or written.
  Agent(AgentBudget budget, AgentConfig config, BeliefGraph graph, llm::LlmClientPtr llm, AgentToolRegistry tools);

  // Pursues the prompt to a terminal state. Budget ends are reports; every
  // other failure is returned, leaving what the run wrote in the graph.
  RunResult<AgentReport> run(std::string prompt);

  // Searches for artifacts the configured verifier accepts and cross-checks.
  RunResult<DiscoveryReport> run_discovery(const DiscoveryGoal& goal);

  AgentBudget budget;
  AgentConfig config;
  BeliefGraph graph;
  llm::LlmClientPtr llm;
  AgentToolRegistry tools;
};

}  // namespace quorvel::ai
