#include "ai/run_steps.h"
#include "ai/trace.h"

namespace quorvel::ai {

namespace {

std::unexpected<AgentRunError> backend(std::string text) {
  return std::unexpected(AgentRunError(llm::LlmClientError::backend(std::move(text))));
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

  // A wrong key or an outage leaves the token total unknown; it must read as
  // the provider's failure, not as a budget outcome.
  if (!outcome) return std::unexpected(AgentRunError(std::move(outcome).error()));

  refresh_wall_secs(context.usage, context.started);
  if (BudgetStatus gate = check_call_budget(context.usage, context.budget); !gate)
    return std::unexpected(AgentRunError(gate.error()));

  llm::CompletionResponse& response = *outcome;
  switch (response.finish_reason) {
    case llm::FinishReason::Stop:
    case llm::FinishReason::Length: return std::move(response);
    case llm::FinishReason::ToolUse:
      if (!response.tool_calls.empty()) return std::move(response);
      return backend("provider reported tool use without a dispatchable tool call");
    case llm::FinishReason::Refusal: return backend("provider refused the request");
    case llm::FinishReason::ContentFilter: return backend("provider filtered the response content");
    case llm::FinishReason::Error: break;
  }
  return backend("provider reported an error disposition");
}

}  // namespace quorvel::ai
