/*
 * Plays back a queue of prepared responses, one per call, and fails once the queue is empty.
 */
#include "llm/mock.h"

namespace quorvel::llm {

std::shared_ptr<MockLlmClient> MockLlmClient::with_default_script() {
  std::deque<CompletionResponse> script;
  script.push_back(CompletionResponse{"mock", {}, FinishReason::Stop, std::nullopt});
  return std::make_shared<MockLlmClient>("mock", std::move(script));
}

LlmResult<CompletionResponse> MockLlmClient::complete(const CompletionRequest&) const {
  // Held across the empty test and the pop, so concurrent callers take different responses.
  std::lock_guard lock(mu_);
  if (responses_.empty()) return llm_fail(LlmClientError::backend("mock: no scripted responses left"));
  CompletionResponse r = std::move(responses_.front());
  responses_.pop_front();
  return r;
}

}  // namespace quorvel::llm
