#pragma once
// Model calls as "llm_trace" records: the response and prompt objects a trace
// stores, the trace payload, and the batch writer that accounts a batch's
// usage and writes one trace per call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/budget.h"
#include "ai/errors.h"
#include "ai/prompts.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

inline constexpr std::string_view kLlmTraceKind = "llm_trace";

// "node", "version", "hash" and "source" ("override" or "shipped_default");
// the prompt text is not stored.
sql::JsonValue trace_prompt_object(const PromptProvenance& prompt);

// A response: "content", "tool_calls", "finish_reason" (the capitalised
// variant name), "usage" (null without usage), "attempt". A failure: "error",
// "pre_dispatch", "usage" (null), "attempt".
sql::JsonValue trace_response_object(const LlmOutcome& outcome, std::uint32_t attempt);

// The capitalised variant name stored in traces: "Stop", "Length", "ToolUse",
// "Refusal", "ContentFilter", "Error".
std::string_view finish_reason_trace_name(llm::FinishReason r) noexcept;

// The trace's top-level cost: a usable usage cost, 0 for a refused request
// (nothing was sent), else none.
std::optional<double> trace_cost(const LlmOutcome& outcome);

// "model_id", "response", "recorded_at_micros", "cost_usd" (null when absent
// or not finite) and, when given, "prompt".
sql::JsonValue llm_trace_payload(std::string_view model_id, sql::JsonValue response,
                                 std::uint64_t recorded_at_micros, std::optional<double> cost,
                                 std::optional<sql::JsonValue> prompt);

// Readers of a stored trace payload: its "model_id" when that is a string,
// and its "response" member; a malformed trace gives none, not an error.
std::optional<std::string> llm_trace_model_id(const sql::JsonValue& payload);
const sql::JsonValue* llm_trace_response(const sql::JsonValue& payload) noexcept;

// Writes one trace; the belief graph's record_llm_call.
using TraceWriter = std::function<GraphResult<std::uint64_t>(
    std::string request_hash, std::string model_id, sql::JsonValue response, std::optional<double> cost,
    std::optional<sql::JsonValue> prompt)>;

// What the batch writer changes and writes through: the run's usage record,
// the run's start instant and the trace writer of the run's graph.
struct RunAccounting {
  UsageRecord& usage;
  RunInstant start;
  TraceWriter write;
};

// Accounts every call of the batch first, then writes the traces in order.
// The first failed write stops it with TracePersistFailed: the traces before
// it stay written and every call of the batch is handed back for recovery.
RunStatus persist_llm_traces(RunAccounting& run, std::vector<LlmCallRecord> batch, const PromptProvenance& prompt);

}  // namespace quorvel::ai
