/*
 * Picks the system prompt text for a prompt id and describes the choice so that a trace can record
 * it. A library override wins over the compiled-in text, and resolve copies the winner into a
 * record of its own together with its hash, so a later set_override leaves records already handed
 * out unchanged. Names and ids convert both ways through one table.
 */
#include "ai/prompts.h"

#include "crypto/blake3.h"
#include "llm/completion.h"

namespace quorvel::ai {

namespace {

// Indexed by the numeric value of PromptId, as kShipped is, so both arrays must keep the enum's
// order. Swapping two entries in one of them would still compile but pair an id with another
// prompt's name or text.
constexpr std::string_view kNames[] = {"planner",           "execute",           "reflect",
                                       "constraint_critic", "acceptance_critic", "proposer"};

// These texts are part of every request the agent sends, and their hashes are
// recorded in traces: changing a word changes the recorded provenance.
constexpr std::string_view kShipped[] = {
    "You are a planner. Call submit_plan with the goal (prompt, acceptance criteria, constraints) and the FEWEST "
    "subtasks that, once done, satisfy the acceptance criteria. Decompose backward from the desired end state: a "
    "single well-scoped change is one subtask, and you add another only when it changes the end state or a later "
    "subtask depends on it. Give each subtask its dependency indices. Do not add bookkeeping subtasks "
    "(documentation, cleanup, or re-verification) that do not change the outcome - acceptance is verified "
    "separately.",
    "You are executing one subtask. Call tools as needed, or reply with the final result text.",
    "You are a critic. Reflect briefly on what is blocking progress and how the plan should adapt.",
    "Judge whether the dispatched tools comply with the goal's constraints. Call verdict.",
    "You are a strict acceptance critic. Decide whether the gathered evidence shows the goal's acceptance criteria "
    "are met, then call verdict with satisfied set accordingly. When the goal is verified by running tests, treat "
    "the criteria as met only if the agent's most recent test run reports success (for example, cargo test "
    "exits with code 0 and its summary line reads \"test result: ok. 12 passed; 0 failed\"). If the "
    "evidence is missing, stale, or shows any failure, set satisfied false.",
    "You are a discovery proposal operator. Given a goal and the best-known artifacts, propose new candidate "
    "artifacts that may score higher. Call the propose tool once per candidate. If you cannot call a tool, reply "
    "with ONLY a JSON array of artifacts and no prose or code fences; each artifact is a complete solution object "
    "an external checker can validate.",
};

}  // namespace

std::string_view prompt_id_name(PromptId id) noexcept { return kNames[static_cast<std::size_t>(id)]; }

// Compares against each id's name in turn; the match is exact and case-sensitive, so "Planner"
// gives none while "planner" gives PromptId::Planner.
std::optional<PromptId> prompt_id_from_name(std::string_view name) noexcept {
  for (PromptId id : kAllPromptIds)
    if (prompt_id_name(id) == name) return id;
  return std::nullopt;
}

std::string_view shipped_prompt_text(PromptId id) noexcept { return kShipped[static_cast<std::size_t>(id)]; }

std::string prompt_text_hash(std::string_view text) {
  crypto::Blake3Digest d = crypto::blake3_hash(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return llm::lower_hex(d.data(), d.size());
}

void PromptLibrary::set_override(PromptId id, std::uint32_t version, std::string text) {
  overrides_[id] = PromptOverride{version, std::move(text)};
}

// An override may itself carry version 1, so the version alone does not tell it from the shipped
// text; is_override does.
PromptProvenance PromptLibrary::resolve(PromptId id) const {
  PromptProvenance p;
  p.node = id;
  if (auto it = overrides_.find(id); it != overrides_.end()) {
    p.text = it->second.text;
    p.version = it->second.version;
    p.is_override = true;
  } else {
    p.text = std::string(shipped_prompt_text(id));
    p.version = 1;
    p.is_override = false;
  }
  // Hashed after the branch, over the text actually chosen. An override with the same bytes as the
  // shipped text therefore gets the same hash and differs only in is_override and perhaps version.
  p.hash = prompt_text_hash(p.text);
  return p;
}

}  // namespace quorvel::ai
