/*
 * Holds the tools of an agent under their names and supplies the argument readers and text helpers
 * those tools share. A call is resolved by name and handed the model's JSON as it came, while an
 * unmatched name becomes an UnknownTool error. The readers turn one member of that JSON into a
 * typed value or a BadArguments error, and they differ in what an absent key yields. The bounded
 * text helpers cut first and then repair or escape, so only the kept part is processed.
 */
#include "ai/tool.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ai/json_fields.h"
#include "sql/json/json.h"
#include "sql/values/utf8.h"
#include "txn/catalog.h"

namespace quorvel::ai {

using sql::JsonValue;

std::string ToolError::text() const {
  switch (kind_) {
    case Kind::UnknownTool: return fmt::format("unknown tool: {}", tool_);
    case Kind::BadArguments: return fmt::format("bad arguments for {}: {}", tool_, detail_);
    // Failed leaves the switch, so its text doubles as the function's final return.
    case Kind::Failed: break;
  }
  return fmt::format("tool {} failed: {}", tool_, detail_);
}

// Exact comparison in registration order; the first match is the only one, because register_tool
// never adds a key twice. The registry keeps ownership of the returned tool.
AgentTool* AgentToolRegistry::find(std::string_view name) const noexcept {
  for (const auto& [key, tool] : tools_)
    if (key == name) return tool.get();
  return nullptr;
}

void AgentToolRegistry::register_tool(AgentToolPtr tool) {
  if (!tool) return;
  // The name must be read before `tool` is moved from. It stays the lookup key from here on, even
  // if a later spec() were to give another name.
  std::string name = tool->spec().name;
  for (auto& [key, held] : tools_) {
    if (key == name) {
      // The former tool is destroyed here, so a pointer obtained earlier from tool() dangles.
      // Registering a, b and then a again still lists a, b.
      held = std::move(tool);
      return;
    }
  }
  tools_.emplace_back(std::move(name), std::move(tool));
}

std::vector<std::string> AgentToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.first);
  return out;
}

bool AgentToolRegistry::contains(std::string_view name) const noexcept { return find(name) != nullptr; }

std::vector<llm::ToolSpec> AgentToolRegistry::specs() const {
  std::vector<llm::ToolSpec> out;
  out.reserve(tools_.size());
  for (const auto& entry : tools_) out.push_back(entry.second->spec());
  return out;
}

// None means an unknown name; a known tool that needs nothing gives a present record whose parts
// are all empty.
std::optional<ToolPermissions> AgentToolRegistry::permissions(std::string_view name) const {
  if (AgentTool* t = find(name)) return t->permissions();
  return std::nullopt;
}

bool AgentToolRegistry::declares_permissions(std::string_view name) const noexcept {
  AgentTool* t = find(name);
  return t != nullptr && t->declares_permissions();
}

ToolResult<std::string> AgentToolRegistry::call(std::string_view name, const JsonValue& args) {
  if (AgentTool* t = find(name)) return t->call(args);
  // The name may be long or not valid UTF-8, so it is bounded and repaired before it enters the
  // error.
  return tool_fail(ToolError::unknown_tool(bounded_display_text(name)));
}

ToolResult<std::string> require_string_arg(const JsonValue& args, std::string_view key, std::string_view tool) {
  const JsonValue* v = json_member(args, key);
  if (v == nullptr || v->kind() != JsonValue::String)
    return tool_bad_arguments(tool, fmt::format("missing string '{}'", key));
  return v->as_string();
}

ToolResult<std::uint64_t> optional_u64_arg(const JsonValue& args, std::string_view key, std::string_view tool,
                                           std::uint64_t fallback) {
  const JsonValue* v = json_member(args, key);
  if (v == nullptr) return fallback;
  // The fallback serves an absent key only: a present 5.0 is refused, not replaced by it.
  if (auto n = json_unsigned(v)) return *n;
  return tool_bad_arguments(tool, fmt::format("'{}' must be an integer", key));
}

ToolResult<std::vector<std::string>> optional_string_list_arg(const JsonValue& args, std::string_view key,
                                                              std::string_view tool) {
  const JsonValue* v = json_member(args, key);
  std::vector<std::string> out;
  // An absent key and an empty array give the same empty list, so callers cannot tell them apart.
  if (v == nullptr) return out;
  if (v->kind() == JsonValue::Array) {
    out.reserve(v->as_array().size());
    for (const JsonValue& e : v->as_array()) {
      // One wrong entry refuses the whole list: ["a", 1] is an error, not a list holding "a".
      if (e.kind() != JsonValue::String)
        return tool_bad_arguments(tool, fmt::format("'{}' must be an array of strings", key));
      out.push_back(e.as_string());
    }
    return out;
  }
  return tool_bad_arguments(tool, fmt::format("'{}' must be an array of strings", key));
}

ToolResult<bool> optional_bool_arg(const JsonValue& args, std::string_view key, std::string_view tool) {
  const JsonValue* v = json_member(args, key);
  if (v == nullptr) return false;
  if (v->kind() == JsonValue::Bool) return v->as_bool();
  return tool_bad_arguments(tool, fmt::format("'{}' must be a boolean", key));
}

ToolResult<std::optional<float>> optional_number_arg(const JsonValue& args, std::string_view key,
                                                     std::string_view tool) {
  const JsonValue* v = json_member(args, key);
  if (v == nullptr) return std::optional<float>();
  double d = 0;
  if (v->kind() == JsonValue::Number && sql::json_text_to_double(v->number_text(), d)) {
    // A value beyond the float range would be stored as infinity, which the
    // rankings cannot order: it is refused like any other non-finite value.
    const auto f = static_cast<float>(d);
    // 1e39 is a valid double but lies beyond the largest float, about 3.4e38, so it ends in the
    // error below.
    if (std::isfinite(f)) return std::optional<float>(f);
  }
  return tool_bad_arguments(tool, fmt::format("'{}' must be a number", key));
}

ToolResult<std::optional<std::int64_t>> optional_i64_arg(const JsonValue& args, std::string_view key,
                                                         std::string_view tool) {
  const JsonValue* v = json_member(args, key);
  // The empty optional keeps an absent key distinct from a given 0.
  if (v == nullptr) return std::optional<std::int64_t>();
  if (auto n = json_signed(v)) return std::optional<std::int64_t>(*n);
  return tool_bad_arguments(tool, fmt::format("'{}' must be an integer", key));
}

std::string display_text(std::string_view bytes) { return txn::lossy_name(bytes); }

namespace {

// What a bounded quote appends after the kept part: nothing when all was kept.
std::string cut_note(std::size_t kept, std::size_t size) {
  // Both are byte counts of the text before repair or escaping, so the note gives the size of what
  // came in, not of what is shown.
  return kept == size ? std::string() : fmt::format("... ({} bytes)", size);
}

}  // namespace

std::string bounded_display_text(std::string_view bytes) {
  const std::size_t kept = sql::utf8_prefix_size(bytes, kToolErrorQuoteChars);
  return display_text(bytes.substr(0, kept)) + cut_note(kept, bytes.size());
}

std::string bounded_quoted(std::string_view text) {
  // Cutting before escaping means the cut cannot split an escape sequence or drop the closing
  // quote.
  const std::size_t kept = sql::utf8_prefix_size(text, kToolErrorQuoteChars);
  return quoted(text.substr(0, kept)) + cut_note(kept, text.size());
}

std::string quoted(std::string_view text) {
  std::string out;
  // Invalid sequences are replaced before the JSON writer sees the text. No length limit applies
  // here; bounded_quoted adds one.
  sql::write_json_string(out, display_text(text));
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace quorvel::ai
