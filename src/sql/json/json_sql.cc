// JSON between SQL values and trees, the value layer's JSON seam, and the
// JSON operator routines.
#include "sql/json/json_sql.h"

#include <cmath>

#include "fmt/format.h"
#include "sql/values/seams.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

bool is_json_kind(const Value& v) { return v.is(ValueKind::Json) || v.is(ValueKind::Jsonb); }

// Run before any decoding, so a statement that is already cancelled fails without touching its
// operands. The operators call it first and finish() last.
JsonStatus check_cancel_flag(const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return json_fail(json_interrupted());
  return {};
}

// The result is dropped when the flag was set while it was being computed.
JsonResult<Value> finish(JsonResult<Value> r, const core::CancelToken* cancel) {
  // Only a success is replaced by the interruption error; a result that already failed keeps its
  // own error.
  if (r && core::cancelled(cancel)) return json_fail(json_interrupted());
  return r;
}

// Validates by building the whole tree and throwing it away, so the caller gets only success or
// the parser's error. It doesn't run the NUL test that seam_text_to_jsonb adds, so text accepted
// here can still fail conversion to JSONB.
SqlStatus seam_validate(std::string_view text, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  auto v = parse_json_text(text, check);
  if (!v) return json_fail(v.error());
  return {};
}

SqlResult<Value> seam_text_to_jsonb(std::string_view text, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  auto v = parse_json_text(text, check);
  if (!v) return json_fail(v.error());
  // Must come before encoding: parsing alone lets such strings through, and after this step only
  // the encoder can still refuse the tree.
  if (auto st = reject_nul_in_json_strings(*v, check); !st) return json_fail(st.error());
  std::vector<std::uint8_t> out;
  if (auto st = encode_jsonb(*v, out, check); !st) return json_fail(st.error());
  return Value::jsonb(out);
}

// Decodes the bytes into a tree and prints that, so the output is rendered afresh from the decoded
// value.
SqlResult<std::string> seam_jsonb_to_text(std::span<const std::uint8_t> bytes, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  std::size_t off = 0;
  auto v = decode_jsonb_node(bytes, bytes.size(), off, check);
  if (!v) return json_fail(v.error());
  // The decoder advances off past the one root value it read. Anything short of the full length
  // means extra bytes follow, for instance off 5 in a 7-byte buffer, and the input is refused
  // rather than partly used.
  if (off != bytes.size()) return json_fail(json_invalid("trailing bytes in JSONB"));
  return render_json_text(*v, false, check);
}

// Filled by position, so the order must match the fields of JsonSeam. The three functions have
// different signatures, so swapping two of them fails to compile.
constexpr JsonSeam kSeam{&seam_validate, &seam_text_to_jsonb, &seam_jsonb_to_text};

}  // namespace

// Hands over the address of kSeam, which has static storage duration, so the registered pointer
// stays valid for the life of the program.
void register_json_support() noexcept { register_json_seam(&kSeam); }

// Common entry for the operators: JSON is parsed from its text on each call, JSONB is decoded from
// its bytes, and any other kind, SQL NULL included, is a type mismatch. The caller owns the
// returned tree and may change it without affecting v.
JsonResult<JsonValue> json_tree_from_value(const Value& v, InterruptCheck& check) {
  if (v.is(ValueKind::Json)) return parse_json_text(v.as_text(), check);
  if (v.is(ValueKind::Jsonb)) {
    auto bytes = v.as_bytes();
    std::size_t off = 0;
    auto tree = decode_jsonb_node(bytes, bytes.size(), off, check);
    if (!tree) return tree;
    if (off != bytes.size()) return json_fail(json_invalid("trailing bytes in JSONB"));
    return tree;
  }
  return json_fail(json_type_mismatch("JSON or JSONB", value_type_text(v)));
}

// Only reads the tree, so it can serialize a part of a larger tree that the caller keeps.
// Rendering and encoding both take the check and can stop with an error, in which case no Value is
// made.
JsonResult<Value> json_subtree_to_value(const JsonValue& tree, DataType target, InterruptCheck& check) {
  if (target.kind == ValueKind::Json) {
    auto text = render_json_text(tree, false, check);
    if (!text) return json_fail(text.error());
    return Value::json(*text);
  }
  if (target.kind == ValueKind::Jsonb) {
    std::vector<std::uint8_t> out;
    if (auto st = encode_jsonb(tree, out, check); !st) return json_fail(st.error());
    return Value::jsonb(out);
  }
  return json_fail(json_invalid(fmt::format("cannot serialize JSON to {}", target.to_string())));
}

JsonResult<Value> json_tree_to_value(JsonValue tree, DataType target, InterruptCheck& check) {
  // With no flag to watch, nothing can interrupt the work, so the variant that takes no check is
  // used.
  if (!check.has_flag()) return json_tree_to_value_uninterruptible(std::move(tree), target);
  JsonValue owned = std::move(tree);
  return json_subtree_to_value(owned, target, check);
}

// Can still fail without a check: the JSONB encoder may return an error, and a target other than
// JSON or JSONB is refused.
JsonResult<Value> json_tree_to_value_uninterruptible(JsonValue tree, DataType target) {
  // A local is destroyed on return, whereas a by-value parameter may live until the end of the
  // caller's full expression.
  JsonValue owned = std::move(tree);
  if (target.kind == ValueKind::Json) return Value::json(render_json_text(owned, false));
  if (target.kind == ValueKind::Jsonb) {
    std::vector<std::uint8_t> out;
    if (auto st = encode_jsonb_uninterruptible(owned, out); !st) return json_fail(st.error());
    return Value::jsonb(out);
  }
  return json_fail(json_invalid(fmt::format("cannot serialize JSON to {}", target.to_string())));
}

// Recurses through SQL arrays, with one tick per value visited. SQL NULL becomes a JSON null, also
// as an array element, and JSON or JSONB values become real subtrees instead of quoted strings.
JsonResult<JsonValue> value_to_json_tree(const Value& v, InterruptCheck& check) {
  if (auto st = check.tick(); !st) return json_fail(st.error());
  switch (v.kind()) {
    case ValueKind::Null: return JsonValue::null();
    case ValueKind::Integer: return JsonValue::number(format_i64(v.as_integer()));
    case ValueKind::Real: {
      double x = v.as_real();
      // JSON has no spelling for NaN or infinity, so a REAL holding one is an error. The Vector
      // case below writes null for such an element instead.
      if (!std::isfinite(x)) return json_fail(json_invalid("non-finite number"));
      return JsonValue::number(json_number_text_from_double(x));
    }
    case ValueKind::Text: {
      auto s = copy_json_string(v.as_text(), check);
      if (!s) return json_fail(s.error());
      return JsonValue::string(std::move(*s));
    }
    case ValueKind::Blob: {
      // Polled before and after the loop, not inside it, so a cancellation during the hex
      // conversion is noticed only once the whole blob is done.
      if (auto st = check.poll(); !st) return json_fail(st.error());
      static constexpr char kHex[] = "0123456789abcdef";
      auto b = v.as_bytes();
      std::string s(b.size() * 2, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) {
        // High four bits first, two lowercase digits per byte: 0xAF gives index 10, 'a', then
        // index 15, 'f'. A 3-byte blob thus becomes a 6-character string.
        s[2 * i] = kHex[b[i] >> 4];
        s[2 * i + 1] = kHex[b[i] & 15];
      }
      if (auto st = check.poll(); !st) return json_fail(st.error());
      return JsonValue::string(std::move(s));
    }
    case ValueKind::Boolean: return JsonValue::boolean(v.as_boolean());
    case ValueKind::Json:
    case ValueKind::Jsonb: return json_tree_from_value(v, check);
    case ValueKind::Array: {
      JsonArray out;
      out.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) {
        auto t = value_to_json_tree(e, check);
        if (!t) return t;
        out.push_back(std::move(*t));
      }
      return JsonValue::array(std::move(out));
    }
    case ValueKind::Vector: {
      JsonArray out;
      out.reserve(v.as_vector().size());
      for (float f : v.as_vector()) {
        // Elements are plain floats and don't go through the recursive call, so the loop has to
        // tick for itself.
        if (auto st = check.tick(); !st) return json_fail(st.error());
        double d = f;
        out.push_back(std::isfinite(d) ? JsonValue::number(json_number_text_from_double(d)) : JsonValue::null());
      }
      return JsonValue::array(std::move(out));
    }
    default: {
      // TIME, DATE, TIMESTAMP, INTERVAL, TSVECTOR, TSQUERY: their display text.
      std::string s;
      format_value_literal(v, s);
      return JsonValue::string(std::move(s));
    }
  }
}

// TEXT is always a single key and is never parsed, so the text '["a"]' names one key of five
// characters. The same characters as JSON give the key a. An empty JSON array gives an empty list.
JsonResult<std::vector<std::string>> json_key_list_from_value(const Value& v, InterruptCheck& check) {
  std::vector<std::string> keys;
  if (v.is(ValueKind::Text)) {
    keys.emplace_back(v.as_text());
    return keys;
  }
  if (!is_json_kind(v)) {
    // An SQL array of texts is the PostgreSQL spelling of a key list; here the
    // keys come as JSON.
    std::string got = value_type_text(v);
    if (v.is(ValueKind::Array)) got += " (write the keys as a JSON array, such as '[\"a\",\"z\"]'::jsonb)";
    return json_fail(json_type_mismatch("TEXT key or JSON array of keys", std::move(got)));
  }
  auto tree = json_tree_from_value(v, check);
  if (!tree) return json_fail(tree.error());
  if (tree->kind() != JsonValue::Array) return json_fail(json_invalid("expected JSON text array"));
  keys.reserve(tree->as_array().size());
  for (const JsonValue& e : tree->as_array()) {
    auto s = json_key_list_next(e, check);
    if (!s) return json_fail(s.error());
    keys.push_back(std::move(*s));
  }
  return keys;
}

JsonResult<std::string> json_key_list_next(const JsonValue& element, InterruptCheck& check) {
  if (auto st = check.tick(); !st) return json_fail(st.error());
  // One element that isn't a string, null included, makes json_key_list_from_value fail as a
  // whole; no element is skipped or converted.
  if (element.kind() != JsonValue::String) return json_fail(json_invalid("array elements must be strings"));
  return copy_json_string(element.as_string(), check);
}

// Turns the path operand into segments. The SQL kind decides the meaning: TEXT '0' is a key named
// 0, INTEGER 0 is an array index. In a JSON array each element decides for itself, so ["a",0,"1"]
// gives key a, index 0, key 1.
JsonResult<JsonPathSegments> json_path_segments_from_value(const Value& v, InterruptCheck& check) {
  if (v.is(ValueKind::Text)) {
    std::string_view t = v.as_text();
    // Tested first because front() and back() below are undefined on an empty view. Empty text is
    // the key with the empty name, not an empty path.
    if (t.empty()) return JsonPathSegments{PathSegment::make_key("")};
    if (t.front() == '$') return parse_simple_json_path(t, check);
    // Needs both braces: "{a,b}" has 5 characters, so substr(1, 3) passes on "a,b". "{a" fails the
    // test and falls through to become a plain key with that exact name, as does "a.b", which is
    // not split at the dot.
    if (t.size() >= 2 && t.front() == '{' && t.back() == '}') return parse_brace_path(t.substr(1, t.size() - 2), check);
    auto k = copy_json_string(t, check);
    if (!k) return json_fail(k.error());
    return JsonPathSegments{PathSegment::make_key(std::move(*k))};
  }
  if (v.is(ValueKind::Integer)) return JsonPathSegments{PathSegment::make_index(v.as_integer())};
  if (!is_json_kind(v)) return json_fail(json_type_mismatch("TEXT or path array", value_type_text(v)));
  auto tree = json_tree_from_value(v, check);
  if (!tree) return json_fail(tree.error());
  if (tree->kind() != JsonValue::Array) return json_fail(json_invalid("path must be a JSON array"));
  JsonPathSegments out;
  for (JsonValue& e : tree->as_array()) {
    if (auto st = check.tick(); !st) return json_fail(st.error());
    if (e.kind() == JsonValue::String) {
      // The string can be moved out because the tree is a local copy that is dropped on return.
      out.push_back(PathSegment::make_key(std::move(e.as_string())));
    } else if (e.kind() == JsonValue::Number) {
      std::int64_t i;
      // The number is converted from its text, and one that can't be read as a 64-bit integer ends
      // the call with an error.
      if (!json_text_to_i64(e.number_text(), i)) return json_fail(json_invalid("path index out of range"));
      out.push_back(PathSegment::make_index(i));
    } else {
      return json_fail(json_invalid("path segments must be strings or integers"));
    }
  }
  return out;
}

JsonResult<Value> eval_json_contains(const Value& left, const Value& right, bool contained_by,
                                     const core::CancelToken* cancel) {
  if (auto st = check_cancel_flag(cancel); !st) return json_fail(st.error());
  InterruptCheck check(cancel);
  // Both directions share one test, "a contains b"; contained_by only swaps the roles. The
  // operands themselves are still decoded left first below, so when both are malformed the left
  // one's error is reported either way.
  const Value& a = contained_by ? right : left;
  const Value& b = contained_by ? left : right;
  // Two JSONB operands are compared on their bytes without building trees. If either one is JSON,
  // both are turned into trees.
  if (left.is(ValueKind::Jsonb) && right.is(ValueKind::Jsonb)) {
    auto r = cancel != nullptr ? jsonb_contains(a.as_bytes(), b.as_bytes(), check)
                               : jsonb_contains_uninterruptible(a.as_bytes(), b.as_bytes());
    if (!r) return json_fail(r.error());
    return finish(Value::boolean(*r), cancel);
  }
  auto lt = json_tree_from_value(left, check);
  if (!lt) return json_fail(lt.error());
  auto rt = json_tree_from_value(right, check);
  if (!rt) return json_fail(rt.error());
  const JsonValue& ta = contained_by ? *rt : *lt;
  const JsonValue& tb = contained_by ? *lt : *rt;
  auto r = json_tree_contains(ta, tb, check);
  if (!r) return json_fail(r.error());
  return finish(Value::boolean(*r), cancel);
}

JsonResult<Value> eval_json_delete_path(const Value& left, const Value& path, const core::CancelToken* cancel) {
  if (auto st = check_cancel_flag(cancel); !st) return json_fail(st.error());
  if (!is_json_kind(left)) return json_fail(json_type_mismatch("JSON or JSONB", value_type_text(left)));
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(left, check);
  if (!tree) return json_fail(tree.error());
  // The path is read after the left operand, so a malformed document is reported before a
  // malformed path.
  auto segs = json_path_segments_from_value(path, check);
  if (!segs) return json_fail(segs.error());
  if (auto st = json_delete_at_path(*tree, *segs, check); !st) return json_fail(st.error());
  // The deletion changed only the decoded copy. The result takes the type of the left operand, so
  // JSON stays JSON and JSONB stays JSONB.
  return finish(json_tree_to_value_checked(std::move(*tree), value_data_type(left), check), cancel);
}

JsonResult<Value> eval_json_subtract(const Value& left, const Value& right, const core::CancelToken* cancel) {
  if (auto st = check_cancel_flag(cancel); !st) return json_fail(st.error());
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(left, check);
  if (!tree) return json_fail(tree.error());
  // The SQL kind of the right operand picks the operation: TEXT '1' removes by name, INTEGER 1
  // removes the array element at index 1.
  if (right.is(ValueKind::Text)) {
    if (auto st = json_remove_key(*tree, right.as_text(), check); !st) return json_fail(st.error());
  } else if (right.is(ValueKind::Integer)) {
    // Returns nothing and takes no check, so a cancellation during the removal surfaces only in
    // the steps after it.
    json_remove_index(*tree, right.as_integer());
  }
  return finish(json_tree_to_value_checked(std::move(*tree), value_data_type(left), check), cancel);
}

JsonResult<Value> eval_json_concat(const Value& left, const Value& right, const core::CancelToken* cancel) {
  if (auto st = check_cancel_flag(cancel); !st) return json_fail(st.error());
  InterruptCheck check(cancel);
  auto lt = json_tree_from_value(left, check);
  if (!lt) return json_fail(lt.error());
  auto rt = json_tree_from_value(right, check);
  if (!rt) return json_fail(rt.error());
  // One JSONB operand is enough to make the result JSONB; only JSON with JSON stays JSON. The type
  // is taken from the SQL operands because the trees no longer show which form they came from.
  DataType type = (left.is(ValueKind::Jsonb) || right.is(ValueKind::Jsonb)) ? DataType(ValueKind::Jsonb)
                                                                           : DataType(ValueKind::Json);
  // Both trees are given up here and must not be used afterwards; the joined tree is the only one
  // left to serialize.
  auto joined = json_concat(std::move(*lt), std::move(*rt), check);
  if (!joined) return json_fail(joined.error());
  return finish(json_tree_to_value_checked(std::move(*joined), type, check), cancel);
}

}  // namespace quorvel::sql
