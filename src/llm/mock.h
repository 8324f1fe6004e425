#pragma once
// The in-process client behind the provider "mock": hands out scripted
// responses in order without reading the request.
#include <deque>
#include <mutex>
#include <string>

#include "llm/client.h"

namespace quorvel::llm {

class MockLlmClient final : public LlmClient {
 public:
  MockLlmClient(std::string model_id, std::deque<CompletionResponse> responses)
      : model_id_(std::move(model_id)), responses_(std::move(responses)) {}

  // The factory's client: model id "mock" and one response, content "mock",
  // finish reason Stop, no usage.
  static std::shared_ptr<MockLlmClient> with_default_script();

  // The head of the script, or Backend "mock: no scripted responses left".
  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_id_; }
  LlmClientIdentity identity() const override { return in_process_identity(); }
  bool capability_flag() const noexcept override { return false; }
  std::uint64_t count_tokens(std::span<const ChatMessage> messages) const override {
    return estimate_token_count(messages);
  }

 private:
  std::string model_id_;
  mutable std::mutex mu_;
  mutable std::deque<CompletionResponse> responses_;
};

}  // namespace quorvel::llm
