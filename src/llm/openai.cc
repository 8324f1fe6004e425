/*
 * Turns a completion request into chat-completions JSON, posts it and maps the answer back to a
 * CompletionResponse. The path runs through complete: build_chat_request may refuse the request
 * before anything is sent, post_json does the exchange, and the first choice then decides text,
 * tool calls and finish reason. One profile steers the body, the identity and the pricing, so
 * endpoints differ by data and not by subclass. The HTTP agent may be null at construction, but
 * with_timeout must have installed one before complete runs, which dereferences it untested.
 */
#include "llm/openai.h"

#include "crypto/secure.h"
#include "fmt/format.h"
#include "llm/json_read.h"
#include "llm/price.h"
#include "sql/json/json.h"

namespace quorvel::llm {

namespace {

// Appears both in the client identity and in the error for a refused effort, so a change of this
// text changes the identity of clients that take request efforts.
constexpr std::string_view kEffortProfile = "reasoning-effort-low-medium-high-v1";

JsonValue chat_message(const ChatMessage& m) {
  switch (m.kind) {
    case ChatMessage::Kind::System: return json_obj({{"role", json_str("system")}, {"content", json_str(m.content)}});
    case ChatMessage::Kind::User: return json_obj({{"role", json_str("user")}, {"content", json_str(m.content)}});
    case ChatMessage::Kind::Assistant: {
      sql::JsonObject o;
      o.put("role", json_str("assistant"));
      // An assistant turn without text, such as one that only calls tools, carries JSON null here
      // and not an empty string.
      o.put("content", m.content.empty() ? JsonValue::null() : json_str(m.content));
      if (!m.tool_calls.empty()) {
        sql::JsonArray calls;
        // Arguments travel as JSON text inside a string, so the object {"a":1} is rendered first
        // and then quoted. parse_tool_calls undoes the same step on the way back.
        for (const ToolCall& c : m.tool_calls)
          calls.push_back(json_obj({{"id", json_str(c.id)},
                               {"type", json_str("function")},
                               {"function", json_obj({{"name", json_str(c.name)},
                                                 {"arguments", json_str(sql::render_json_text(c.arguments))}})}}));
        o.put("tool_calls", JsonValue::array(std::move(calls)));
      }
      return JsonValue::object(std::move(o));
    }
    case ChatMessage::Kind::Tool:
      return json_obj(
          {{"role", json_str("tool")}, {"tool_call_id", json_str(m.call_id)}, {"content", json_str(m.content)}});
  }
  return JsonValue();
}

// Parses one JSON value followed only by white space.
std::optional<JsonValue> parse_json(std::string_view text) {
  auto v = sql::parse_json_text(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The structured calls of a message; nothing when any element breaks the rules.
std::optional<std::vector<ToolCall>> parse_tool_calls(const sql::JsonArray& calls) {
  std::vector<ToolCall> out;
  out.reserve(calls.size());
  // All or nothing: one bad element discards the calls already collected, so a caller never sees
  // part of a batch.
  for (const JsonValue& e : calls) {
    if (e.kind() != JsonValue::Object) return std::nullopt;
    const JsonValue* f = e.as_object().find("function");
    if (f == nullptr || f->kind() != JsonValue::Object) return std::nullopt;
    const std::string* args = json_string(f->as_object().find("arguments"));
    if (args == nullptr) return std::nullopt;
    std::optional<JsonValue> parsed = parse_json(*args);
    if (!parsed) return std::nullopt;
    ToolCall c;
    // A missing or non-string id or name is tolerated and leaves the field at its default; only
    // the function object and its arguments are mandatory.
    if (const std::string* id = json_string(e.as_object().find("id"))) c.id = *id;
    if (const std::string* name = json_string(f->as_object().find("name"))) c.name = *name;
    c.arguments = std::move(*parsed);
    out.push_back(std::move(c));
  }
  return out;
}

// Usage is reported only when both counts are plain 32-bit integers. A bad count gives no usage at
// all, not a partial or zero one.
std::optional<Usage> read_usage(const JsonValue* usage, const OpenAiProfile& profile, std::string_view model) {
  if (usage == nullptr || usage->kind() != JsonValue::Object || usage->as_object().empty()) return std::nullopt;
  const sql::JsonObject& u = usage->as_object();
  std::optional<std::uint32_t> in = json_u32(u.find("prompt_tokens"));
  std::optional<std::uint32_t> out = json_u32(u.find("completion_tokens"));
  if (!in || !out) return std::nullopt;
  if (const JsonValue* total = u.find("total_tokens")) {
    if (total->kind() != JsonValue::Number) return std::nullopt;
    std::optional<std::uint64_t> t = parse_plus_decimal(total->number_text());
    // The sum is taken in 64 bits, so two large 32-bit counts cannot wrap. Counts of 10 and 5 need
    // a total of 15 if one is present; 16 drops the whole usage, while a missing total is
    // accepted.
    if (!t || total->number_text().front() == '+' || *t != std::uint64_t{*in} + *out) return std::nullopt;
  }
  Usage r{*in, *out, std::nullopt};
  // The cost stays empty for a profile without pricing or a model without a price, which keeps an
  // unknown cost distinct from a cost of zero.
  if (profile.price_calls)
    if (auto price = model_price(model)) r.cost_usd = call_cost_usd(*price, *in, *out);
  return r;
}

}  // namespace

// Cuts the first balanced object out of the text and reads it in one of two shapes: an object that
// names an offered tool, or, when exactly one tool is offered, the bare arguments of that tool.
// Later objects are not tried: in a text with {x} before a well-formed call, {x} fails to parse
// and nothing is recovered.
std::optional<ToolCall> extract_text_tool_call(std::string_view content, std::span<const ToolSpec> tools) {
  std::size_t start = content.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  // The object ends at the brace that closes the first one, braces inside
  // strings aside; brackets are not counted.
  std::size_t end = std::string_view::npos;
  // For {"a":{"b":"}"}} the depth goes 1, 2, skips the quoted brace, then 1 and 0, which marks the
  // end. The scan starts on a "{", so depth is at least 1 before each decrement.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < content.size(); ++i) {
    char c = content[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      end = i + 1;
      break;
    }
  }
  // Also the result for an answer cut off before its object was closed.
  if (end == std::string_view::npos) return std::nullopt;
  std::optional<JsonValue> parsed = parse_json(content.substr(start, end - start));
  if (!parsed || parsed->kind() != JsonValue::Object) return std::nullopt;
  const sql::JsonObject& o = parsed->as_object();

  // A string "name" settles the shape. If it names no offered tool the search ends here, even with
  // a single tool, so {"name":"x"} is not then read as bare arguments.
  if (const std::string* name = json_string(o.find("name"))) {
    bool offered = false;
    for (const ToolSpec& t : tools) offered = offered || t.name == *name;
    if (!offered) return std::nullopt;
    // "parameters" wins over "arguments", and with neither the call gets an empty object. The
    // value is taken as it stands; a string is not parsed again as parse_tool_calls would do.
    ToolCall call{"recovered_" + *name, *name, JsonValue::object()};
    if (const JsonValue* p = o.find("parameters"))
      call.arguments = *p;
    else if (const JsonValue* a = o.find("arguments"))
      call.arguments = *a;
    return call;
  }
  // An object holding "tool_calls" is a wrapper around calls, not the arguments of one, so it is
  // not passed to the tool.
  if (tools.size() == 1 && o.find("tool_calls") == nullptr)
    return ToolCall{"recovered_" + tools[0].name, tools[0].name, std::move(*parsed)};
  return std::nullopt;
}

// The initializers are positional: the last three booleans are request_effort, structured_outputs
// and price_calls, so reordering the struct's fields would change their meaning without a compile
// error.
OpenAiProfile openai_profile(std::string_view model) {
  OpenAiModelFamily family = openai_model_family(model);
  return {"openai", "max_completion_tokens", std::nullopt,
          family == OpenAiModelFamily::Gpt5 || family == OpenAiModelFamily::Gpt5Mini, true, true};
}

// The one profile that can hold a fixed effort. It takes no request efforts, and
// build_chat_request relies on that pairing when it picks an error.
OpenAiProfile gemini_profile(std::optional<std::string> fixed_effort) {
  return {"gemini", "max_tokens", std::move(fixed_effort), false, false, true};
}

// Without pricing, read_usage leaves the cost empty even if a local model's name matches a price
// rule.
OpenAiProfile ollama_profile() { return {"ollama", "max_tokens", std::nullopt, false, false, false}; }

OpenAiCompatibleClient::OpenAiCompatibleClient(std::string model, std::string base_url, std::string api_key,
                                               OpenAiProfile profile, HttpAgentPtr agent)
    : model_(std::move(model)),
      base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      profile_(std::move(profile)),
      agent_(std::move(agent)) {}

// Runs while the string still owns its buffer; after the members are destroyed the key bytes could
// no longer be reached.
OpenAiCompatibleClient::~OpenAiCompatibleClient() { crypto::zeroize_bytes(api_key_.data(), api_key_.size()); }

OpenAiCompatibleClient& OpenAiCompatibleClient::with_timeout(std::uint64_t timeout_secs) {
  // The CA file of the present agent carries over to the new one; a null agent contributes an
  // empty path.
  agent_ = build_http_agent(timeout_secs, agent_ ? agent_->ca_file() : std::string());
  return *this;
}

std::string OpenAiCompatibleClient::endpoint_url() const {
  // Only this view is trimmed. base_url_ keeps its slashes, and identity passes it on as
  // configured.
  std::string_view base = base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

LlmClientIdentity OpenAiCompatibleClient::identity() const {
  std::vector<WirePair> pairs;
  pairs.emplace_back("wire", profile_.request_effort ? "openai-chat-completions-v3" : "openai-chat-completions-v2");
  pairs.emplace_back("max_tokens_field", std::string(profile_.max_tokens_field));
  pairs.emplace_back("reasoning_effort", profile_.reasoning_effort.value_or("<none>"));
  if (profile_.request_effort) pairs.emplace_back("request_effort", std::string(kEffortProfile));
  pairs.emplace_back("structured_outputs", profile_.structured_outputs ? "strict-json-schema-v1" : "unsupported");
  return LlmClientIdentity::create(profile_.provider, base_url_, pairs);
}

// Builds the body without touching the network, so an unsupported effort or schema costs no call.
LlmResult<JsonValue> OpenAiCompatibleClient::build_chat_request(const CompletionRequest& r) const {
  sql::JsonObject body;
  body.put("model", json_str(model_));
  sql::JsonArray messages;
  messages.reserve(r.messages.size());
  for (const ChatMessage& m : r.messages) messages.push_back(chat_message(m));
  body.put("messages", JsonValue::array(std::move(messages)));
  if (!r.tools.empty()) {
    sql::JsonArray tools;
    for (const ToolSpec& t : r.tools)
      tools.push_back(json_obj({{"type", json_str("function")},
                           {"function", json_obj({{"name", json_str(t.name)},
                                             {"description", json_str(t.description)},
                                             {"parameters", t.input_schema}})}}));
    body.put("tools", JsonValue::array(std::move(tools)));
    // Sent only along with tools. A kind other than Any or Tool adds no member, which leaves the
    // choice to the endpoint's default.
    if (r.tool_choice.kind == ToolChoice::Kind::Any)
      body.put("tool_choice", json_str("required"));
    else if (r.tool_choice.kind == ToolChoice::Kind::Tool)
      body.put("tool_choice",
               json_obj({{"type", json_str("function")},
                         {"function", json_obj({{"name", json_str(r.tool_choice.name)}})}}));
  }
  // Unset options are left out of the body and not sent as null. The key differs by endpoint:
  // "max_completion_tokens" for OpenAI, "max_tokens" for the other two.
  if (r.max_tokens) body.put(std::string(profile_.max_tokens_field), JsonValue::number(std::to_string(*r.max_tokens)));
  if (r.temperature) body.put("temperature", float32_json(*r.temperature));
  if (r.seed) body.put("seed", JsonValue::number(std::to_string(*r.seed)));
  if (!r.stop.empty()) {
    sql::JsonArray stop;
    for (const std::string& s : r.stop) stop.push_back(json_str(s));
    body.put("stop", JsonValue::array(std::move(stop)));
  }

  // Effort before schema: a request wrong in both ways reports the effort. A
  // fixed effort is named first, since it is why a low, medium or high effort
  // cannot be taken (the only profile with one takes no request efforts).
  if (r.effort) {
    std::string_view name = effort_name(*r.effort);
    // Max slips past this test and is refused by the next one. With a fixed "high", a request for
    // low reports that it cannot override, while Max reports an unsupported effort.
    if (profile_.reasoning_effort && *r.effort != Effort::Max)
      return llm_fail(LlmClientError::unsupported_request(
          fmt::format("{}: request effort cannot override the client's fixed reasoning_effort", profile_.provider)));
    // Max is refused even by a profile that takes request efforts; the message then names that
    // profile instead of "unsupported".
    if (!profile_.request_effort || *r.effort == Effort::Max)
      return llm_fail(LlmClientError::unsupported_request(
          fmt::format("{}: request effort={} is not supported by model {} under profile {}", profile_.provider, name,
                      model_, profile_.request_effort ? kEffortProfile : std::string_view("unsupported"))));
    body.put("reasoning_effort", json_str(name));
  } else if (profile_.reasoning_effort) {
    // Reached only when the request names no effort. The text is sent as configured, without a
    // check against known efforts.
    body.put("reasoning_effort", json_str(*profile_.reasoning_effort));
  }
  if (r.output_schema) {
    if (!profile_.structured_outputs)
      return llm_fail(LlmClientError::unsupported_request(
          fmt::format("{}: strict output_schema is not supported by this client", profile_.provider)));
    body.put("response_format",
             json_obj({{"type", json_str("json_schema")},
                  {"json_schema", json_obj({{"name", json_str("quorvel_structured_output")},
                                       {"strict", JsonValue::boolean(true)},
                                       {"schema", *r.output_schema}})}}));
  }
  return JsonValue::object(std::move(body));
}

LlmResult<CompletionResponse> OpenAiCompatibleClient::complete(const CompletionRequest& request) const {
  auto body = build_chat_request(request);
  if (!body) return llm_fail(std::move(body.error()));
  const HttpHeader headers[] = {{"authorization", "Bearer " + api_key_}, {"content-type", "application/json"}};
  auto answer = post_json(*agent_, endpoint_url(), headers, *body);
  if (!answer) return llm_fail(std::move(answer.error()));

  // An empty object is treated like a non-object, so both end in the missing choices error.
  const sql::JsonObject* top =
      answer->kind() == JsonValue::Object && !answer->as_object().empty() ? &answer->as_object() : nullptr;
  const JsonValue* choices = top != nullptr ? top->find("choices") : nullptr;
  if (choices == nullptr || choices->kind() != JsonValue::Array || choices->as_array().empty())
    return llm_fail(LlmClientError::backend("openai: missing choices"));
  // Further choices are ignored. A non-null message proves that first is an object, which the
  // later read of finish_reason depends on.
  const JsonValue& first = choices->as_array().front();
  const JsonValue* message =
      first.kind() == JsonValue::Object && !first.as_object().empty() ? first.as_object().find("message") : nullptr;
  if (message == nullptr) return llm_fail(LlmClientError::backend("openai: missing message"));

  // A message that is not an object is no error: text and calls stay empty, and finish_reason
  // alone decides the outcome.
  const sql::JsonObject* msg = message->kind() == JsonValue::Object ? &message->as_object() : nullptr;
  CompletionResponse out;
  std::optional<std::string> refusal;
  const JsonValue* tool_calls = nullptr;
  if (msg != nullptr) {
    if (const std::string* c = json_string(msg->find("content"))) out.content = *c;
    if (const std::string* r = json_string(msg->find("refusal")); r != nullptr && !r->empty()) refusal = *r;
    tool_calls = msg->find("tool_calls");
  }
  const std::string* finish_text = json_string(first.as_object().find("finish_reason"));
  std::string_view finish = finish_text != nullptr ? std::string_view(*finish_text) : std::string_view();

  // Order matters: the content filter outranks a refusal, and a refusal outranks tool calls, which
  // are dropped in both cases. Filtered text is kept, with the refusal standing in only when there
  // is none.
  if (finish_text != nullptr && finish == "content_filter") {
    out.finish_reason = FinishReason::ContentFilter;
    if (out.content.empty() && refusal) out.content = *refusal;
  } else if (refusal) {
    out.finish_reason = FinishReason::Refusal;
    out.content = *refusal;
  } else {
    // An empty array counts as no calls, so the text may still be searched for one.
    bool structured =
        tool_calls != nullptr && tool_calls->kind() == JsonValue::Array && !tool_calls->as_array().empty();
    bool recovered = false;
    if (structured) {
      // A non-empty array fixes the finish reason as ToolUse even when its entries are rejected
      // and no call is stored; the text is not searched in that case.
      if (auto calls = parse_tool_calls(tool_calls->as_array())) out.tool_calls = std::move(*calls);
    } else if (request.tool_choice.kind != ToolChoice::Kind::Auto) {
      // Limited to requests that did not leave the choice on Auto, since otherwise JSON in the
      // text may simply be the answer. The text stays in content next to the recovered call.
      if (auto call = extract_text_tool_call(out.content, request.tools)) {
        out.tool_calls.push_back(std::move(*call));
        recovered = true;
      }
    }
    // A call in hand overrides the reported reason, so "stop" with a recovered call becomes
    // ToolUse. A missing or unknown reason ends as Error.
    if (structured || recovered)
      out.finish_reason = FinishReason::ToolUse;
    else if (finish == "stop")
      out.finish_reason = FinishReason::Stop;
    else if (finish == "length")
      out.finish_reason = FinishReason::Length;
    else if (finish == "tool_calls" || finish == "function_call")
      out.finish_reason = FinishReason::ToolUse;
    else
      out.finish_reason = FinishReason::Error;
  }
  // Read for filtered and refused answers too. Malformed usage loses only the usage, not the
  // answer.
  out.usage = read_usage(top->find("usage"), profile_, model_);
  return out;
}

}  // namespace quorvel::llm
