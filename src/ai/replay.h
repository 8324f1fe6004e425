#pragma once
// A client that answers from a recorded run: each request by its request
// hash from the run's traces, without any provider call.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ai/errors.h"
#include "llm/client.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

class BeliefGraph;

// A recorded "response" value back as the outcome it records: the failure
// form when it is an object with "error", else the response form (a value
// that is not an object is an empty response).
llm::LlmResult<llm::CompletionResponse> decode_recorded_response(const sql::JsonValue& recorded);

class ReplayLlmClient final : public llm::LlmClient {
 public:
  using Trace = std::pair<std::string, sql::JsonValue>;  // request hash, recorded response

  // From the newest trace's model id and the traces in ascending atom-id
  // order; a later trace of the same hash wins. No model id: NoTraces.
  static GraphResult<std::shared_ptr<ReplayLlmClient>> from_recorded(std::optional<std::string> model_id,
                                                                      std::vector<Trace> traces);

  // The newest trace's model id (none: NoTraces), then every trace of the graph.
  static GraphResult<std::shared_ptr<ReplayLlmClient>> from_graph(const BeliefGraph& graph);

  ReplayLlmClient(std::string model_id, std::unordered_map<std::string, sql::JsonValue> recorded)
      : model_id_(std::move(model_id)), recorded_(std::move(recorded)) {}

  // The recorded answer, or Backend "replay: no recorded response for {hash}"
  // after counting a miss.
  llm::LlmResult<llm::CompletionResponse> complete(const llm::CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_id_; }
  llm::LlmClientIdentity identity() const override { return llm::in_process_identity(); }
  bool capability_flag() const noexcept override { return false; }
  std::uint64_t count_tokens(std::span<const llm::ChatMessage>) const override { return 0; }

  // Requests answered with a miss since construction.
  std::uint32_t misses() const noexcept { return misses_.load(std::memory_order_relaxed); }

 private:
  std::string model_id_;
  std::unordered_map<std::string, sql::JsonValue> recorded_;  // read-only after construction
  mutable std::atomic<std::uint32_t> misses_{0};
};

}  // namespace quorvel::ai
