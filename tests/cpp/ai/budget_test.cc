/*
 * Checks the arithmetic and the rules that stop an agent run when it reaches its limits.
 * account_llm_call adds the outcome of a model call to a UsageRecord, and two gates then compare
 * that record with an AgentBudget: one for the run as a whole and a narrower one for a model call.
 * A total can become unknown, and a gate reports an unknown total that it has to check as a breach
 * of its own kind instead of trusting the number. The tests are mostly tables, in which the first
 * rule that applies decides the expected breach.
 */
#include "ai/budget.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ai/json_test_util.h"
#include "sql/json/json.h"

namespace quorvel::ai {
namespace {

using Breach = BudgetBreach;
using Total = BudgetBreach::Total;

// Turns the gate's result into an optional breach, with nullopt for a pass, so that table rows can
// be compared with one EXPECT_EQ.
std::optional<Breach> run_gate(const UsageRecord& u, const AgentBudget& b) {
  BudgetStatus s = check_run_budget(u, b);
  return s ? std::nullopt : std::optional<Breach>(s.error());
}
std::optional<Breach> call_gate(const UsageRecord& u, const AgentBudget& b) {
  BudgetStatus s = check_call_budget(u, b);
  return s ? std::nullopt : std::optional<Breach>(s.error());
}

TEST(AgentBudget, Defaults) {
  AgentBudget b;
  EXPECT_EQ(b.max_steps, 50u);
  EXPECT_EQ(b.max_tokens, 1'000'000u);
  EXPECT_EQ(b.max_wall_secs, 600u);
  // No cost cap is set by default, which is why an unknown cost does not stop a run that uses the
  // default budget.
  EXPECT_EQ(b.max_cost_usd, std::nullopt);
  EXPECT_EQ(b.max_proposals, 100'000u);
  EXPECT_EQ(b.max_checker_calls, 1'000'000u);
  UsageRecord u;
  EXPECT_TRUE(u.tokens_known && u.cost_known);
  // The counters are unsigned, so one sum of zero stands for five zero counters.
  EXPECT_EQ(u.tokens_used + u.wall_secs + u.steps + u.proposals + u.checker_calls, 0u);
  EXPECT_EQ(u.cost_usd, 0.0);
}

TEST(BudgetGates, FirstRuleDecidesInEachGatesOrder) {
  struct Case {
    const char* name;
    UsageRecord usage;
    AgentBudget budget;
    // The expected breach of each gate; nullopt means that the gate lets the usage pass.
    std::optional<Breach> run;
    std::optional<Breach> call;
  };
  // Starts from a default record and applies one edit, so a row names just the values that matter
  // to it. The budget helper below does the same.
  auto usage = [](auto edit) {
    UsageRecord u;
    edit(u);
    return u;
  };
  auto budget = [](auto edit) {
    AgentBudget b;
    edit(b);
    return b;
  };
  const UsageRecord fresh;
  const AgentBudget plain;
  // A cap fires when usage reaches it: 1,000,000 tokens breach the default cap and 999,999 pass.
  // For the same reason a cap of 0 fires on a fresh run. The cost cap itself is checked first, so
  // a NaN cap wins even with 99 steps against a limit of 50. The value -0.0 compares equal to zero
  // and therefore counts as a valid cap, not a negative one.
  const Case cases[] = {
      {"fresh run passes", fresh, plain, std::nullopt, std::nullopt},
      {"zero steps cap fires at once", fresh, budget([](AgentBudget& b) { b.max_steps = 0; }),
       Breach::exceeded(BudgetKind::Steps), std::nullopt},
      {"cost cap 0.0", fresh, budget([](AgentBudget& b) { b.max_cost_usd = 0.0; }),
       Breach::exceeded(BudgetKind::Cost), Breach::exceeded(BudgetKind::Cost)},
      {"cost cap -0.0 is valid and fires", fresh, budget([](AgentBudget& b) { b.max_cost_usd = -0.0; }),
       Breach::exceeded(BudgetKind::Cost), Breach::exceeded(BudgetKind::Cost)},
      {"NaN cost cap", usage([](UsageRecord& u) { u.steps = 99; }),
       budget([](AgentBudget& b) { b.max_cost_usd = kNaN; }), Breach::invalid_cost_limit(),
       Breach::invalid_cost_limit()},
      {"infinite cost cap", fresh, budget([](AgentBudget& b) { b.max_cost_usd = kInf; }),
       Breach::invalid_cost_limit(), Breach::invalid_cost_limit()},
      {"negative cost cap", fresh, budget([](AgentBudget& b) { b.max_cost_usd = -1.0; }),
       Breach::invalid_cost_limit(), Breach::invalid_cost_limit()},
      {"tokens reach the cap exactly", usage([](UsageRecord& u) { u.tokens_used = 1'000'000; }), plain,
       Breach::exceeded(BudgetKind::Tokens), Breach::exceeded(BudgetKind::Tokens)},
      {"tokens one below the cap", usage([](UsageRecord& u) { u.tokens_used = 999'999; }), plain, std::nullopt,
       std::nullopt},
      {"tokens and wall over: tokens first", usage([](UsageRecord& u) {
         u.tokens_used = 2'000'000;
         u.wall_secs = 601;
       }),
       plain, Breach::exceeded(BudgetKind::Tokens), Breach::exceeded(BudgetKind::Tokens)},
      {"wall and cost over: run says wall, call says cost", usage([](UsageRecord& u) {
         // 600 seconds reach the default wall cap and 5.0 is over the cost cap of 1.0. The run
         // gate looks at wall time before cost, while the call gate answers with cost.
         u.wall_secs = 600;
         u.cost_usd = 5.0;
       }),
       budget([](AgentBudget& b) { b.max_cost_usd = 1.0; }), Breach::exceeded(BudgetKind::Wall),
       Breach::exceeded(BudgetKind::Cost)},
      {"unknown tokens", usage([](UsageRecord& u) { u.tokens_known = false; }), plain,
       Breach::usage_unavailable(Total::Tokens), Breach::usage_unavailable(Total::Tokens)},
      {"unknown cost with a cap", usage([](UsageRecord& u) { u.cost_known = false; }),
       budget([](AgentBudget& b) { b.max_cost_usd = 10.0; }), Breach::usage_unavailable(Total::Cost),
       Breach::usage_unavailable(Total::Cost)},
      {"NaN cost total with a cap", usage([](UsageRecord& u) { u.cost_usd = kNaN; }),
       budget([](AgentBudget& b) { b.max_cost_usd = 10.0; }), Breach::usage_unavailable(Total::Cost),
       Breach::usage_unavailable(Total::Cost)},
      {"unknown cost without a cap goes on", usage([](UsageRecord& u) {
         // Without a cap there is nothing to compare, so neither the cleared flag nor the NaN
         // total matters.
         u.cost_known = false;
         u.cost_usd = kNaN;
       }),
       plain, std::nullopt, std::nullopt},
      {"steps before tokens", usage([](UsageRecord& u) {
         // 50 steps reach the default cap, which the run gate checks before tokens. The call gate
         // has no step rule and gets as far as the unknown token total.
         u.steps = 50;
         u.tokens_known = false;
       }),
       plain, Breach::exceeded(BudgetKind::Steps), Breach::usage_unavailable(Total::Tokens)},
      {"proposals: run gate only", usage([](UsageRecord& u) { u.proposals = 100'000; }), plain,
       Breach::exceeded(BudgetKind::Proposals), std::nullopt},
      {"checker calls: run gate only", usage([](UsageRecord& u) { u.checker_calls = 1'000'000; }), plain,
       Breach::exceeded(BudgetKind::CheckerCalls), std::nullopt},
      {"proposals before checker calls", usage([](UsageRecord& u) {
         u.proposals = 5;
         u.checker_calls = 5;
       }),
       budget([](AgentBudget& b) {
         b.max_proposals = 5;
         b.max_checker_calls = 5;
       }),
       Breach::exceeded(BudgetKind::Proposals), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_gate(c.usage, c.budget), c.run);
    EXPECT_EQ(call_gate(c.usage, c.budget), c.call);
  }
}

TEST(BudgetBreach, TextsTerminationsAndNames) {
  struct Case {
    Breach breach;
    std::string_view text;
    std::string_view termination;
  };
  // The six exceeded kinds share one termination name and differ only in their text, while an
  // unavailable total is named after the total that is missing.
  const Case cases[] = {
      {Breach::exceeded(BudgetKind::Steps), "budget exceeded: Steps", "budget_exceeded"},
      {Breach::exceeded(BudgetKind::Tokens), "budget exceeded: Tokens", "budget_exceeded"},
      {Breach::exceeded(BudgetKind::Wall), "budget exceeded: Wall", "budget_exceeded"},
      {Breach::exceeded(BudgetKind::Cost), "budget exceeded: Cost", "budget_exceeded"},
      {Breach::exceeded(BudgetKind::Proposals), "budget exceeded: Proposals", "budget_exceeded"},
      {Breach::exceeded(BudgetKind::CheckerCalls), "budget exceeded: CheckerCalls", "budget_exceeded"},
      {Breach::usage_unavailable(Total::Tokens), "token usage is unavailable; the token budget cannot be checked",
       "token_usage_unavailable"},
      {Breach::usage_unavailable(Total::Cost), "cost is unavailable; the cost budget cannot be checked",
       "cost_usage_unavailable"},
      {Breach::invalid_cost_limit(), "max_cost_usd must be finite and nonnegative", "invalid_cost_limit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.breach.text(), c.text);
    EXPECT_EQ(c.breach.termination(), c.termination);
  }
  const std::string_view reports[] = {"steps", "tokens", "wall", "cost", "proposals", "checker_calls"};
  // The cast ties this list to the numeric order of BudgetKind, 0 to 5; reordering the enumerators
  // breaks the pairing. These names are lower case, unlike those in the breach text.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(budget_kind_report_name(static_cast<BudgetKind>(i)), reports[i]);
}

LlmOutcome answer(std::optional<llm::Usage> usage) {
  return llm::CompletionResponse{"ok", {}, llm::FinishReason::Stop, usage};
}
LlmOutcome failure(llm::LlmClientError e) { return std::unexpected(std::move(e)); }

TEST(AccountLlmCall, EachOutcome) {
  struct Case {
    const char* name;
    UsageRecord before;
    LlmOutcome outcome;
    bool tokens_known;
    std::uint64_t tokens_used;
    bool cost_known;
    double cost_usd;  // NaN: expect NaN
  };
  UsageRecord start;
  start.tokens_used = 100;
  start.cost_usd = 0.5;
  UsageRecord tokens_unknown = start;
  tokens_unknown.tokens_known = false;
  // Adding 3 + 4 to UINT64_MAX - 5 passes the maximum by 2 and wraps to 1. The wrapped value is
  // kept, but the total is marked unknown.
  UsageRecord near_wrap = start;
  near_wrap.tokens_used = UINT64_MAX - 5;
  // An unsupported request leaves the record alone, but other failures make both totals unknown
  // and turn the cost into NaN. An answer without usage clears both flags and keeps both values. A
  // negative or NaN cost is still added, as in 0.5 - 1.0 = -0.5, with the cost marked unknown.
  // Once tokens are unknown their count stays at 100, while cost goes on adding up to 0.75.
  const Case cases[] = {
      {"unsupported request changes nothing", start, failure(llm::LlmClientError::unsupported_request("x")), true, 100,
       true, 0.5},
      {"http failure", start, failure(llm::LlmClientError::http(500, "boom", std::nullopt)), false, 100, false, kNaN},
      {"transport failure", start, failure(llm::LlmClientError::transport("t")), false, 100, false, kNaN},
      {"backend failure", start, failure(llm::LlmClientError::backend("b")), false, 100, false, kNaN},
      {"no usage keeps the cost value", start, answer(std::nullopt), false, 100, false, 0.5},
      {"usage with cost", start, answer(llm::Usage{10, 20, 0.25}), true, 130, true, 0.75},
      {"usage with zero cost", start, answer(llm::Usage{1, 2, -0.0}), true, 103, true, 0.5},
      {"usage without cost", start, answer(llm::Usage{10, 20, std::nullopt}), true, 130, false, 0.5},
      {"negative cost", start, answer(llm::Usage{10, 20, -1.0}), true, 130, false, -0.5},
      {"NaN cost", start, answer(llm::Usage{10, 20, kNaN}), true, 130, false, kNaN},
      {"unknown tokens stay unknown and unchanged", tokens_unknown, answer(llm::Usage{10, 20, 0.25}), false, 100, true,
       0.75},
      {"wrapping token sum", near_wrap, answer(llm::Usage{3, 4, 0.0}), false, 1, true, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsageRecord u = c.before;
    account_llm_call(u, c.outcome);
    EXPECT_EQ(u.tokens_known, c.tokens_known);
    EXPECT_EQ(u.tokens_used, c.tokens_used);
    EXPECT_EQ(u.cost_known, c.cost_known);
    // NaN is not equal to itself, so EXPECT_EQ could not confirm it.
    if (std::isnan(c.cost_usd))
      EXPECT_TRUE(std::isnan(u.cost_usd));
    else
      EXPECT_EQ(u.cost_usd, c.cost_usd);
  }
}

TEST(AccountLlmCall, UnknownCostStaysUnknownAfterAGoodCall) {
  UsageRecord u;
  account_llm_call(u, answer(llm::Usage{1, 1, std::nullopt}));
  // A later call with a proper cost does not repair the total, because the cost of the first call
  // is still missing from it. Tokens are tracked apart: 1 + 1 + 1 + 1 = 4.
  account_llm_call(u, answer(llm::Usage{1, 1, 0.1}));
  EXPECT_FALSE(u.cost_known);
  EXPECT_TRUE(u.tokens_known);
  EXPECT_EQ(u.tokens_used, 4u);
}

TEST(UsageRecord, WallSecondsAndRecoveryJson) {
  UsageRecord u;
  // Half a second above a whole number, so the expected value 2 shows that fractions are cut off.
  const RunInstant started = RunClock::now() - std::chrono::milliseconds(2500);
  refresh_wall_secs(u, started);
  // Whole seconds, however long this thread waited for the processor.
  EXPECT_GE(u.wall_secs, 2u);
  EXPECT_LE(u.wall_secs, static_cast<std::uint64_t>(
                             std::chrono::duration_cast<std::chrono::seconds>(RunClock::now() - started).count()));
  // A start time in the future gives 0; an unsigned count of negative seconds would otherwise
  // become huge.
  refresh_wall_secs(u, RunClock::now() + std::chrono::seconds(30));
  EXPECT_EQ(u.wall_secs, 0u);

  u.steps = 3;
  u.tokens_used = 42;
  u.cost_usd = 0.125;
  u.proposals = 1;
  u.checker_calls = 2;
  EXPECT_EQ(sql::render_json_text(usage_recovery_json(u)),
            R"({"checker_calls":2,"cost_usd":0.125,"proposals":1,"steps":3,"tokens":42,"wall_secs":0})");
  // The record still holds 42 and 0.125, but an unknown total is written as null so that a reader
  // cannot take it for a real figure.
  u.tokens_known = false;
  u.cost_known = false;
  EXPECT_EQ(sql::render_json_text(usage_recovery_json(u)),
            R"({"checker_calls":2,"cost_usd":null,"proposals":1,"steps":3,"tokens":null,"wall_secs":0})");
}

}  // namespace
}  // namespace quorvel::ai
