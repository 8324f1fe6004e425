/*
 * Turns a provider-neutral completion request into a Messages JSON body, posts it, and folds the
 * reply back into a CompletionResponse. complete() drives the path: claude_request_body builds the
 * body, the reply's content blocks are walked in order, the stop reason is mapped, and read_usage
 * fills in the token counts last. A failed post or a reply without a content array ends in an
 * error, while a block of an unexpected kind is only noted and passed over. The request functions
 * keep no state, so the same request and model give the same body.
 */
#include "llm/claude.h"

#include "crypto/secure.h"
#include "llm/json_read.h"
#include "llm/price.h"

namespace quorvel::llm {

namespace {

// Text goes first and the tool calls follow in their order. Empty text adds no block, so a message
// with neither gives an empty array.
JsonValue content_array(const ChatMessage& m) {
  sql::JsonArray blocks;
  if (!m.content.empty()) blocks.push_back(json_obj({{"type", json_str("text")}, {"text", json_str(m.content)}}));
  for (const ToolCall& c : m.tool_calls)
    blocks.push_back(json_obj(
        {{"type", json_str("tool_use")}, {"id", json_str(c.id)}, {"name", json_str(c.name)}, {"input", c.arguments}}));
  return JsonValue::array(std::move(blocks));
}

// Usage is all or nothing: if the input or output count can't be read, the result is nullopt
// rather than a partial figure. An absent cache count is skipped, but one that is present and
// unreadable also voids the result.
std::optional<Usage> read_usage(const JsonValue* usage, std::string_view model) {
  if (usage == nullptr || usage->kind() != JsonValue::Object) return std::nullopt;
  const sql::JsonObject& u = usage->as_object();
  std::optional<std::uint32_t> input = json_u32(u.find("input_tokens"));
  if (!input) return std::nullopt;
  // Summed in 64 bits so that the range check sees an overflow instead of a wrapped value. Input
  // 100, cache read 2000 and cache creation 300 give 2400 input tokens.
  std::uint64_t in = *input;
  for (std::string_view cache : {"cache_read_input_tokens", "cache_creation_input_tokens"}) {
    const JsonValue* v = u.find(cache);
    if (v == nullptr) continue;
    std::optional<std::uint32_t> n = json_u32(v);
    if (!n) return std::nullopt;
    in += *n;
    if (in > UINT32_MAX) return std::nullopt;
  }
  std::optional<std::uint32_t> output = json_u32(u.find("output_tokens"));
  if (!output) return std::nullopt;
  Usage r{static_cast<std::uint32_t>(in), *output, std::nullopt};
  // A model without a price still reports its tokens; only the cost stays unset.
  if (auto price = model_price(model)) r.cost_usd = call_cost_usd(*price, r.input_tokens, r.output_tokens);
  return r;
}

}  // namespace

bool claude_model_admits_temperature(std::string_view model) noexcept {
  if (model.starts_with("claude-fable-")) return false;
  constexpr std::string_view kOpus4 = "claude-opus-4-";
  if (!model.starts_with(kOpus4)) return true;
  std::string_view minor = model.substr(kOpus4.size());
  // Keeps what stands before the next dash, or the whole rest if there is none. For
  // "claude-opus-4-7-x" this is "7", which is above 6, so the answer is false; "claude-opus-4-6"
  // gives true, as does a part that isn't a number.
  minor = minor.substr(0, minor.find('-'));
  std::optional<std::uint64_t> n = parse_plus_decimal(minor);
  return !(n && *n <= UINT32_MAX && *n > 6);
}

JsonValue claude_request_body(const CompletionRequest& r, std::string_view model) {
  sql::JsonObject body;
  body.put("model", json_str(model));
  body.put("max_tokens", JsonValue::number(std::to_string(r.max_tokens.value_or(kClaudeDefaultMaxTokens))));

  std::string system;
  sql::JsonArray messages;
  for (const ChatMessage& m : r.messages) {
    switch (m.kind) {
      case ChatMessage::Kind::System:
        // System messages are gathered from anywhere in the conversation into one top-level field,
        // so their place among the turns is not kept. "a" and "b" become "a", a newline, then "b".
        if (!system.empty()) system += '\n';
        system += m.content;
        break;
      case ChatMessage::Kind::User:
        messages.push_back(json_obj({{"role", json_str("user")}, {"content", json_str(m.content)}}));
        break;
      case ChatMessage::Kind::Assistant:
        messages.push_back(json_obj({{"role", json_str("assistant")}, {"content", content_array(m)}}));
        break;
      // Tool results travel under the user role, and call_id must equal the id that content_array
      // wrote for the call it answers.
      case ChatMessage::Kind::Tool: {
        // Each result is a user message of its own; consecutive ones are not merged.
        JsonValue result = json_obj({{"type", json_str("tool_result")},
                                {"tool_use_id", json_str(m.call_id)},
                                {"content", json_str(m.content)},
                                {"is_error", JsonValue::boolean(m.is_error)}});
        messages.push_back(json_obj({{"role", json_str("user")}, {"content", JsonValue::array({std::move(result)})}}));
        break;
      }
    }
  }
  body.put("messages", JsonValue::array(std::move(messages)));
  if (!system.empty()) body.put("system", json_str(system));

  if (!r.tools.empty()) {
    sql::JsonArray tools;
    for (const ToolSpec& t : r.tools)
      tools.push_back(json_obj(
          {{"name", json_str(t.name)}, {"description", json_str(t.description)}, {"input_schema", t.input_schema}}));
    body.put("tools", JsonValue::array(std::move(tools)));
    // tool_choice is sent only together with tools, and other kinds leave it out, so the API
    // default applies.
    if (r.tool_choice.kind == ToolChoice::Kind::Any)
      body.put("tool_choice", json_obj({{"type", json_str("any")}}));
    else if (r.tool_choice.kind == ToolChoice::Kind::Tool)
      body.put("tool_choice", json_obj({{"type", json_str("tool")}, {"name", json_str(r.tool_choice.name)}}));
  }
  // A temperature the model does not take is dropped silently instead of failing the request.
  if (r.temperature && claude_model_admits_temperature(model)) body.put("temperature", float32_json(*r.temperature));
  // Effort and schema share one output_config object, which is left out when neither is set.
  if (r.effort || r.output_schema) {
    sql::JsonObject config;
    if (r.effort) config.put("effort", json_str(effort_name(*r.effort)));
    if (r.output_schema)
      config.put("format", json_obj({{"type", json_str("json_schema")}, {"schema", *r.output_schema}}));
    body.put("output_config", JsonValue::object(std::move(config)));
  }
  if (!r.stop.empty()) {
    sql::JsonArray stop;
    for (const std::string& s : r.stop) stop.push_back(json_str(s));
    body.put("stop_sequences", JsonValue::array(std::move(stop)));
  }
  return JsonValue::object(std::move(body));
}

// Has to happen in the destructor body, because the members, and with them the key's buffer, are
// destroyed right after it.
ClaudeClient::~ClaudeClient() { crypto::zeroize_bytes(api_key_.data(), api_key_.size()); }

LlmClientIdentity ClaudeClient::identity() const {
  // These pairs are hashed, not sent. The version and token default repeat the header in
  // complete() and kClaudeDefaultMaxTokens, so a change there must be made here by hand.
  static const WirePair kPairs[] = {{"wire", "anthropic-messages-v2"},
                                    {"anthropic-version", "2023-06-01"},
                                    {"default_max_tokens", "4096"},
                                    {"structured_outputs", "json-schema-output-config-v1"}};
  return LlmClientIdentity::create("claude", endpoint_, kPairs);
}

LlmResult<CompletionResponse> ClaudeClient::complete(const CompletionRequest& request) const {
  const HttpHeader headers[] = {
      {"x-api-key", api_key_}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}};
  auto answer = post_json(*agent_, endpoint_, headers, claude_request_body(request, model_));
  if (!answer) return llm_fail(std::move(answer.error()));
  // A reply that isn't an object takes the same error path as one without content, so as_object()
  // below runs only on an object.
  const JsonValue* blocks = answer->kind() == JsonValue::Object ? answer->as_object().find("content") : nullptr;
  if (blocks == nullptr || blocks->kind() != JsonValue::Array)
    return llm_fail(LlmClientError::backend("anthropic: missing content array"));
  const sql::JsonObject& top = answer->as_object();

  CompletionResponse out;
  std::string skipped;
  for (const JsonValue& b : blocks->as_array()) {
    std::string_view kind = "untyped";
    // A non-object or empty block leaves o null and kind "untyped". Kind can only become "text" or
    // "tool_use" through o, so both branches may dereference it.
    const sql::JsonObject* o = b.kind() == JsonValue::Object && !b.as_object().empty() ? &b.as_object() : nullptr;
    if (o != nullptr) {
      if (const std::string* t = json_string(o->find("type"))) kind = *t;
    }
    if (kind == "text") {
      if (const std::string* t = json_string(o->find("text"))) out.content += *t;
    } else if (kind == "tool_use") {
      // A missing id, name or input leaves that field at its default, and the call is still
      // reported.
      ToolCall c;
      if (const std::string* id = json_string(o->find("id"))) c.id = *id;
      if (const std::string* name = json_string(o->find("name"))) c.name = *name;
      if (const JsonValue* input = o->find("input")) c.arguments = *input;
      out.tool_calls.push_back(std::move(c));
    } else {
      if (!skipped.empty()) skipped += ", ";
      skipped += kind;
    }
  }

  // A missing or unknown stop reason ends as FinishReason::Error inside a normal response, not as
  // a failed result.
  const std::string* stop = json_string(top.find("stop_reason"));
  std::string_view reason = stop != nullptr ? std::string_view(*stop) : std::string_view();
  bool limit = reason == "max_tokens" || reason == "model_context_window_exceeded";
  if (reason == "end_turn" || reason == "stop_sequence")
    out.finish_reason = FinishReason::Stop;
  else if (limit)
    out.finish_reason = FinishReason::Length;
  else if (reason == "tool_use")
    out.finish_reason = FinishReason::ToolUse;
  else if (reason == "refusal")
    out.finish_reason = FinishReason::Refusal;
  else
    out.finish_reason = FinishReason::Error;
  // Output cut short is still returned, marked Length. Only when nothing usable arrived does the
  // limit become an error: a reply holding just a "thinking" block fails and names it in the
  // message.
  if (limit && out.content.empty() && out.tool_calls.empty())
    return llm_fail(LlmClientError::backend(
        "anthropic: hit an output limit with no text or tool_use (skipped blocks: [" + skipped +
        "]); raise max_tokens or cap reasoning via output_config effort"));

  out.usage = read_usage(top.find("usage"), model_);
  return out;
}

}  // namespace quorvel::llm
