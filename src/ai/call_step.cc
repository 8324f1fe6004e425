#include "ai/run_steps.h"
#include "ai/trace.h"

namespace quorvel::ai {

namespace {

std::unexpected<AgentRunError> backend(std::string text) {
  return std::unexpected(AgentRunError(llm::LlmClientError::backend(std::move(text))));
}

// Why a response carries no answer the run can use, if it does not.
std::optional<std::string_view> unusable_answer(const llm::CompletionResponse& response) {
  switch (response.finish_reason) {
    case llm::FinishReason::Stop:
    case llm::FinishReason::Length: return std::nullopt;
    case llm::FinishReason::ToolUse:
      if (!response.tool_calls.empty()) return std::nullopt;
      return "provider reported tool use without a dispatchable tool call";
    case llm::FinishReason::Refusal: return "provider refused the request";
    case llm::FinishReason::ContentFilter: return "provider filtered the response content";
    case llm::FinishReason::Error: break;
  }
  return "provider reported an error disposition";
}

}  // namespace

RunResult<llm::CompletionResponse> call_llm(RunContext& context, llm::CompletionRequest request,
                                            const PromptProvenance& prompt) {
  request.temperature = context.config.temperature;
  request.seed = context.config.seed;

  refresh_wall_secs(context.usage, context.started);
  if (BudgetStatus gate = check_call_budget(context.usage, context.budget); !gate)
    return std::unexpected(AgentRunError(gate.error()));

  LlmCallRecord record;
  {
    llm::LlmClientPtr client = context.llm;
    record.model_id = std::string(client->model_id());
    record.identity = client->identity();
    record.outcome = client->complete(request);
  }
  record.request = std::move(request);
  record.attempt = 1;
  // The outcome goes into the trace; keep what the step returns.
  LlmOutcome outcome = record.outcome;

  RunAccounting accounting{context.usage, context.started, context.graph.trace_writer()};
  std::vector<LlmCallRecord> batch;
  batch.push_back(std::move(record));
  if (RunStatus written = persist_llm_traces(accounting, std::move(batch), prompt); !written)
    return std::unexpected(std::move(written).error());

  // A wrong key, an outage or an answer without a usable reply is the
  // provider's failure; it must not read as a budget outcome through the
  // usage it left unknown.
  if (!outcome) return std::unexpected(AgentRunError(std::move(outcome).error()));
  if (auto unusable = unusable_answer(*outcome)) return backend(std::string(*unusable));

  refresh_wall_secs(context.usage, context.started);
  if (BudgetStatus gate = check_call_budget(context.usage, context.budget); !gate)
    return std::unexpected(AgentRunError(gate.error()));
  return std::move(*outcome);
}

}  // namespace quorvel::ai
