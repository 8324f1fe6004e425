#include "ai/completer.h"

namespace quorvel::ai {

namespace {

std::unexpected<CompleterError> refuse(const BudgetBreach& b) {
  return std::unexpected(CompleterError(CompleterRefusal{b.text()}));
}

}  // namespace

CompleterResult Completer::complete(const llm::CompletionRequest& request) {
  refresh_wall_secs(usage_, start_);
  if (BudgetStatus gate = check_call_budget(usage_, budget_); !gate) return refuse(gate.error());

  std::string model_id(client_->model_id());
  llm::LlmClientIdentity identity = client_->identity();
  LlmOutcome outcome = client_->complete(request);
  calls_->push_back(LlmCallRecord{request, outcome, std::move(model_id), std::move(identity), 1});
  account_llm_call(usage_, outcome);

  // A failed call is reported as itself once it is recorded and counted: its
  // unknown usage would otherwise read as a budget refusal, hiding a wrong key
  // or an outage, as the run loop's own model calls do.
  if (!outcome) return std::unexpected(CompleterError(std::move(outcome).error()));
  refresh_wall_secs(usage_, start_);
  if (BudgetStatus gate = check_call_budget(usage_, budget_); !gate) return refuse(gate.error());
  return std::move(*outcome);
}

}  // namespace quorvel::ai
