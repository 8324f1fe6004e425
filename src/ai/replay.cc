/*
 * Plays a recorded run back in place of a live model. The factories turn a list of traces into a
 * map from request hash to recorded JSON, and complete hashes the incoming request, looks it up
 * and decodes the entry on each call. Decoding is lenient: missing or mistyped members fall back
 * to defaults instead of failing the replay, whereas a request without a recording is an error and
 * is counted.
 */
#include "ai/replay.h"

#include <cmath>

#include "ai/belief_graph.h"
#include "ai/json_fields.h"
#include "fmt/format.h"
#include "llm/json_read.h"
#include "sql/json/json.h"

namespace quorvel::ai {

namespace {

using sql::JsonValue;

// Rebuilds the client error by its recorded kind. A missing or unknown kind becomes a backend
// error, and a missing message gets a fixed text, so a recorded failure still replays as a
// failure.
llm::LlmClientError recorded_failure(const JsonValue& error) {
  const std::string* message = llm::json_string(json_member(error, "message"));
  std::string text = message != nullptr ? *message : "recorded provider failure";
  const std::string* kind = llm::json_string(json_member(error, "kind"));
  if (kind == nullptr) return llm::LlmClientError::backend(std::move(text));
  if (*kind == "http") {
    std::optional<std::uint64_t> status = json_unsigned(json_member(error, "status"));
    // The status is range-checked before narrowing to 16 bits: 429 stays 429, while 70000 becomes
    // 0 instead of wrapping to 4464.
    return llm::LlmClientError::http(status && *status < 65536 ? static_cast<std::uint16_t>(*status) : 0,
                                     std::move(text), json_unsigned(json_member(error, "retry_after")));
  }
  if (*kind == "transport") return llm::LlmClientError::transport(std::move(text));
  if (*kind == "unsupported_request") return llm::LlmClientError::unsupported_request(std::move(text));
  return llm::LlmClientError::backend(std::move(text));
}

// Exact, capitalised names; anything else replays as Stop.
llm::FinishReason recorded_finish(const JsonValue& recorded) {
  const std::string* s = llm::json_string(json_member(recorded, "finish_reason"));
  if (s == nullptr) return llm::FinishReason::Stop;
  if (*s == "Length") return llm::FinishReason::Length;
  if (*s == "ToolUse") return llm::FinishReason::ToolUse;
  if (*s == "Refusal") return llm::FinishReason::Refusal;
  if (*s == "ContentFilter") return llm::FinishReason::ContentFilter;
  if (*s == "Error") return llm::FinishReason::Error;
  return llm::FinishReason::Stop;
}

// Token counts are all or nothing: if either is missing or unreadable, the response carries no
// usage at all. The cost is optional, and a bad one is dropped without losing the counts.
std::optional<llm::Usage> recorded_usage(const JsonValue& recorded) {
  const JsonValue* u = json_member(recorded, "usage");
  if (u == nullptr || u->kind() != JsonValue::Object) return std::nullopt;
  std::optional<std::uint32_t> in = llm::json_u32(json_member(*u, "input_tokens"));
  std::optional<std::uint32_t> out = llm::json_u32(json_member(*u, "output_tokens"));
  if (!in || !out) return std::nullopt;
  llm::Usage usage{*in, *out, std::nullopt};
  if (const JsonValue* c = json_member(*u, "cost_usd"); c != nullptr && c->kind() == JsonValue::Number) {
    double d = 0;
    // Infinite, NaN and negative costs are left out, so whatever sums the costs is not spoiled by
    // one entry.
    if (sql::json_text_to_double(c->number_text(), d) && std::isfinite(d) && !(d < 0.0)) usage.cost_usd = d;
  }
  return usage;
}

}  // namespace

llm::LlmResult<llm::CompletionResponse> decode_recorded_response(const JsonValue& recorded) {
  llm::CompletionResponse r;
  if (recorded.kind() != JsonValue::Object) return r;
  // Tested before the content, so a record holding both an error and content replays as the
  // failure.
  if (const JsonValue* error = json_member(recorded, "error")) return llm::llm_fail(recorded_failure(*error));
  if (const std::string* content = llm::json_string(json_member(recorded, "content"))) r.content = *content;
  const JsonValue* calls = json_member(recorded, "tool_calls");
  if (calls != nullptr && calls->kind() == JsonValue::Array) {
    for (const JsonValue& c : calls->as_array()) {
      const std::string* id = llm::json_string(json_member(c, "id"));
      const std::string* name = llm::json_string(json_member(c, "name"));
      // A call without a string id or name is skipped by itself; the remaining calls keep their
      // recorded order.
      if (id == nullptr || name == nullptr) continue;
      const JsonValue* args = json_member(c, "arguments");
      r.tool_calls.push_back(llm::ToolCall{*id, *name, args != nullptr ? *args : JsonValue::null()});
    }
  }
  r.finish_reason = recorded_finish(recorded);
  r.usage = recorded_usage(recorded);
  return r;
}

GraphResult<std::shared_ptr<ReplayLlmClient>> ReplayLlmClient::from_recorded(std::optional<std::string> model_id,
                                                                             std::vector<Trace> traces) {
  if (!model_id) return graph_fail(BeliefGraphError::no_traces());
  std::unordered_map<std::string, JsonValue> recorded;
  recorded.reserve(traces.size());
  // Insertion follows the order of the vector, which is what makes the later trace win: hashes A,
  // B, A leave two entries, with A holding the third response. Sorting or reversing the traces
  // first would change the answers.
  for (Trace& t : traces) recorded.insert_or_assign(std::move(t.first), std::move(t.second));
  return std::make_shared<ReplayLlmClient>(std::move(*model_id), std::move(recorded));
}

GraphResult<std::shared_ptr<ReplayLlmClient>> ReplayLlmClient::from_graph(const BeliefGraph& graph) {
  auto model_id = graph.llm_model_id();
  // Two layers are checked here: the outer result is a failed graph read, passed on as it is, and
  // the inner optional is a graph without a model id.
  if (!model_id) return std::unexpected(std::move(model_id).error());
  if (!*model_id) return graph_fail(BeliefGraphError::no_traces());
  auto traces = graph.load_llm_traces();
  if (!traces) return std::unexpected(std::move(traces).error());
  return from_recorded(std::move(*model_id), std::move(*traces));
}

// The model id goes into the hash with the request, so a recording is found only under the id this
// client was built with.
llm::LlmResult<llm::CompletionResponse> ReplayLlmClient::complete(const llm::CompletionRequest& request) const {
  std::string hash = llm::completion_request_hash(model_id_, request);
  auto it = recorded_.find(hash);
  if (it == recorded_.end()) {
    // Relaxed order is enough because the counter guards no other data; the map is only read here.
    misses_.fetch_add(1, std::memory_order_relaxed);
    return llm::llm_fail(llm::LlmClientError::backend(fmt::format("replay: no recorded response for {}", hash)));
  }
  return decode_recorded_response(it->second);
}

}  // namespace quorvel::ai
