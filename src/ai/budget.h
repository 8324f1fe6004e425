#pragma once
// The hard caps of an agent or discovery run, the usage a run keeps against
// them, how one model call is added to that usage, and the two gates that
// compare usage with the caps.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/prompts.h"
#include "llm/client.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

// The instant a run started; wall time is measured from it on a monotonic clock.
using RunClock = std::chrono::steady_clock;
using RunInstant = RunClock::time_point;

struct AgentBudget {
  std::uint32_t max_steps = 50;
  std::uint64_t max_tokens = 1'000'000;
  std::uint64_t max_wall_secs = 600;
  // Not validated here: the first gate reports a NaN, infinite or negative cap.
  std::optional<double> max_cost_usd;
  std::uint32_t max_proposals = 100'000;
  std::uint32_t max_checker_calls = 1'000'000;
  friend bool operator==(const AgentBudget&, const AgentBudget&) = default;
};

enum class BudgetKind : std::uint8_t { Steps, Tokens, Wall, Cost, Proposals, CheckerCalls };
// "Steps", "Tokens", "Wall", "Cost", "Proposals", "CheckerCalls".
std::string_view budget_kind_display_name(BudgetKind k) noexcept;
// "steps", "tokens", "wall", "cost", "proposals", "checker_calls".
std::string_view budget_kind_report_name(BudgetKind k) noexcept;

// What a run has used. Totals only grow; the known flags only go to false.
struct UsageRecord {
  bool tokens_known = true;
  std::uint64_t tokens_used = 0;
  bool cost_known = true;
  double cost_usd = 0.0;
  std::uint64_t wall_secs = 0;
  std::uint32_t steps = 0;
  std::uint32_t proposals = 0;
  std::uint32_t checker_calls = 0;
};

// The usage part of a failed trace write's recovery data: "steps", "tokens"
// (null when unknown), "wall_secs", "cost_usd" (null when unknown),
// "proposals", "checker_calls".
sql::JsonValue usage_recovery_json(const UsageRecord& usage);

// Why a gate stopped a run.
class BudgetBreach {
 public:
  enum class Kind : std::uint8_t { Exceeded, UsageUnavailable, InvalidCostLimit };
  enum class Total : std::uint8_t { Tokens, Cost };

  static BudgetBreach exceeded(BudgetKind cap) { return BudgetBreach(Kind::Exceeded, cap, Total::Tokens); }
  static BudgetBreach usage_unavailable(Total which) {
    return BudgetBreach(Kind::UsageUnavailable, BudgetKind::Steps, which);
  }
  static BudgetBreach invalid_cost_limit() {
    return BudgetBreach(Kind::InvalidCostLimit, BudgetKind::Steps, Total::Tokens);
  }

  Kind kind() const noexcept { return kind_; }
  // Exceeded only.
  BudgetKind cap() const noexcept { return cap_; }
  // UsageUnavailable only.
  Total total() const noexcept { return total_; }

  // "budget exceeded: {display name}", "token usage is unavailable; the token
  // budget cannot be checked", "cost is unavailable; the cost budget cannot be
  // checked", "max_cost_usd must be finite and nonnegative".
  std::string text() const;
  // How the run ends: "budget_exceeded", "token_usage_unavailable",
  // "cost_usage_unavailable" or "invalid_cost_limit".
  std::string_view termination() const noexcept;

  friend bool operator==(const BudgetBreach&, const BudgetBreach&) = default;

 private:
  BudgetBreach(Kind k, BudgetKind cap, Total t) : kind_(k), cap_(cap), total_(t) {}
  Kind kind_;
  BudgetKind cap_;
  Total total_;
};

using BudgetStatus = std::expected<void, BudgetBreach>;

// The driver's gate, before every step.
BudgetStatus check_run_budget(const UsageRecord& usage, const AgentBudget& budget);
// The gate before and after every model call: tokens, then cost, then wall
// clock; steps, proposals and checker calls are not its business.
BudgetStatus check_call_budget(const UsageRecord& usage, const AgentBudget& budget);

using LlmOutcome = llm::LlmResult<llm::CompletionResponse>;

// Adds one call's usage. A refused request changes nothing; any other failure
// or an answer without usage leaves the totals unknown.
void account_llm_call(UsageRecord& usage, const LlmOutcome& outcome);

// Whole seconds from `start` to now (0 if the clock reads earlier).
void refresh_wall_secs(UsageRecord& usage, RunInstant start);

// One model call as its caller made it.
struct LlmCallRecord {
  llm::CompletionRequest request;
  LlmOutcome outcome;
  std::string model_id;
  llm::LlmClientIdentity identity;
  std::uint32_t attempt = 1;
};

// A call kept for recovery after its batch's traces could not all be written.
struct RetainedLlmCall {
  LlmCallRecord call;
  std::string request_hash;
  PromptProvenance prompt;
};

}  // namespace quorvel::ai
