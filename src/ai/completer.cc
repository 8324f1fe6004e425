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

  // A failed call leaves the token total unknown, so this gate turns every
  // provider failure but a refused request into the usage refusal.
  refresh_wall_secs(usage_, start_);
  if (BudgetStatus gate = check_call_budget(usage_, budget_); !gate) return refuse(gate.error());
  if (!outcome) return std::unexpected(CompleterError(std::move(outcome).error()));
  return std::move(*outcome);
}

}  // namespace quorvel::ai
