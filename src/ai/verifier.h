#pragma once
// The two seams to outside judgement and outside generation: a `Verifier`
// (a deterministic checker the critics and the discovery loop ask) and a
// `ProposalOperator` (what proposes and repairs candidate artifacts).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ai/completer.h"
#include "ai/graph_records.h"
#include "ai/prompts.h"
#include "llm/client.h"
#include "llm/completion.h"
#include "sql/json/json_value.h"

namespace quorvel::ai {

enum class CheckKind : std::uint8_t { Constraint, Acceptance, Rank };
// "constraint", "acceptance", "rank".
std::string_view check_kind_name(CheckKind k) noexcept;

// What a verifier is asked to judge, borrowed for one call.
struct CheckInput {
  CheckKind kind = CheckKind::Rank;
  Goal goal;
  std::vector<llm::ToolCall> tool_calls;
  // (source, content) pairs; discovery passes one ("candidate", artifact JSON).
  std::vector<std::pair<std::string, std::string>> evidence;
};

struct Verdict {
  bool satisfied = false;
  std::string reason;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

struct CheckScore {
  bool satisfied = false;
  double score = 0.0;
  std::string reason;
  std::string cell;
  bool terminal = false;
  friend bool operator==(const CheckScore&, const CheckScore&) = default;
};

// Identifies a deterministic checker; stamped on every minted artifact.
struct Attestation {
  std::string checker_id;
  std::string checker_version;
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

struct VerifierError {
  std::string message;
  // "verifier failed: {}".
  std::string text() const;
  friend bool operator==(const VerifierError&, const VerifierError&) = default;
};

template <class T>
using VerifierResult = std::expected<T, VerifierError>;

class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual VerifierResult<Verdict> verify(const CheckInput& input) = 0;
  virtual VerifierResult<CheckScore> score(const CheckInput& input) = 0;
  // None: not a deterministic checker (discovery refuses to run with it).
  virtual std::optional<Attestation> attestation() = 0;
  virtual VerifierResult<bool> cross_check(const CheckInput& input) = 0;
  // One answer per input, in order; the first error stops and is the answer.
  virtual VerifierResult<std::vector<bool>> cross_check_all(const std::vector<CheckInput>& inputs);
};

using VerifierPtr = std::shared_ptr<Verifier>;

struct Elite {
  sql::JsonValue artifact;
  std::uint64_t atom = 0;
  double score = 0.0;
};

// What an operator sees, borrowed for one call.
struct ProposalContext {
  const Goal& goal;
  const std::vector<Elite>& elites;
  // The resolved "proposer" prompt; its text is the system message of an
  // operator that prompts a model.
  const PromptProvenance& system;
};

struct Candidate {
  std::string source;  // "proposed", "python-proposed", ...; carried, not read
  sql::JsonValue artifact;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct RejectedCandidate {
  std::string reason;
  sql::JsonValue artifact;
};

class ProposeError {
 public:
  enum class Kind : std::uint8_t { Llm, Failed };
  ProposeError(llm::LlmClientError e) : v_(std::in_place_index<0>, std::move(e)) {}  // NOLINT: implicit by design
  static ProposeError failed(std::string text) { return ProposeError(Payload(std::in_place_index<1>, std::move(text))); }
  // A failed Completer call: the client's error as Llm, a refusal as Failed.
  static ProposeError from_completer(CompleterError e);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const llm::LlmClientError* llm() const noexcept { return std::get_if<0>(&v_); }
  const std::string* failure() const noexcept { return std::get_if<1>(&v_); }
  // The client error's own text, or "proposal operator failed: {}".
  std::string text() const;

 private:
  using Payload = std::variant<llm::LlmClientError, std::string>;
  explicit ProposeError(Payload p) : v_(std::move(p)) {}
  Payload v_;
};

template <class T>
using ProposeResult = std::expected<T, ProposeError>;

class ProposalOperator {
 public:
  virtual ~ProposalOperator() = default;
  // `llm` may be used only during the call.
  virtual ProposeResult<std::vector<Candidate>> propose(const ProposalContext& context, Completer& llm) = 0;
  // Replacement candidates, possibly none (an operator that cannot repair).
  virtual ProposeResult<std::vector<Candidate>> repair(const ProposalContext& context,
                                                       const RejectedCandidate& rejected, Completer& llm) = 0;
};

using ProposalOperatorPtr = std::shared_ptr<ProposalOperator>;

}  // namespace quorvel::ai
