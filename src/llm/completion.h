#pragma once
// The provider-neutral completion request and response that every LLM client
// speaks, and the canonical text and hash that name a request across runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json_value.h"

namespace quorvel::llm {

using sql::JsonValue;

enum class Effort : std::uint8_t { Low, Medium, High, Max };
// "low", "medium", "high", "max".
std::string_view effort_name(Effort e) noexcept;
std::optional<Effort> effort_from_name(std::string_view name) noexcept;

// One tool call requested by a model: the provider's id, the tool's name and
// the arguments (as a rule an object).
struct ToolCall {
  std::string id;
  std::string name;
  JsonValue arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// A tool offered to the model; also how agent tools describe themselves.
struct ToolSpec {
  std::string name;
  std::string description;
  JsonValue input_schema;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

// Whether and which tool the model must call. `name` is used by `Tool` only.
struct ToolChoice {
  enum class Kind : std::uint8_t { Auto, Any, Tool };
  Kind kind = Kind::Auto;
  std::string name;

  static ToolChoice automatic() { return {}; }
  static ToolChoice any() { return {Kind::Any, {}}; }
  static ToolChoice tool(std::string name) { return {Kind::Tool, std::move(name)}; }
  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// One message of a conversation, a tagged variant of four alternatives. Each
// alternative reads only its own fields:
//   System, User: content
//   Assistant:    content (may be empty), tool_calls (may be empty)
//   Tool:         call_id (the ToolCall it answers), content, is_error
struct ChatMessage {
  enum class Kind : std::uint8_t { System, User, Assistant, Tool };
  Kind kind = Kind::User;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::string call_id;
  bool is_error = false;

  static ChatMessage system(std::string content) { return {Kind::System, std::move(content), {}, {}, false}; }
  static ChatMessage user(std::string content) { return {Kind::User, std::move(content), {}, {}, false}; }
  static ChatMessage assistant(std::string content, std::vector<ToolCall> calls = {}) {
    return {Kind::Assistant, std::move(content), std::move(calls), {}, false};
  }
  static ChatMessage tool(std::string call_id, std::string content, bool is_error) {
    return {Kind::Tool, std::move(content), {}, std::move(call_id), is_error};
  }
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct CompletionRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolSpec> tools;
  ToolChoice tool_choice;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<std::uint64_t> seed;
  std::optional<Effort> effort;
  std::optional<JsonValue> output_schema;
  std::vector<std::string> stop;
  friend bool operator==(const CompletionRequest&, const CompletionRequest&) = default;
};

// Why generation stopped, numbered 0 to 5 in this order.
enum class FinishReason : std::uint8_t { Stop, Length, ToolUse, Refusal, ContentFilter, Error };
// "stop", "length", "tool_use", "refusal", "content_filter", "error".
std::string_view finish_reason_name(FinishReason r) noexcept;
std::optional<FinishReason> finish_reason_from_name(std::string_view name) noexcept;

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<double> cost_usd;  // absent when the model has no known price
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct CompletionResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
  FinishReason finish_reason = FinishReason::Stop;
  std::optional<Usage> usage;
  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

// The JSON number text of a 32-bit float: the shortest decimal that reads back
// as the same float, always positional (never an exponent), with ".0" on whole
// numbers. Nothing for NaN and infinities.
std::optional<std::string> float32_number_text(float x);
// The same as a JSON value: that number, or null for a non-finite value.
JsonValue float32_json(float x);

// The canonical JSON text of a request: one compact object of nine members,
// sorted keys at every level, tools stably sorted by name.
std::string canonical_request_json(const CompletionRequest& request);

// BLAKE3 of prefix, one zero byte and the canonical text, as 64 lowercase hex
// characters. Callers pass the serving client's model id as the prefix.
std::string completion_request_hash(std::string_view prefix, const CompletionRequest& request);

// Lowercase hexadecimal, two characters per byte.
std::string lower_hex(const std::uint8_t* bytes, std::size_t n);

}  // namespace quorvel::llm
