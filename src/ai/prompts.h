#pragma once
// The system prompts the agent starts its model requests with: six shipped
// defaults, per-library overrides, and the provenance every trace records.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ai {

// Numbered 0 to 5 in this order; the number is stored in traces as the name.
enum class PromptId : std::uint8_t { Planner, Execute, Reflect, ConstraintCritic, AcceptanceCritic, Proposer };
inline constexpr std::array<PromptId, 6> kAllPromptIds = {PromptId::Planner,          PromptId::Execute,
                                                         PromptId::Reflect,          PromptId::ConstraintCritic,
                                                         PromptId::AcceptanceCritic, PromptId::Proposer};

// "planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer".
std::string_view prompt_id_name(PromptId id) noexcept;
std::optional<PromptId> prompt_id_from_name(std::string_view name) noexcept;

// The shipped text of a prompt (all of version 1).
std::string_view shipped_prompt_text(PromptId id) noexcept;

// A resolved prompt: its text and how it came to be used.
struct PromptProvenance {
  std::string text;
  std::string hash;  // BLAKE3 of the text, 64 lowercase hex characters
  std::uint32_t version = 1;
  bool is_override = false;
  PromptId node = PromptId::Planner;
  friend bool operator==(const PromptProvenance&, const PromptProvenance&) = default;
};

struct PromptOverride {
  std::uint32_t version = 1;
  std::string text;
};

// Overrides by prompt id. Shared read-only while a run uses it.
class PromptLibrary {
 public:
  PromptLibrary() = default;

  // Replaces any earlier override of the id.
  void set_override(PromptId id, std::uint32_t version, std::string text);
  const std::map<PromptId, PromptOverride>& overrides() const noexcept { return overrides_; }

  // The override when there is one, else the shipped default at version 1.
  PromptProvenance resolve(PromptId id) const;

 private:
  std::map<PromptId, PromptOverride> overrides_;
};

// BLAKE3 (plain mode) of the text's bytes as 64 lowercase hex characters.
std::string prompt_text_hash(std::string_view text);

}  // namespace quorvel::ai
