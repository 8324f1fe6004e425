#pragma once
// The client of OpenAI-compatible chat-completions endpoints: OpenAI, Gemini
// and a local Ollama server, told apart by a small profile.
#include <optional>
#include <string>

#include "llm/client.h"
#include "llm/http.h"

namespace quorvel::llm {

// What differs between the endpoints one client type serves.
struct OpenAiProfile {
  std::string_view provider;          // "openai", "gemini" or "ollama"
  std::string_view max_tokens_field;  // the key that carries max_tokens
  std::optional<std::string> reasoning_effort;  // imposed on every request
  bool request_effort = false;        // a request may carry its own effort
  bool structured_outputs = false;    // a request may carry a strict output schema
  bool price_calls = false;           // usage is priced from the price table
};

// The three profiles the provider factory builds.
OpenAiProfile openai_profile(std::string_view model);  // efforts for the gpt-5 families only
OpenAiProfile gemini_profile(std::optional<std::string> fixed_effort);
OpenAiProfile ollama_profile();

class OpenAiCompatibleClient final : public LlmClient {
 public:
  OpenAiCompatibleClient(std::string model, std::string base_url, std::string api_key, OpenAiProfile profile,
                         HttpAgentPtr agent);
  ~OpenAiCompatibleClient() override;

  // Replaces the HTTP agent with one for the given time-out.
  OpenAiCompatibleClient& with_timeout(std::uint64_t timeout_secs);

  LlmResult<CompletionResponse> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_; }
  LlmClientIdentity identity() const override;
  bool capability_flag() const noexcept override { return profile_.structured_outputs; }
  std::uint64_t count_tokens(std::span<const ChatMessage> messages) const override {
    return estimate_token_count(messages);
  }

  // The JSON body of a request, or the refusal of an effort or schema.
  LlmResult<JsonValue> build_chat_request(const CompletionRequest& request) const;
  // base_url without trailing "/" followed by "/chat/completions".
  std::string endpoint_url() const;
  const std::string& base_url() const noexcept { return base_url_; }
  const OpenAiProfile& profile() const noexcept { return profile_; }
  const HttpAgent& agent() const noexcept { return *agent_; }

 private:
  std::string model_;
  std::string base_url_;
  std::string api_key_;
  OpenAiProfile profile_;
  HttpAgentPtr agent_;
};

// One tool call written as a JSON object in the text of an answer, when the
// request forced tool use: its id is "recovered_" and the tool name.
std::optional<ToolCall> extract_text_tool_call(std::string_view content, std::span<const ToolSpec> tools);

}  // namespace quorvel::llm
