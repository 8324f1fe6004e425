/*
 * Turns model calls into the JSON stored in traces and writes a batch of them through the run's
 * writer. The batch writer adds all calls to the run's usage, then for each call derives a request
 * hash, a response object and a cost, and passes them on with a shared prompt object. An
 * unsupported request is treated throughout as never sent, which sets its cost and its
 * pre_dispatch flag. The payload builder and the two payload readers rely on the same member
 * names, so these must change together.
 */
#include "ai/trace.h"

#include <cmath>

#include "ai/json_fields.h"
#include "llm/json_read.h"

namespace quorvel::ai {

namespace {

// Indexed by the numeric value of llm::FinishReason, so the order must match that enum, and a new
// reason needs its entry here before finish_reason_trace_name sees it.
constexpr std::string_view kFinishTraceNames[] = {"Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error"};

// NaN, infinities and negative amounts count as no cost; zero is usable.
bool usable_cost(const std::optional<double>& c) { return c && std::isfinite(*c) && !(*c < 0.0); }

std::string_view error_kind_name(llm::LlmClientError::Kind k) {
  switch (k) {
    case llm::LlmClientError::Kind::UnsupportedRequest: return "unsupported_request";
    case llm::LlmClientError::Kind::Backend: return "backend";
    case llm::LlmClientError::Kind::Http: return "http";
    case llm::LlmClientError::Kind::Transport: return "transport";
  }
  return "backend";
}

sql::JsonValue error_object(const llm::LlmClientError& e) {
  sql::JsonObject o;
  o.put("kind", llm::json_str(error_kind_name(e.kind())));
  o.put("message", llm::json_str(e.message()));
  // Only HTTP failures carry these two members. A null retry_after means none was given, which
  // differs from 0.
  if (e.kind() == llm::LlmClientError::Kind::Http) {
    o.put("status", json_u64(e.status()));
    o.put("retry_after", e.retry_after() ? json_u64(*e.retry_after()) : sql::JsonValue::null());
  }
  return sql::JsonValue::object(std::move(o));
}

}  // namespace

std::string_view finish_reason_trace_name(llm::FinishReason r) noexcept {
  return kFinishTraceNames[static_cast<std::size_t>(r)];
}

sql::JsonValue trace_prompt_object(const PromptProvenance& p) {
  return llm::json_obj({{"node", llm::json_str(prompt_id_name(p.node))},
                        {"version", json_u64(p.version)},
                        {"hash", llm::json_str(p.hash)},
                        {"source", llm::json_str(p.is_override ? "override" : "shipped_default")}});
}

sql::JsonValue trace_response_object(const LlmOutcome& outcome, std::uint32_t attempt) {
  sql::JsonObject o;
  o.put("attempt", json_u64(attempt));
  // Put before the branches so that a failure and a response without usage both carry the key;
  // real figures are put under the same key further down.
  o.put("usage", sql::JsonValue::null());
  if (!outcome) {
    o.put("error", error_object(outcome.error()));
    // Uses the same test as the zero cost in trace_cost; the two must stay in step.
    o.put("pre_dispatch",
          sql::JsonValue::boolean(outcome.error().kind() == llm::LlmClientError::Kind::UnsupportedRequest));
    return sql::JsonValue::object(std::move(o));
  }
  const llm::CompletionResponse& r = *outcome;
  o.put("content", llm::json_str(r.content));
  sql::JsonArray calls;
  calls.reserve(r.tool_calls.size());
  for (const llm::ToolCall& c : r.tool_calls)
    calls.push_back(
        llm::json_obj({{"id", llm::json_str(c.id)}, {"name", llm::json_str(c.name)}, {"arguments", c.arguments}}));
  o.put("tool_calls", sql::JsonValue::array(std::move(calls)));
  o.put("finish_reason", llm::json_str(finish_reason_trace_name(r.finish_reason)));
  if (r.usage) {
    const llm::Usage& u = *r.usage;
    // An unusable cost becomes null on its own, and the token counts beside it are still stored.
    sql::JsonValue cost = usable_cost(u.cost_usd) ? json_f64(*u.cost_usd) : sql::JsonValue::null();
    o.put("usage", llm::json_obj({{"input_tokens", json_u64(u.input_tokens)},
                                  {"output_tokens", json_u64(u.output_tokens)},
                                  {"cost_usd", std::move(cost)}}));
  }
  return sql::JsonValue::object(std::move(o));
}

// Zero states that nothing was spent, none that the cost is unknown. A transport failure gives
// none, as does a response with a cost of -1, while a reported 0.02 is passed through.
std::optional<double> trace_cost(const LlmOutcome& outcome) {
  if (!outcome) {
    if (outcome.error().kind() == llm::LlmClientError::Kind::UnsupportedRequest) return 0.0;
    return std::nullopt;
  }
  if (outcome->usage && usable_cost(outcome->usage->cost_usd)) return outcome->usage->cost_usd;
  return std::nullopt;
}

sql::JsonValue llm_trace_payload(std::string_view model_id, sql::JsonValue response,
                                 std::uint64_t recorded_at_micros, std::optional<double> cost,
                                 std::optional<sql::JsonValue> prompt) {
  sql::JsonObject o;
  o.put("model_id", llm::json_str(model_id));
  o.put("response", std::move(response));
  o.put("recorded_at_micros", json_u64(recorded_at_micros));
  // A negative cost given here is kept as it is; only a non-finite one is lost.
  o.put("cost_usd", cost ? json_f64(*cost) : sql::JsonValue::null());
  if (prompt) o.put("prompt", std::move(*prompt));
  return sql::JsonValue::object(std::move(o));
}

std::optional<std::string> llm_trace_model_id(const sql::JsonValue& payload) {
  const std::string* s = llm::json_string(json_member(payload, "model_id"));
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

// The result points into `payload`, so it must not outlive it; llm_trace_model_id returns a copy
// instead.
const sql::JsonValue* llm_trace_response(const sql::JsonValue& payload) noexcept {
  return json_member(payload, "response");
}

RunStatus persist_llm_traces(RunAccounting& run, std::vector<LlmCallRecord> batch, const PromptProvenance& prompt) {
  // A separate pass ahead of the writes, so the usage reported with a failed write also covers the
  // calls whose traces were not written.
  for (const LlmCallRecord& call : batch) account_llm_call(run.usage, call.outcome);
  sql::JsonValue prompt_object = trace_prompt_object(prompt);
  std::vector<std::string> hashes;
  hashes.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const LlmCallRecord& call = batch[i];
    hashes.push_back(llm::completion_request_hash(call.model_id, call.request));
    // The writer takes its strings by value, so the hash is copied and `hashes` keeps its own for
    // the failure path.
    GraphResult<std::uint64_t> written =
        run.write(hashes.back(), call.model_id, trace_response_object(call.outcome, call.attempt),
                  trace_cost(call.outcome), prompt_object);
    if (written) continue;

    // Must precede the next line, which copies the usage into the failure. The `i` stored there is
    // the index of the failed call and so also the number of traces written before it.
    refresh_wall_secs(run.usage, run.start);
    TracePersistFailure f{std::move(written).error(), run.usage, i, {}};
    f.retained.reserve(batch.size());
    for (std::size_t j = 0; j < batch.size(); ++j) {
      // Hashes exist up to and including the failed call. With three calls and a failure at index
      // 1, entries 0 and 1 are reused and entry 2 is computed now. This has to happen before
      // batch[j] is moved from below.
      std::string hash = j < hashes.size() ? std::move(hashes[j])
                                           : llm::completion_request_hash(batch[j].model_id, batch[j].request);
      f.retained.push_back(RetainedLlmCall{std::move(batch[j]), std::move(hash), prompt});
    }
    return std::unexpected(AgentRunError::trace_persist_failed(std::move(f)));
  }
  return {};
}

}  // namespace quorvel::ai
