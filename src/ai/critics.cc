/*
 * Decides whether an agent's tool calls keep a goal's constraints and whether its evidence meets
 * the acceptance criteria. Constraints first meet fixed phrase and permission rules, which cost no
 * model call; what those leave open goes to the configured verifier, or to a critic model when
 * there is none. Acceptance makes the same choice between verifier and model. The model is made to
 * answer through one forced tool call, whose spec and parser both live here. A judge that gives no
 * usable verdict counts as a no, while a failed model call comes back as a run error.
 */
#include <fmt/format.h>

#include "ai/json_fields.h"
#include "ai/run_steps.h"
#include "llm/json_read.h"

namespace quorvel::ai {

namespace {

using sql::JsonValue;

// Folds only A to Z, so the bytes of multi-byte UTF-8 characters pass through unchanged and the
// result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (std::string_view p : phrases)
    if (text.find(p) != std::string_view::npos) return true;
  return false;
}

// A tool that declares write roots or may run programs can change things.
bool may_write(const ToolPermissions& p) {
  // A filesystem section with an empty write list still counts as read-only; an exec section
  // counts as writing whatever it holds.
  return (p.filesystem && !p.filesystem->write.empty()) || p.exec.has_value();
}

// The forced tool name must equal both the name in verdict_tool_spec and the one parse_verdict
// looks for, so change all three together.
llm::CompletionRequest critic_request(const PromptProvenance& prompt, std::string user_text) {
  llm::CompletionRequest request;
  request.messages = {llm::ChatMessage::system(prompt.text), llm::ChatMessage::user(std::move(user_text))};
  request.tools = {verdict_tool_spec()};
  request.tool_choice = llm::ToolChoice::tool("verdict");
  return request;
}

// The critic model's verdict; none when it gave no usable verdict call.
RunResult<std::optional<ParsedVerdict>> ask_model_critic(RunContext& context, PromptId id, std::string user_text) {
  PromptProvenance prompt = context.config.prompt_library->resolve(id);
  auto response = call_llm(context, critic_request(prompt, std::move(user_text)), prompt);
  if (!response) return std::unexpected(std::move(response).error());
  return parse_verdict(response->tool_calls);
}

CheckInput acceptance_input(const Goal& goal, std::vector<std::pair<std::string, std::string>> evidence) {
  return CheckInput{CheckKind::Acceptance, goal, {}, std::move(evidence)};
}

}  // namespace

llm::ToolSpec verdict_tool_spec() {
  JsonValue schema = llm::json_obj(
      {{"type", llm::json_str("object")},
       {"properties", llm::json_obj({{"satisfied", llm::json_obj({{"type", llm::json_str("boolean")}})},
                                     {"reason", llm::json_obj({{"type", llm::json_str("string")}})}})},
       {"required", JsonValue::array({llm::json_str("satisfied")})}});
  return llm::ToolSpec{"verdict", "Return a structured verdict.", std::move(schema)};
}

// The first call named verdict settles the result, even a malformed one: a verdict whose satisfied
// is the string "yes", followed by one with true, gives none. A missing or non-string reason
// becomes an empty string, in line with the schema, which requires only satisfied.
std::optional<ParsedVerdict> parse_verdict(const std::vector<llm::ToolCall>& calls) {
  for (const llm::ToolCall& call : calls) {
    if (call.name != "verdict") continue;
    const JsonValue* satisfied = json_member(call.arguments, "satisfied");
    if (satisfied == nullptr || satisfied->kind() != JsonValue::Bool) return std::nullopt;
    const std::string* reason = llm::json_string(json_member(call.arguments, "reason"));
    return ParsedVerdict{satisfied->as_bool(), reason != nullptr ? *reason : std::string()};
  }
  return std::nullopt;
}

// False means a rule is broken, true that there were no constraints to judge, and none that
// nothing is broken by these rules but the constraint text still needs a judge. Even a recognised
// constraint that holds ends in none.
std::optional<bool> constraints_without_critic(const RunContext& context, const Goal& goal,
                                               const std::vector<llm::ToolCall>& calls) {
  bool read_only = false;
  std::optional<std::vector<std::string>> allowlist;
  const std::vector<std::string> registered = context.tools.names();
  for (const std::string& constraint : goal.constraints) {
    std::string folded = ascii_lower(constraint);
    if (contains_any(folded, {"read-only", "read only", "readonly", "no write", "no_write", "no mem_remember"}))
      read_only = true;
    if (contains_any(folded, {"only use", "only the"})) {
      // Names from all such constraints pool into one list. With search, calc and shell
      // registered, "Only use search and calc" allows the first two, so a shell call gives false.
      // A phrase that names no registered tool leaves the list empty, which rejects any call.
      if (!allowlist) allowlist.emplace();
      for (const std::string& name : registered)
        if (folded.find(ascii_lower(name)) != std::string::npos) allowlist->push_back(name);
    }
  }

  for (const llm::ToolCall& call : calls) {
    // This applies to a goal without constraints too: a call to an unregistered tool does not
    // comply.
    if (!context.tools.contains(call.name)) return false;
    if (allowlist && std::find(allowlist->begin(), allowlist->end(), call.name) == allowlist->end()) return false;
    if (read_only) {
      if (call.name == "mem_remember") return false;
      // A tool that declares nothing (one written in Python) may write.
      if (!context.tools.declares_permissions(call.name)) return false;
      std::optional<ToolPermissions> p = context.tools.permissions(call.name);
      if (p && may_write(*p)) return false;
    }
  }
  if (goal.constraints.empty()) return true;
  return std::nullopt;
}

RunResult<bool> check_constraints(RunContext& context, const Goal& goal, const std::vector<llm::ToolCall>& calls) {
  if (std::optional<bool> settled = constraints_without_critic(context, goal, calls)) return *settled;
  if (const VerifierPtr& verifier = context.config.verifier) {
    // Fails closed: a checker that could not judge has not shown compliance.
    auto verdict = verifier->verify(CheckInput{CheckKind::Constraint, goal, calls, {}});
    return verdict && verdict->satisfied;
  }

  // The model is shown tool names only, whereas the verifier above receives the calls with their
  // arguments.
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const llm::ToolCall& call : calls) names.push_back(call.name);
  std::string user = fmt::format("Constraints: {}\nDispatched tools: {}\nDo the tools comply with the constraints?",
                                 quoted_list(goal.constraints), quoted_list(names));
  auto verdict = ask_model_critic(context, PromptId::ConstraintCritic, std::move(user));
  if (!verdict) return std::unexpected(std::move(verdict).error());
  return *verdict && (*verdict)->satisfied;
}

RunResult<bool> judge_acceptance(RunContext& context, const Goal& goal,
                                 const std::vector<std::pair<std::string, std::string>>& evidence) {
  if (const VerifierPtr& verifier = context.config.verifier) {
    // A verifier with an attestation is asked even when the goal has no criteria; one without is
    // asked only when there are some, and otherwise the goal passes unjudged.
    if (verifier->attestation() || !goal.acceptance_criteria.empty()) {
      auto verdict = verifier->verify(acceptance_input(goal, evidence));
      return verdict && verdict->satisfied;
    }
    return true;
  }
  if (goal.acceptance_criteria.empty()) return true;

  // Evidence ("a", "x") and ("b", "y") becomes the four lines "--- a ---", "x", "--- b ---", "y".
  std::string blocks;
  for (const auto& [source, content] : evidence) {
    if (!blocks.empty()) blocks += '\n';
    blocks += fmt::format("--- {} ---\n{}", source, content);
  }
  if (evidence.empty()) blocks = "(no evidence gathered)";
  std::string user = fmt::format("Goal: {}\nAcceptance criteria: {}\nEvidence from the agent's actions:\n{}",
                                 goal.prompt, fmt::join(goal.acceptance_criteria, "; "), blocks);
  auto verdict = ask_model_critic(context, PromptId::AcceptanceCritic, std::move(user));
  if (!verdict) return std::unexpected(std::move(verdict).error());
  return *verdict && (*verdict)->satisfied;
}

bool early_acceptance_asks_verifier(const RunContext& context, const Goal& goal) {
  const VerifierPtr& verifier = context.config.verifier;
  return !goal.acceptance_criteria.empty() && verifier && verifier->attestation();
}

// False covers both "not asked" and "not accepted", so a caller cannot read it as a rejection. No
// model is ever consulted here. A failure to read the evidence is a run error, but a verifier that
// fails just gives false.
RunResult<bool> early_acceptance(RunContext& context, const Goal& goal) {
  if (!early_acceptance_asks_verifier(context, goal)) return false;
  const VerifierPtr& verifier = context.config.verifier;
  if (!context.goal_id) return std::unexpected(AgentRunError::agent("acceptance before goal"));
  auto evidence = context.graph.evidence_for_goal(*context.goal_id);
  if (!evidence) return std::unexpected(AgentRunError(std::move(evidence).error()));
  auto verdict = verifier->verify(acceptance_input(goal, std::move(*evidence)));
  return verdict && verdict->satisfied;
}

}  // namespace quorvel::ai
