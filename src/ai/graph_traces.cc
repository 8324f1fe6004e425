// Model call traces as immutable "llm_trace" atoms of the graph's region.
#include <utility>

#include "ai/belief_graph.h"
#include "ai/graph_state.h"
#include "mem/core/decode.h"
#include "mem/core/engine.h"
#include "mem/recall/fetch.h"

namespace quorvel::ai {

// Stores the request hash as the atom's text, which is where load_llm_traces finds it again. Atom
// ids are positive, so the cast to unsigned keeps the value.
GraphResult<std::uint64_t> BeliefGraph::record_llm_call(std::string request_hash, std::string model_id,
                                                        sql::JsonValue response, std::optional<double> cost,
                                                        std::optional<sql::JsonValue> prompt) const {
  RecordAtom record{std::string(kLlmTraceKind), std::move(request_hash),
                    llm_trace_payload(model_id, std::move(response), static_cast<std::uint64_t>(mem::now_micros()),
                                      cost, std::move(prompt)),
                    0.0f, 1.0f, true};
  auto id = write_record(record, {});
  if (!id) return std::unexpected(std::move(id).error());
  return static_cast<std::uint64_t>(*id);
}

GraphResult<std::vector<std::pair<std::string, sql::JsonValue>>> BeliefGraph::load_llm_traces() const {
  auto hits = read_kind(kLlmTraceKind, kTraceReadLimit + 1);
  if (!hits) return std::unexpected(std::move(hits).error());
  // Exactly 1,000,000 traces still load; one more fails the whole call, so a caller never replays
  // from a silently shortened list.
  if (hits->size() > kTraceReadLimit)
    return graph_fail(BeliefGraphError::graph_too_large(std::string(kLlmTraceKind), kTraceReadLimit));
  std::vector<std::pair<std::string, sql::JsonValue>> out;
  out.reserve(hits->size());
  // The text is moved out of the hit, while the response is copied through a const pointer. Traces
  // with the same request hash each keep their own entry, in the order read.
  for (mem::AtomHit& h : *hits) {
    // A trace without a response is not an error: there is nothing to replay.
    if (const sql::JsonValue* response = llm_trace_response(h.payload))
      out.emplace_back(std::move(h.text), *response);
  }
  return out;
}

GraphResult<std::optional<std::string>> BeliefGraph::llm_model_id() const {
  auto last = mem::fetch_last(*engine_, region_, kLlmTraceKind);
  if (!last) return mem_failure(std::move(last.error()));
  // The outer result reports a failed read; an empty inner one means the region has no trace yet,
  // which is not an error.
  if (!*last) return std::nullopt;
  return llm_trace_model_id((*last)->payload);
}

TraceWriter BeliefGraph::trace_writer() const {
  // Captures a copy of the graph, so the writer does not depend on the lifetime of the object that
  // made it.
  return [graph = *this](std::string request_hash, std::string model_id, sql::JsonValue response,
                         std::optional<double> cost, std::optional<sql::JsonValue> prompt) {
    return graph.record_llm_call(std::move(request_hash), std::move(model_id), std::move(response), cost,
                                 std::move(prompt));
  };
}

}  // namespace quorvel::ai
