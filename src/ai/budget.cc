/*
 * Decides whether a run or a single model call may go on by comparing a UsageRecord with an
 * AgentBudget, returning the first breach found. Model calls feed tokens and cost into the record
 * through account_llm_call, and refresh_wall_secs sets the elapsed time. The checks read no clock
 * themselves, so the wall time must be refreshed before them. Once a token or cost total is marked
 * unknown, nothing here makes it known again.
 */
#include "ai/budget.h"

#include <cmath>

#include "ai/json_fields.h"

namespace quorvel::ai {

namespace {

// Both tables are indexed by the numeric value of BudgetKind, so their entries must follow the
// enumerators' order, and a new kind needs an entry in each.
constexpr std::string_view kDisplay[] = {"Steps", "Tokens", "Wall", "Cost", "Proposals", "CheckerCalls"};
constexpr std::string_view kReport[] = {"steps", "tokens", "wall", "cost", "proposals", "checker_calls"};

// -0.0 passes: it compares equal to 0.
bool finite_nonnegative(double x) noexcept { return std::isfinite(x) && !(x < 0.0); }

std::unexpected<BudgetBreach> breach(BudgetBreach b) { return std::unexpected(b); }

// No cap is valid. A cap of 0 is valid too, but check_cost then stops at once, since a cost of 0
// already reaches it.
BudgetStatus check_cost_limit(const AgentBudget& budget) {
  if (budget.max_cost_usd && !finite_nonnegative(*budget.max_cost_usd))
    return breach(BudgetBreach::invalid_cost_limit());
  return {};
}

// Reaching the cap counts as exceeding it: with max_tokens 1000, 999 passes and 1000 is a breach.
// The known flag is tested first because an unknown total may be partial or wrapped.
BudgetStatus check_tokens(const UsageRecord& usage, const AgentBudget& budget) {
  if (!usage.tokens_known) return breach(BudgetBreach::usage_unavailable(BudgetBreach::Total::Tokens));
  if (usage.tokens_used >= budget.max_tokens) return breach(BudgetBreach::exceeded(BudgetKind::Tokens));
  return {};
}

BudgetStatus check_wall(const UsageRecord& usage, const AgentBudget& budget) {
  if (usage.wall_secs >= budget.max_wall_secs) return breach(BudgetBreach::exceeded(BudgetKind::Wall));
  return {};
}

// Only with a cost cap: without one an unknown cost never stops a run.
BudgetStatus check_cost(const UsageRecord& usage, const AgentBudget& budget) {
  if (!budget.max_cost_usd) return {};
  // A NaN cost compares false with every cap, so without this test it would pass as within budget.
  if (!usage.cost_known || !finite_nonnegative(usage.cost_usd))
    return breach(BudgetBreach::usage_unavailable(BudgetBreach::Total::Cost));
  if (usage.cost_usd >= *budget.max_cost_usd) return breach(BudgetBreach::exceeded(BudgetKind::Cost));
  return {};
}

}  // namespace

std::string_view budget_kind_display_name(BudgetKind k) noexcept { return kDisplay[static_cast<std::size_t>(k)]; }
std::string_view budget_kind_report_name(BudgetKind k) noexcept { return kReport[static_cast<std::size_t>(k)]; }

std::string BudgetBreach::text() const {
  switch (kind_) {
    case Kind::Exceeded: return "budget exceeded: " + std::string(budget_kind_display_name(cap_));
    case Kind::UsageUnavailable:
      return total_ == Total::Tokens ? "token usage is unavailable; the token budget cannot be checked"
                                     : "cost is unavailable; the cost budget cannot be checked";
    case Kind::InvalidCostLimit: return "max_cost_usd must be finite and nonnegative";
  }
  return {};
}

std::string_view BudgetBreach::termination() const noexcept {
  switch (kind_) {
    case Kind::Exceeded: return "budget_exceeded";
    case Kind::UsageUnavailable:
      return total_ == Total::Tokens ? "token_usage_unavailable" : "cost_usage_unavailable";
    case Kind::InvalidCostLimit: return "invalid_cost_limit";
  }
  return {};
}

// An unknown total is written as null, so a reader can tell it from a true 0.
sql::JsonValue usage_recovery_json(const UsageRecord& usage) {
  sql::JsonObject o;
  o.put("steps", json_u64(usage.steps));
  o.put("tokens", usage.tokens_known ? json_u64(usage.tokens_used) : sql::JsonValue::null());
  o.put("wall_secs", json_u64(usage.wall_secs));
  o.put("cost_usd", usage.cost_known ? json_f64(usage.cost_usd) : sql::JsonValue::null());
  o.put("proposals", json_u64(usage.proposals));
  o.put("checker_calls", json_u64(usage.checker_calls));
  return sql::JsonValue::object(std::move(o));
}

// The order decides which breach is reported when several apply: a run out of steps whose token
// total is also unknown reports Steps.
BudgetStatus check_run_budget(const UsageRecord& usage, const AgentBudget& budget) {
  if (auto s = check_cost_limit(budget); !s) return s;
  if (usage.steps >= budget.max_steps) return breach(BudgetBreach::exceeded(BudgetKind::Steps));
  if (auto s = check_tokens(usage, budget); !s) return s;
  if (auto s = check_wall(usage, budget); !s) return s;
  if (auto s = check_cost(usage, budget); !s) return s;
  if (usage.proposals >= budget.max_proposals) return breach(BudgetBreach::exceeded(BudgetKind::Proposals));
  if (usage.checker_calls >= budget.max_checker_calls) return breach(BudgetBreach::exceeded(BudgetKind::CheckerCalls));
  return {};
}

// Leaves out the step, proposal and checker caps. Cost comes before wall time here, so when both
// are spent this reports Cost where check_run_budget reports Wall.
BudgetStatus check_call_budget(const UsageRecord& usage, const AgentBudget& budget) {
  if (auto s = check_cost_limit(budget); !s) return s;
  if (auto s = check_tokens(usage, budget); !s) return s;
  if (auto s = check_cost(usage, budget); !s) return s;
  return check_wall(usage, budget);
}

void account_llm_call(UsageRecord& usage, const LlmOutcome& outcome) {
  if (!outcome) {
    // Nothing was sent for a refused request, so nothing was spent.
    if (outcome.error().kind() == llm::LlmClientError::Kind::UnsupportedRequest) return;
    // A failed call may have spent an amount nobody reported. The NaN also survives later
    // additions, so the sum cannot look like a real cost again.
    usage.tokens_known = false;
    usage.cost_known = false;
    usage.cost_usd = std::nan("");
    return;
  }
  const std::optional<llm::Usage>& u = outcome->usage;
  if (!u) {
    usage.tokens_known = false;
    usage.cost_known = false;
    return;
  }
  if (usage.tokens_known) {
    // Widening the first operand makes the addition run in 64 bits.
    std::uint64_t add = std::uint64_t{u->input_tokens} + u->output_tokens;
    std::uint64_t sum = usage.tokens_used + add;
    // An unsigned sum smaller than one of its operands has wrapped: 18446744073709551615 plus 10
    // gives 9, which is below 10.
    if (sum < add) usage.tokens_known = false;  // wrapped: the wrapped sum is kept
    usage.tokens_used = sum;
  }
  bool call_cost_ok = u->cost_usd && finite_nonnegative(*u->cost_usd);
  if (u->cost_usd) usage.cost_usd += *u->cost_usd;
  // One call without a usable cost spoils the total for good: costs of 0.02, none and 0.03 leave
  // about 0.05 in cost_usd but cost_known false. The sum is tested as well, since finite costs can
  // add up to infinity.
  usage.cost_known = usage.cost_known && call_cost_ok && finite_nonnegative(usage.cost_usd);
}

void refresh_wall_secs(UsageRecord& usage, RunInstant start) {
  RunInstant now = RunClock::now();
  // A negative duration cast to unsigned would become a huge number and breach the wall cap.
  if (now < start) {
    usage.wall_secs = 0;
    return;
  }
  // The cast drops fractions, so 59.9 seconds count as 59 and still pass a cap of 60.
  usage.wall_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace quorvel::ai
