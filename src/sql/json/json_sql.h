#pragma once
// JSON between SQL values and trees, and the JSON SQL functions and operator
// routines that the expression evaluator calls. Each routine takes the
// statement's optional cancellation flag last.
#include <span>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "sql/json/json_ops.h"
#include "sql/values/value.h"

namespace quorvel::sql {

// Registers this module as the value layer's JSON seam (casts to JSON and
// JSONB, JSONB text form). Call once at start-up; repeated calls are harmless.
void register_json_support() noexcept;

// --- conversions

// JSON text is parsed, JSONB decoded (and must be consumed exactly); other
// types: TypeMismatch expecting "JSON or JSONB".
JsonResult<JsonValue> json_tree_from_value(const Value& v, InterruptCheck& check);
// Compact text for JSON, JSONB bytes for JSONB; "cannot serialize JSON to {}" otherwise.
JsonResult<Value> json_tree_to_value(JsonValue tree, DataType target, InterruptCheck& check);
JsonResult<Value> json_tree_to_value_uninterruptible(JsonValue tree, DataType target);
// json_tree_to_value, without the cancellation checks when `check` has no flag.
inline JsonResult<Value> json_tree_to_value_checked(JsonValue tree, DataType target, InterruptCheck& check) {
  if (!check.has_flag()) return json_tree_to_value_uninterruptible(std::move(tree), target);
  return json_tree_to_value(std::move(tree), target, check);
}
// The name of a value's data type, as type errors print it.
inline std::string value_type_text(const Value& v) { return value_data_type(v).to_string(); }
// The same for a borrowed tree.
JsonResult<Value> json_subtree_to_value(const JsonValue& tree, DataType target, InterruptCheck& check);
// Any SQL value as JSON (numbers, strings, hex BLOBs, display texts, arrays).
JsonResult<JsonValue> value_to_json_tree(const Value& v, InterruptCheck& check);

// A TEXT key, or a JSON/JSONB array of strings.
JsonResult<std::vector<std::string>> json_key_list_from_value(const Value& v, InterruptCheck& check);
// One element of a key-list array: a string, copied.
JsonResult<std::string> json_key_list_next(const JsonValue& element, InterruptCheck& check);
// Simple path text ('$...'), a brace list, one key, an INTEGER position, or a
// JSON/JSONB array of names and positions.
JsonResult<JsonPathSegments> json_path_segments_from_value(const Value& v, InterruptCheck& check);

// --- operators

// `@>` (contained_by false) and `<@` (true).
JsonResult<Value> eval_json_contains(const Value& left, const Value& right, bool contained_by,
                                     const core::CancelToken* cancel);
// `#-`.
JsonResult<Value> eval_json_delete_path(const Value& left, const Value& path, const core::CancelToken* cancel);
// `-` with a JSON or JSONB left operand.
JsonResult<Value> eval_json_subtract(const Value& left, const Value& right, const core::CancelToken* cancel);
// `||` where a JSON or JSONB operand takes part.
JsonResult<Value> eval_json_concat(const Value& left, const Value& right, const core::CancelToken* cancel);

// --- construction, inspection, key tests

JsonResult<Value> eval_to_json(const Value& v, DataType result_type, const core::CancelToken* cancel);
JsonResult<Value> eval_json_object(std::span<const Value> args, const core::CancelToken* cancel);
JsonResult<Value> eval_json_build_array(std::span<const Value> args, DataType result_type,
                                        const core::CancelToken* cancel);
JsonResult<Value> eval_json_build_object(std::span<const Value> args, DataType result_type,
                                         const core::CancelToken* cancel);
JsonResult<Value> eval_json_typeof(const Value& v, const core::CancelToken* cancel);
JsonResult<Value> eval_json_array_length(const Value& v, const core::CancelToken* cancel);
JsonResult<Value> eval_json_object_length(const Value& v, const core::CancelToken* cancel);
JsonResult<Value> eval_json_valid(const Value& v, const core::CancelToken* cancel);
JsonResult<Value> eval_json_pretty(const Value& v, const core::CancelToken* cancel);
JsonResult<Value> json_has_key(const Value& doc, const Value& key, const core::CancelToken* cancel);
JsonResult<Value> json_has_any_key(const Value& doc, const Value& keys, const core::CancelToken* cancel);
JsonResult<Value> json_has_all_keys(const Value& doc, const Value& keys, const core::CancelToken* cancel);

// --- extraction and modification

JsonResult<Value> eval_json_extract(const Value& doc, const Value& path, const core::CancelToken* cancel);
// args[0] is the document, the rest are path elements. Result type JSON, JSONB
// or TEXT; `as_text` for the _TEXT names.
JsonResult<Value> eval_json_extract_path(std::span<const Value> args, DataType result_type, bool as_text,
                                         const core::CancelToken* cancel);
JsonResult<Value> eval_json_set(const Value& target, const Value& path, const Value& new_value, bool create_missing,
                                DataType result_type, const core::CancelToken* cancel);
JsonResult<Value> eval_json_insert(const Value& target, const Value& path, const Value& new_value, bool insert_after,
                                   DataType result_type, const core::CancelToken* cancel);
JsonResult<Value> eval_json_strip_nulls(const Value& doc, DataType result_type, const core::CancelToken* cancel);

}  // namespace quorvel::sql
