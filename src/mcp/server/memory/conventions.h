#pragma once
// Rules every memory tool shares: how an engine error becomes a tool failure,
// strict decoding of arguments with fixed messages, the id-list checks, the
// schema fragments of the descriptors and the protected-memory gate; and the
// atom members of the remember tools.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server/tool.h"
#include "mem/core/error.h"
#include "mem/core/new_atom.h"
#include "mem/write/edges.h"

namespace quorvel::mcp {

template <class T>
using ToolArg = std::expected<T, McpToolFailure>;

// An invalid-arguments failure with message `m`.
inline McpToolFailure invalid(std::string m) { return McpToolFailure::invalid_arguments(std::move(m)); }

// The one conversion of an engine error: state refusals, limits and the
// cancelled, region-in-use and atom-in-use storage errors are Refused;
// storage, SQL, embedder, I/O and Invalid errors are Internal.
McpToolFailure mem_error_to_tool_failure(mem::MemError error);

// --- decoding

// The found value in "invalid type: {}, expected {}": null, boolean `true`,
// number, string "...", sequence, map.
std::string describe_json_value(const JsonValue& value);
McpToolFailure invalid_type(const JsonValue& value, std::string_view expected);
// "unknown field `{}`, expected ..." listing the declared names.
McpToolFailure unknown_field(std::string_view name, std::span<const std::string_view> declared);
McpToolFailure missing_field(std::string_view name);

// Walks the members in bytewise order of their names; an undeclared name
// fails at once, and `read` decodes a declared one. The first failure wins.
std::optional<McpToolFailure> decode_members(
    const JsonValue& arguments, std::span<const std::string_view> declared,
    const std::function<std::optional<McpToolFailure>(std::string_view, const JsonValue&)>& read);

// Safe integers: a JSON number whose value is integral with magnitude at most
// 2^53 - 1; other numbers fail with `not_integer` ("expected an integer").
ToolArg<std::int64_t> read_safe_integer(const JsonValue& value,
                                        std::string_view not_integer = "expected an integer");
// Null is none; otherwise a safe integer whose failure reads "expected an
// integer or null".
ToolArg<std::optional<std::int64_t>> read_optional_safe_integer(const JsonValue& value);
// A safe integer that must then fit 0..=4294967295, else "integer is out of
// u32 range".
ToolArg<std::uint32_t> read_u32(const JsonValue& value);
// The nearest 32-bit float of a JSON number (infinite beyond the range).
ToolArg<float> read_f32(const JsonValue& value);
ToolArg<bool> read_bool(const JsonValue& value);
ToolArg<std::string> read_string(const JsonValue& value);
// A sequence of safe integers, unchecked.
ToolArg<std::vector<std::int64_t>> read_safe_integer_list(const JsonValue& value);
// An "ids" member: a sequence of safe integers, then check_atom_id_list.
ToolArg<std::vector<std::int64_t>> read_id_list(const JsonValue& value);
// An "ids" member for decode_members: a sequence of safe integers stored in
// `out`, then check_atom_id_list when `checked`.
std::optional<McpToolFailure> take_id_list(const JsonValue& value, std::optional<std::vector<std::int64_t>>& out,
                                           bool checked);
// A sequence of strings.
ToolArg<std::vector<std::string>> read_string_list(const JsonValue& value);
// Null is none; otherwise a JSON object (a payload filter).
ToolArg<std::optional<JsonValue>> read_optional_object(const JsonValue& value);
// Null is none; otherwise a string.
ToolArg<std::optional<std::string>> read_optional_string(const JsonValue& value);
// What a sequence read into a fixed record says when its length is wrong:
// "invalid length {}, expected struct {} with {} elements" when short,
// "invalid length {}, expected fewer elements in array" when long.
McpToolFailure invalid_length(std::size_t length, std::string_view record, std::size_t fields);
// Non-empty, at most 1000, every id positive, no duplicates (in that order).
std::optional<McpToolFailure> check_atom_id_list(std::span<const std::int64_t> ids);

inline constexpr std::size_t kMaxIdsPerCall = 1000;

// Stores a decoded member or passes its failure on (for decode_members).
template <class T>
std::optional<McpToolFailure> assign(ToolArg<T> decoded, T& out) {
  if (!decoded) return std::move(decoded.error());
  out = std::move(*decoded);
  return std::nullopt;
}

// An edge kind by its exact name, else "unknown edge kind '{}'" with the
// text as given (the engine's own wording is not shown).
ToolArg<mem::EdgeKind> read_edge_kind_name(const std::string& name);

// --- schema fragments

JsonValue typed_schema(std::string_view type);
JsonValue integer_range_schema(std::int64_t min, std::int64_t max);
// The schema with a "description" member added.
JsonValue with_description(JsonValue schema, std::string_view description);

JsonValue atom_id_schema();
// A non-empty list of unique atom ids, at most `max_items`.
JsonValue atom_id_list_schema(std::size_t max_items, std::string_view description);
JsonValue nullable_schema(JsonValue schema);
JsonValue edge_kind_enum();
JsonValue finite_float_schema();

// --- protected-memory gate

// Erasing protected memory needs the server's opt-in, then "confirm_region"
// equal to the configured region byte for byte. `disabled` is the tool's own
// "... is disabled; restart with --allow-protected-memory-erasure" text.
std::optional<McpToolFailure> check_protected_erasure(const McpToolContext& context,
                                                      const std::optional<std::string>& confirm_region,
                                                      std::string_view disabled);

// --- atom arguments of the remember tools

struct AtomArgs {
  std::string text;
  std::string kind = "fact";
  JsonValue payload;  // null when absent
  std::optional<float> importance;
  std::optional<float> confidence;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> created_at;
  bool immutable = false;
};

// The schemas of the eight atom members, by name.
JsonValue atom_properties_schema();
// Decodes the atom members of `object`, skipping the tool's own members
// (`own`); a member that is neither fails with "unknown field `{}`" once the
// atom members decoded.
ToolArg<AtomArgs> decode_atom_args(const sql::JsonObject& object, std::span<const std::string_view> own);
// The same, with the tool's own members decoded by `read_own` in their place
// of the bytewise walk, so the first bad member of either kind decides.
ToolArg<AtomArgs> decode_atom_args(
    const sql::JsonObject& object, std::span<const std::string_view> own,
    const std::function<std::optional<McpToolFailure>(std::string_view, const JsonValue&)>& read_own);
// "idempotency_key must not be empty" / "... must be at most 256 characters".
std::optional<McpToolFailure> check_idempotency_key(std::string_view key);
// The agent's record kinds ("goal", "audit", "llm_trace", ...), letters folded.
bool is_reserved_atom_kind(std::string_view kind) noexcept;
// The checks made before an atom is stored: text and kind not blank, kind
// within the engine's size limit, kind not reserved, importance finite, confidence finite in [0, 1], expires_at
// not negative.
std::optional<McpToolFailure> check_atom_args(const AtomArgs& args);
// The checked atom as the engine takes it: importance 0 and confidence 1
// when absent, texts untrimmed, no embedding (the engine embeds the text).
ToolArg<mem::NewAtom> atom_args_to_new_atom(AtomArgs args);

}  // namespace quorvel::mcp
