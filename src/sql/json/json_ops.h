#pragma once
// Tree and JSONB operations: GIN keys, containment, simple paths, deletion,
// concatenation and in-place changes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json.h"

namespace quorvel::sql {

// --- text

// Byte length of the Unicode White_Space character starting at byte i of s
// (UTF-8), or 0.
std::size_t white_space_len_at(std::string_view s, std::size_t i) noexcept;
// s without leading and trailing Unicode White_Space.
std::string_view trim_white_space(std::string_view s);

// --- GIN keys (stored in index keys: fixed byte for byte)

std::uint64_t gin_hash64(std::span<const std::uint8_t> bytes) noexcept;
inline std::uint64_t gin_hash64(std::string_view s) noexcept {
  return gin_hash64(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
// jsonb_ops: 0x01 name; 0x02 name 0x00 scalar; 0x03 scalar element.
JsonStatus jsonb_ops_keys(const JsonValue& tree, std::vector<std::string>& keys, InterruptCheck& check);
// jsonb_path_ops: four little-endian bytes per scalar; the root walks with 0.
JsonStatus jsonb_path_ops_keys(const JsonValue& tree, std::uint32_t path_hash, std::vector<std::string>& keys,
                               InterruptCheck& check);
// "null", "true", "false", the number text, the string bytes; none for containers.
JsonResult<std::optional<std::string_view>> json_scalar_key_text(const JsonValue& scalar,
                                                                 const core::CancelToken* flag);

// --- containment

JsonResult<bool> jsonb_contains(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                InterruptCheck& check);
JsonResult<bool> jsonb_contains_uninterruptible(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
JsonResult<bool> json_tree_contains(const JsonValue& a, const JsonValue& b, InterruptCheck& check);
bool json_tree_contains_uninterruptible(const JsonValue& a, const JsonValue& b);

// Key test on JSONB bytes without decoding: an object member name or a string
// array element equal to `key`.
JsonResult<bool> jsonb_has_key(std::span<const std::uint8_t> bytes, std::string_view key, InterruptCheck& check);
// The same on a tree.
JsonResult<bool> json_tree_has_key(const JsonValue& tree, std::string_view key, InterruptCheck& check);

// --- simple paths

struct PathSegment {
  enum Kind : std::uint8_t { Key, Index, Wildcard };
  Kind kind = Key;
  std::string key;        // Key
  std::int64_t index = 0; // Index

  static PathSegment make_key(std::string k) { return PathSegment{Key, std::move(k), 0}; }
  static PathSegment make_index(std::int64_t i) { return PathSegment{Index, {}, i}; }
  static PathSegment wildcard() { return PathSegment{Wildcard, {}, 0}; }
  bool operator==(const PathSegment&) const = default;
};
using JsonPathSegments = std::vector<PathSegment>;

JsonResult<JsonPathSegments> parse_simple_json_path(std::string_view text, InterruptCheck& check);
// Brace list "{a,b,0}" without the braces' check (the caller tests them).
JsonResult<JsonPathSegments> parse_brace_path(std::string_view inner, InterruptCheck& check);
JsonResult<const JsonValue*> json_value_at_path(const JsonValue& root, const JsonPathSegments& path,
                                                InterruptCheck& check);
JsonValue* json_value_at_path_mut(JsonValue& root, std::span<const PathSegment> path);

// --- changes

// `#-`: removes the place the path names; anything else leaves the tree as it is.
JsonStatus json_delete_at_path(JsonValue& root, const JsonPathSegments& path, InterruptCheck& check);
// `-` with a key: removes the member (object) or every equal string element (array).
JsonStatus json_remove_key(JsonValue& tree, std::string_view key, InterruptCheck& check);
// `-` with an index: removes an array element (negative counts from the end).
void json_remove_index(JsonValue& tree, std::int64_t index);
// `||`.
JsonResult<JsonValue> json_concat(JsonValue left, JsonValue right, InterruptCheck& check);
// JSON_SET (insert_mode false, flag = create_missing) and JSON_INSERT
// (insert_mode true, flag = insert_after).
JsonStatus json_set_at_path(JsonValue& root, std::span<const PathSegment> path, JsonValue value, bool insert_mode,
                            bool flag);
JsonStatus strip_json_nulls(JsonValue& tree, InterruptCheck& check);

}  // namespace quorvel::sql
