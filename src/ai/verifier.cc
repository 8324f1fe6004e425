/*
 * Supplies the text forms of check kinds and errors, the default batch form of cross_check, and
 * the conversion from a completer's error to a ProposeError.
 */
#include "ai/verifier.h"

#include <fmt/format.h>

namespace quorvel::ai {

std::string_view check_kind_name(CheckKind k) noexcept {
  switch (k) {
    case CheckKind::Constraint: return "constraint";
    case CheckKind::Acceptance: return "acceptance";
    case CheckKind::Rank: break;
  }
  return "rank";
}

std::string VerifierError::text() const { return fmt::format("verifier failed: {}", message); }

VerifierResult<std::vector<bool>> Verifier::cross_check_all(const std::vector<CheckInput>& inputs) {
  std::vector<bool> out;
  out.reserve(inputs.size());
  for (const CheckInput& input : inputs) {
    auto r = cross_check(input);
    // Answers gathered so far are dropped: a caller gets a full list or an error.
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(*r);
  }
  return out;
}

ProposeError ProposeError::from_completer(CompleterError e) {
  if (auto* client = std::get_if<llm::LlmClientError>(&e)) return ProposeError(std::move(*client));
  return failed(std::move(std::get<CompleterRefusal>(e).text));
}

std::string ProposeError::text() const {
  // The payload holds one of two alternatives, so a null llm() means failure() is non-null and can
  // be dereferenced below.
  if (const auto* e = llm()) return e->text();
  return fmt::format("proposal operator failed: {}", *failure());
}

}  // namespace quorvel::ai
