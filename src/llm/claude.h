#pragma once
// The client of the Anthropic Messages API.
#include <string>

#include "llm/client.h"
#include "llm/http.h"

namespace quorvel::llm {

// The public Messages endpoint, posted to and hashed into the identity.
inline constexpr std::string_view kClaudeEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::uint32_t kClaudeDefaultMaxTokens = 4096;

// The Messages request body of a request for a model.
JsonValue claude_request_body(const CompletionRequest& request, std::string_view model);
// Whether the model takes a sampling temperature (newer Opus and Fable models do not).
bool claude_model_admits_temperature(std::string_view model) noexcept;

class ClaudeClient final : public LlmClient {
 public:
  ClaudeClient(std::string model, std::string api_key, HttpAgentPtr agent)
      : ClaudeClient(std::move(model), std::move(api_key), std::move(agent), std::string(kClaudeEndpoint)) {}
  // Aims the client at another endpoint; tests use it for a local server.
  ClaudeClient(std::string model, std::string api_key, HttpAgentPtr agent, std::string endpoint)
      : model_(std::move(model)),
        api_key_(std::move(api_key)),
        agent_(std::move(agent)),
        endpoint_(std::move(endpoint)) {}
  ~ClaudeClient() override;

  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_; }
  LlmClientIdentity identity() const override;
  bool capability_flag() const noexcept override { return true; }
  std::uint64_t count_tokens(std::span<const ChatMessage> messages) const override {
    return estimate_token_count(messages);
  }
  const HttpAgent& agent() const noexcept { return *agent_; }

 private:
  std::string model_;
  std::string api_key_;
  HttpAgentPtr agent_;
  std::string endpoint_;
};

}  // namespace quorvel::llm
