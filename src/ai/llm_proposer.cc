/*
 * Turns a proposal context into one chat request and the model's answer into candidates. propose
 * and repair differ in the user text they build; both pass it to ask, which adds the system
 * prompt, the limits and, depending on plain_json, either the tool or an output schema. The
 * response then goes to parse_candidates, which looks at the answer and not at the mode, so a
 * model that replies in text where a tool call was expected can still yield candidates.
 */
#include "ai/llm_proposer.h"

#include <fmt/format.h>

#include "llm/json_read.h"
#include "sql/json/json.h"

namespace quorvel::ai {

namespace {

using sql::JsonValue;

// The first top-level JSON array or object of a text, brackets of either
// kind closing each other; none when the text ends before it closes.
std::optional<std::string_view> first_balanced_value(std::string_view text) {
  // Quotes are tracked at depth 0 too, so a bracket inside quoted prose is not taken for the start
  // of the value.
  bool in_string = false;
  bool escaped = false;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is consumed unexamined, so \" does not end the string, and
      // the second backslash of a pair does not escape the quote after it.
      if (escaped) escaped = false;
      else if (c == '"') in_string = false;
      else if (c == '\\') escaped = true;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == ']' || c == '}') {
      // For the text see {"a":[1]} ok, start is 4, depth goes 1, 2, 1, and the brace at index 12
      // closes the value, giving substr(4, 9).
      if (depth == 1) return text.substr(start, i - start + 1);
      // A stray closer at depth 0 is passed over; decrementing there would wrap the unsigned
      // depth.
      if (depth > 1) --depth;
    }
  }
  return std::nullopt;
}

}  // namespace

JsonValue LlmProposer::default_artifact_schema() { return llm::json_obj({{"type", llm::json_str("object")}}); }

llm::ToolSpec LlmProposer::propose_tool_spec() const {
  return llm::ToolSpec{"propose",
                       "Propose one candidate solution artifact for the external checker to score. Call once per "
                       "candidate.",
                       artifact_schema};
}

JsonValue LlmProposer::output_schema() const {
  JsonValue candidates = llm::json_obj({{"type", llm::json_str("array")}, {"items", artifact_schema}});
  // With "candidates" required and other members ruled out, the answer has the single-key shape
  // that parse_candidates unwraps.
  return llm::json_obj({{"type", llm::json_str("object")},
                        {"properties", llm::json_obj({{"candidates", std::move(candidates)}})},
                        {"required", JsonValue::array({llm::json_str("candidates")})},
                        {"additionalProperties", JsonValue::boolean(false)}});
}

ProposeResult<std::vector<Candidate>> LlmProposer::propose(const ProposalContext& context, Completer& llm) {
  // The array text is joined by hand from rendered artifacts; with no elites the prompt shows [].
  std::string elites = "[";
  for (std::size_t i = 0; i < context.elites.size(); ++i) {
    if (i != 0) elites += ',';
    elites += sql::render_json_text(context.elites[i].artifact);
  }
  elites += ']';
  std::string user =
      plain_json
          ? fmt::format("Goal: {}\nBest-known artifacts (mutate or improve on these): {}\nImmediately output candidate "
                        "objects in the required JSON schema (an object with a \"candidates\" array). Use minimal "
                        "reasoning: propose quick heuristic mutations. Do NOT attempt to verify or optimize your "
                        "candidates - an external checker validates every one of them.",
                        context.goal.prompt, elites)
          : fmt::format("Goal: {}\nBest-known artifacts (mutate or improve on these): {}\nCall the propose tool once "
                        "per candidate artifact.",
                        context.goal.prompt, elites);
  return ask(context, std::move(user), llm);
}

// The request shows the rejected candidate and its reason; the context's elites are not sent.
ProposeResult<std::vector<Candidate>> LlmProposer::repair(const ProposalContext& context,
                                                          const RejectedCandidate& rejected, Completer& llm) {
  std::string artifact = sql::render_json_text(rejected.artifact);
  std::string user =
      plain_json
          ? fmt::format("Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\nFix the "
                        "specific error and immediately output corrected candidate objects in the required JSON "
                        "schema. Do NOT re-verify your fix - the external checker re-validates every candidate.",
                        context.goal.prompt, artifact, rejected.reason)
          : fmt::format("Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\nFix the "
                        "specific error and call the propose tool once with a corrected candidate.",
                        context.goal.prompt, artifact, rejected.reason);
  return ask(context, std::move(user), llm);
}

ProposeResult<std::vector<Candidate>> LlmProposer::ask(const ProposalContext& context, std::string user_text,
                                                       Completer& llm) const {
  llm::CompletionRequest request;
  request.messages = {llm::ChatMessage::system(context.system.text), llm::ChatMessage::user(std::move(user_text))};
  request.tool_choice = llm::ToolChoice::automatic();
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  // The modes exclude each other: JSON-only sends a schema and low effort but no tools, while tool
  // mode sends the tool and leaves the effort at the request's default.
  if (plain_json) {
    request.effort = llm::Effort::Low;
    request.output_schema = output_schema();
  } else {
    request.tools = {propose_tool_spec()};
  }
  auto response = llm.complete(request);
  // Only a failed completion is an error. An answer without a readable candidate is a success with
  // an empty vector.
  if (!response) return std::unexpected(ProposeError::from_completer(std::move(response).error()));
  std::vector<Candidate> out;
  // The returned vector lives until the loop ends, so its artifacts can be moved out.
  for (JsonValue& artifact : parse_candidates(*response)) out.push_back(Candidate{"proposed", std::move(artifact)});
  return out;
}

std::vector<JsonValue> parse_candidates(const llm::CompletionResponse& response) {
  std::vector<JsonValue> out;
  if (!response.tool_calls.empty()) {
    // Once there is a call, the text content is not read. Call names are not compared; ask offers
    // a single tool.
    for (const llm::ToolCall& call : response.tool_calls) out.push_back(call.arguments);
    return out;
  }
  std::optional<std::string_view> found = first_balanced_value(response.content);
  if (!found) return out;
  // Balanced does not mean valid: "[}" passes the scan, since either closer matches either opener,
  // and it is the parser that refuses it.
  auto value = sql::parse_json_text(*found);
  if (!value) return out;
  // A bare array is the candidate list itself, so [{"a":1},{"b":2}] gives two artifacts.
  if (value->kind() == JsonValue::Array) return std::move(value->as_array());
  // Unwrapping needs "candidates" to be the only member. {"candidates":[1,2]} gives two artifacts
  // and {"candidates":{"x":1}} gives one, while an object with further members beside it is
  // returned whole as an artifact.
  if (value->kind() == JsonValue::Object && value->as_object().size() == 1) {
    if (JsonValue* candidates = value->as_object().find("candidates")) {
      if (candidates->kind() == JsonValue::Array) return std::move(candidates->as_array());
      out.push_back(std::move(*candidates));
      return out;
    }
  }
  out.push_back(std::move(*value));
  return out;
}

}  // namespace quorvel::ai
