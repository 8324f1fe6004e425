/*
 * Drives a Completer, the channel that sends model requests under a budget, with clients that
 * answer from a script or fail in a fixed way. A request passes a gate before it is sent; once
 * sent, it goes into the shared call list, even if the answer is then refused or the client fails.
 * Tokens and cost add up in the channel's own usage, which the gate consults again for the next
 * request. The tests therefore compare the result, the list, the usage and the client's call
 * count.
 */
#include "ai/completer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "llm/mock.h"

namespace quorvel::ai {
namespace {

// Answers every request with one fixed failure.
class FailingClient final : public llm::LlmClient {
 public:
  explicit FailingClient(llm::LlmClientError e) : error_(std::move(e)) {}
  llm::LlmResult<llm::CompletionResponse> complete(const llm::CompletionRequest&) const override {
    ++calls;
    return llm::llm_fail(error_);
  }
  std::string_view model_id() const noexcept override { return "failing-model"; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool capability_flag() const noexcept override { return false; }
  std::uint64_t count_tokens(std::span<const llm::ChatMessage>) const override { return 0; }
  // Mutable because complete() is const. The count tells a request stopped by the gate (0) from
  // one that reached the client.
  mutable int calls = 0;

 private:
  llm::LlmClientError error_;
};

llm::CompletionRequest request(std::string text) {
  llm::CompletionRequest r;
  r.messages.push_back(llm::ChatMessage::user(std::move(text)));
  return r;
}

std::shared_ptr<llm::MockLlmClient> scripted(std::vector<llm::CompletionResponse> answers) {
  return std::make_shared<llm::MockLlmClient>("mock-model",
                                              std::deque<llm::CompletionResponse>(answers.begin(), answers.end()));
}

// Null for a success and also for a client error, so a non-null result proves that the gate
// refused. The pointer leads into r, so r must be a named result that outlives it.
const CompleterRefusal* refusal(const CompleterResult& r) {
  return r ? nullptr : std::get_if<CompleterRefusal>(&r.error());
}

TEST(Completer, AnswersAndListsTheCall) {
  auto calls = std::make_shared<LlmCallList>();
  UsageRecord run_usage;
  // Starts above zero so that the sum shows: 5 + 3 + 4 = 12 tokens in the channel, while this
  // record stays at 5.
  run_usage.tokens_used = 5;
  auto client = scripted({{"hi", {}, llm::FinishReason::Stop, llm::Usage{3, 4, 0.5}}});
  Completer c(AgentBudget{}, run_usage, RunClock::now(), client, calls);
  CompleterResult r = c.complete(request("q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "hi");
  ASSERT_EQ(calls->size(), 1u);
  const LlmCallRecord& rec = (*calls)[0];
  EXPECT_EQ(rec.request, request("q"));
  EXPECT_EQ(rec.model_id, "mock-model");
  EXPECT_EQ(rec.identity, llm::in_process_identity());
  EXPECT_EQ(rec.attempt, 1u);
  ASSERT_TRUE(rec.outcome);
  EXPECT_EQ(rec.outcome->content, "hi");
  // The channel works on its own copy of the usage.
  EXPECT_EQ(c.usage().tokens_used, 12u);
  EXPECT_EQ(c.usage().cost_usd, 0.5);
  EXPECT_EQ(run_usage.tokens_used, 5u);
}

TEST(Completer, ReachingTheTokenCapRefusesTheAnswerButKeepsTheCall) {
  auto calls = std::make_shared<LlmCallList>();
  AgentBudget budget;
  // The answer uses 6 + 4 = 10 tokens, exactly the cap: reaching the limit already counts as
  // exceeding it.
  budget.max_tokens = 10;
  auto client = scripted({{"hi", {}, llm::FinishReason::Stop, llm::Usage{6, 4, {}}}});
  Completer c(budget, UsageRecord{}, RunClock::now(), client, calls);
  CompleterResult r = c.complete(request("q"));
  ASSERT_NE(refusal(r), nullptr);
  EXPECT_EQ(refusal(r)->text, "budget exceeded: Tokens");
  EXPECT_EQ(calls->size(), 1u);
}

TEST(Completer, ProviderFailureIsReportedAsItselfAndBlocksTheNextCall) {
  auto calls = std::make_shared<LlmCallList>();
  auto client = std::make_shared<FailingClient>(llm::LlmClientError::http(503, "busy", 2));
  Completer c(AgentBudget{}, UsageRecord{}, RunClock::now(), client, calls);
  CompleterResult first = c.complete(request("q"));
  ASSERT_FALSE(first);
  const auto* e = std::get_if<llm::LlmClientError>(&first.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status(), 503);
  // After the 503 the number of tokens spent is unknown. That is why the second request is refused
  // before it reaches the client, whose count stays at 1.
  EXPECT_FALSE(c.usage().tokens_known);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].outcome.error().status(), 503);

  CompleterResult second = c.complete(request("again"));
  ASSERT_NE(refusal(second), nullptr);
  EXPECT_EQ(client->calls, 1);
  EXPECT_EQ(calls->size(), 1u);
}

TEST(Completer, UnsupportedRequestIsReturnedAndLeavesTheUsageKnown) {
  auto calls = std::make_shared<LlmCallList>();
  Completer c(AgentBudget{}, UsageRecord{}, RunClock::now(),
              std::make_shared<FailingClient>(llm::LlmClientError::unsupported_request("no tools")), calls);
  CompleterResult r = c.complete(request("q"));
  ASSERT_FALSE(r);
  const auto* e = std::get_if<llm::LlmClientError>(&r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text(), "llm request unsupported: no tools");
  EXPECT_EQ(calls->size(), 1u);
  // Unlike the 503 above, this error does not put the token count in doubt, though the call is
  // listed all the same.
  EXPECT_TRUE(c.usage().tokens_known);
}

TEST(Completer, GateBeforeTheCallSendsNothing) {
  struct Case {
    AgentBudget budget;
    UsageRecord usage;
    std::string_view text;
  };
  AgentBudget wall;
  // A limit of 0 is reached at once, with no need to wait.
  wall.max_wall_secs = 0;
  AgentBudget nan_cost;
  // Comparisons with NaN are false, so a plain "spent >= cap" would not trip; the expected text
  // shows that the cap itself is checked first.
  nan_cost.max_cost_usd = std::nan("");
  AgentBudget cost_cap;
  cost_cap.max_cost_usd = 1.0;
  UsageRecord no_cost;
  // An unknown cost only matters together with a cost cap; it must not be taken for zero.
  no_cost.cost_known = false;
  const Case cases[] = {
      {wall, UsageRecord{}, "budget exceeded: Wall"},
      {nan_cost, UsageRecord{}, "max_cost_usd must be finite and nonnegative"},
      {cost_cap, no_cost, "cost is unavailable; the cost budget cannot be checked"},
  };
  for (const Case& k : cases) {
    auto calls = std::make_shared<LlmCallList>();
    auto client = std::make_shared<FailingClient>(llm::LlmClientError::backend("never"));
    Completer c(k.budget, k.usage, RunClock::now(), client, calls);
    CompleterResult r = c.complete(request("q"));
    ASSERT_NE(refusal(r), nullptr);
    EXPECT_EQ(refusal(r)->text, k.text);
    EXPECT_EQ(client->calls, 0);
    EXPECT_TRUE(calls->empty());
  }
}

}  // namespace
}  // namespace quorvel::ai
