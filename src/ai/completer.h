#pragma once
// The metered model channel a discovery run hands to one call of a proposal
// operator: every call passes the call gate before and after, and is listed
// for the loop to write as a trace.
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ai/budget.h"
#include "llm/client.h"

namespace quorvel::ai {

using LlmCallList = std::vector<LlmCallRecord>;

// Why a Completer call gave no response: the client's own error, or a
// refusal by the call gate carrying the breach's text.
struct CompleterRefusal {
  std::string text;
  friend bool operator==(const CompleterRefusal&, const CompleterRefusal&) = default;
};
using CompleterError = std::variant<llm::LlmClientError, CompleterRefusal>;
using CompleterResult = std::expected<llm::CompletionResponse, CompleterError>;

class Completer {
 public:
  // `usage` is a copy of the run's record taken now; `calls` is shared with
  // the loop, which takes it only after the operator call has returned.
  Completer(AgentBudget budget, UsageRecord usage, RunInstant start, llm::LlmClientPtr client,
            std::shared_ptr<LlmCallList> calls)
      : budget_(budget), usage_(usage), start_(start), client_(std::move(client)), calls_(std::move(calls)) {}

  CompleterResult complete(const llm::CompletionRequest& request);

  // The channel's own copy of the usage, as its calls have changed it.
  const UsageRecord& usage() const noexcept { return usage_; }

 private:
  AgentBudget budget_;
  UsageRecord usage_;
  RunInstant start_;
  llm::LlmClientPtr client_;
  std::shared_ptr<LlmCallList> calls_;
};

}  // namespace quorvel::ai
