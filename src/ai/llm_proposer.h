#pragma once
// The built-in proposal operator: asks the agent's model for candidate
// artifacts through the metered channel, as calls of a "propose" tool or, in
// JSON-only mode, as one object holding a "candidates" array.
#include <cstdint>
#include <optional>
#include <vector>

#include "ai/verifier.h"
#include "llm/completion.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

class LlmProposer final : public ProposalOperator {
 public:
  LlmProposer() = default;
  LlmProposer(float temperature, std::optional<std::uint32_t> max_tokens, sql::JsonValue artifact_schema,
              bool plain_json)
      : max_tokens(max_tokens),
        artifact_schema(std::move(artifact_schema)),
        temperature(temperature),
        plain_json(plain_json) {}

  // One request each.
  ProposeResult<std::vector<Candidate>> propose(const ProposalContext& context, Completer& llm) override;
  ProposeResult<std::vector<Candidate>> repair(const ProposalContext& context, const RejectedCandidate& rejected,
                                               Completer& llm) override;

  // The "propose" tool over the artifact schema.
  llm::ToolSpec propose_tool_spec() const;
  // The JSON-only answer's schema: an object with a "candidates" array.
  sql::JsonValue output_schema() const;

  std::optional<std::uint32_t> max_tokens;
  sql::JsonValue artifact_schema = default_artifact_schema();
  float temperature = 0.9f;
  bool plain_json = false;

  // {"type": "object"}
  static sql::JsonValue default_artifact_schema();

 private:
  ProposeResult<std::vector<Candidate>> ask(const ProposalContext& context, std::string user_text,
                                            Completer& llm) const;
};

// The artifacts of an answer: the arguments of every tool call when there
// are any, else the first balanced JSON array or object of its text.
std::vector<sql::JsonValue> parse_candidates(const llm::CompletionResponse& response);

}  // namespace quorvel::ai
