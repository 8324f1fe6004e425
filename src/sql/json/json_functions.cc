// JSON construction, inspection, key-test, extraction and modification
// functions. Each call checks the flag on entry and again once its result is
// ready, and drops the result when the statement was cancelled meanwhile.
#include "fmt/format.h"
#include "sql/json/json_sql.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {

namespace {

// Evaluates JSON SQL functions over Value arguments and returns a Value or an SqlError. A call
// runs its body inside framed; the body turns its arguments into JsonValue trees, reads, edits or
// combines them, and renders the outcome as text, a number, a boolean or the requested
// result_type. The type, length and single-key tests work on the raw bytes when the document is
// JSONB, so they build no tree for it. An error from a step ends the body at once and is passed
// on, except that the validity test turns an invalid-value error into false. Set and insert share
// one body and differ in a mode flag.
template <class F>
JsonResult<Value> framed(const core::CancelToken* cancel, F&& body) {
  if (core::cancelled(cancel)) return json_fail(json_interrupted());
  JsonResult<Value> r = body();
  // A body that already failed keeps its own error, even when the flag has been set meanwhile;
  // only a finished result is replaced by the interruption.
  if (r && core::cancelled(cancel)) return json_fail(json_interrupted());
  return r;
}

// Text result of an extraction: strings without quotes, JSON null as SQL NULL,
// everything else as compact JSON.
JsonResult<Value> extracted_text(const JsonValue& v, InterruptCheck& check) {
  // A JSON null and a missing path both reach the SQL caller as NULL, so the text result cannot
  // tell them apart.
  if (v.is_null()) return Value::null();
  // The string's own characters are returned, not a JSON literal: the value "x" comes out as x,
  // whereas the array ["x"] keeps its quotes through the renderer below.
  if (v.kind() == JsonValue::String) return Value::text(v.as_string());
  auto t = render_json_text(v, false, check);
  if (!t) return json_fail(t.error());
  return Value::text(std::move(*t));
}

// Walks a JSONB container's nodes, counting them; members count key and value.
JsonResult<Value> jsonb_length(std::span<const std::uint8_t> bytes, JsonbType want, const char* message,
                               InterruptCheck& check) {
  // The header read also checks that the payload fits in the bytes, which is what makes the
  // subspan below stay in range.
  auto h = read_jsonb_header(bytes);
  if (!h) return json_fail(h.error());
  if (h->type != want) return json_fail(json_invalid(message));
  auto p = bytes.subspan(h->header_len, static_cast<std::size_t>(h->payload_len));
  std::int64_t count = 0;
  std::size_t pos = 0;
  // An object's payload alternates key node and value node, so {"a":1,"b":2} holds four nodes and
  // counts as 2.
  const int nodes_per_item = want == JsonbType::Object ? 2 : 1;
  while (pos < p.size()) {
    if (auto st = check.tick(); !st) return json_fail(st.error());
    for (int i = 0; i < nodes_per_item; ++i) {
      // Only the node's whole length is needed: a nested container is stepped over in one move and
      // its content is not looked at. A node that cannot be measured ends the count with an error.
      auto n = jsonb_node_span(p.subspan(pos));
      if (!n) return json_fail(n.error());
      pos += static_cast<std::size_t>(*n);
    }
    ++count;
  }
  return Value::integer(count);
}

// The shared body of set and insert. The meaning of flag depends on the mode: with insert_mode it
// asks for insertion after the addressed element, without it for the creation of a missing target.
JsonResult<Value> set_or_insert(const Value& target, const Value& path, const Value& new_value, bool insert_mode,
                                bool flag, DataType result_type, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(target, check);
    if (!tree) return json_fail(tree.error());
    auto segs = json_path_segments_from_value(path, check);
    if (!segs) return json_fail(segs.error());
    // A TEXT argument is read as JSON source, not as a string value: the SQL text 5 gives the
    // number 5, and a bare word such as abc fails to parse. Other kinds are converted from their
    // SQL value.
    auto nv = new_value.is(ValueKind::Text) ? parse_json_text(new_value.as_text(), check)
                                            : value_to_json_tree(new_value, check);
    if (!nv) return json_fail(nv.error());
    // json_set_at_path takes no check of its own, so the flag is polled right before and right
    // after it.
    if (auto st = check.poll(); !st) return json_fail(st.error());
    if (auto st = json_set_at_path(*tree, *segs, std::move(*nv), insert_mode, flag); !st) return json_fail(st.error());
    if (auto st = check.poll(); !st) return json_fail(st.error());
    return json_tree_to_value_checked(std::move(*tree), result_type, check);
  });
}

}  // namespace

// Converts through value_to_json_tree, which takes an SQL value, not through json_tree_from_value,
// which the functions below use for their document arguments.
JsonResult<Value> eval_to_json(const Value& v, DataType result_type, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    auto tree = value_to_json_tree(v, check);
    if (!tree) return json_fail(tree.error());
    return json_tree_to_value_checked(std::move(*tree), result_type, check);
  });
}

// One argument is an array of alternating keys and values; two arguments are parallel lists of
// keys and values. The result type is fixed to JSON here, while the build functions take theirs
// from the caller.
JsonResult<Value> eval_json_object(std::span<const Value> args, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    JsonObject obj;
    if (args.size() == 1) {
      auto tree = json_tree_from_value(args[0], check);
      if (!tree) return json_fail(tree.error());
      if (tree->kind() != JsonValue::Array) return json_fail(json_invalid("json_object expects text array"));
      JsonArray& a = tree->as_array();
      // The array is taken in pairs: ["a",1,"b",2] gives a with 1 at i = 0 and b with 2 at i = 2.
      // Testing i + 1 keeps the access to the value within the array.
      for (std::size_t i = 0; i + 1 < a.size(); i += 2) {
        if (auto st = check.tick(); !st) return json_fail(st.error());
        if (a[i].kind() != JsonValue::String) return json_fail(json_invalid("json_object key must be string"));
        // The tree belongs to this call and is not used afterwards, so key and value can be moved
        // out of it.
        obj.put(std::move(a[i].as_string()), std::move(a[i + 1]));
      }
    } else if (args.size() == 2) {
      auto keys = json_key_list_from_value(args[0], check);
      if (!keys) return json_fail(keys.error());
      auto vals = json_key_list_from_value(args[1], check);
      if (!vals) return json_fail(vals.error());
      // Both lists are indexed with the same i below, so the lengths have to agree before the loop
      // starts.
      if (keys->size() != vals->size())
        return json_fail(json_invalid("json_object: keys and values must be same length"));
      for (std::size_t i = 0; i < keys->size(); ++i) {
        if (auto st = check.tick(); !st) return json_fail(st.error());
        // Values in this form become JSON strings whatever they look like: the key a with the
        // value 1 gives {"a":"1"}. The one-argument form keeps the element's JSON type.
        obj.put(std::move((*keys)[i]), JsonValue::string(std::move((*vals)[i])));
      }
    } else {
      return json_fail(json_invalid("json_object requires 1 or 2 arguments"));
    }
    return json_tree_to_value_checked(JsonValue::object(std::move(obj)), DataType(ValueKind::Json), check);
  });
}

// Each argument becomes one element in argument order, and no arguments give an empty array. One
// failed conversion fails the whole call.
JsonResult<Value> eval_json_build_array(std::span<const Value> args, DataType result_type,
                                        const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    JsonArray out;
    out.reserve(args.size());
    for (const Value& a : args) {
      auto t = value_to_json_tree(a, check);
      if (!t) return json_fail(t.error());
      out.push_back(std::move(*t));
    }
    return json_tree_to_value_checked(JsonValue::array(std::move(out)), result_type, check);
  });
}

JsonResult<Value> eval_json_build_object(std::span<const Value> args, DataType result_type,
                                         const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    // The even count is checked first because the loop reads args[i + 1] without another test.
    if (args.size() % 2 != 0)
      return json_fail(json_invalid("jsonb_build_object requires an even number of arguments"));
    InterruptCheck check(cancel);
    JsonObject obj;
    for (std::size_t i = 0; i < args.size(); i += 2) {
      if (auto st = check.tick(); !st) return json_fail(st.error());
      const Value& k = args[i];
      // A NULL key drops its pair; the value beside it is not converted, so it cannot cause an
      // error either.
      if (k.is_null()) continue;
      std::string key;
      // A text key is used as it stands. Other kinds go through the SQL literal formatter to
      // obtain a key text.
      if (k.is(ValueKind::Text))
        key.assign(k.as_text());
      else
        format_value_literal(k, key);
      auto v = value_to_json_tree(args[i + 1], check);
      if (!v) return json_fail(v.error());
      obj.put(std::move(key), std::move(*v));
    }
    return json_tree_to_value_checked(JsonValue::object(std::move(obj)), result_type, check);
  });
}

// For JSONB the root header alone decides the answer, so the cost does not grow with the document.
// Other input is turned into a tree first, and fails if that fails.
JsonResult<Value> eval_json_typeof(const Value& v, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
    if (v.is(ValueKind::Jsonb)) {
      auto h = read_jsonb_header(v.as_bytes());
      if (!h) return json_fail(h.error());
      // Maps the eight JsonbType codes to the six names: True (1) and False (2) both give index 1,
      // "boolean", and Integer (3) and Real (4) both give index 2, "number". It must change
      // together with that enum.
      static constexpr int kByType[] = {0, 1, 1, 2, 2, 3, 4, 5};
      return Value::text(kNames[kByType[static_cast<int>(h->type)]]);
    }
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(v, check);
    if (!tree) return json_fail(tree.error());
    // The tree's kind is used directly as an index, so the order of kNames has to match the order
    // of the JsonValue kinds.
    return Value::text(kNames[tree->kind()]);
  });
}

JsonResult<Value> eval_json_array_length(const Value& v, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    static constexpr const char* kMsg = "jsonb_array_length called on non-array";
    InterruptCheck check(cancel);
    // JSONB is counted by stepping over its nodes; the tree route below is for the other kinds.
    // Both use the same message for a value that is not an array.
    if (v.is(ValueKind::Jsonb)) return jsonb_length(v.as_bytes(), JsonbType::Array, kMsg, check);
    auto tree = json_tree_from_value(v, check);
    if (!tree) return json_fail(tree.error());
    if (tree->kind() != JsonValue::Array) return json_fail(json_invalid(kMsg));
    return Value::integer(static_cast<std::int64_t>(tree->as_array().size()));
  });
}

JsonResult<Value> eval_json_object_length(const Value& v, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    static constexpr const char* kMsg = "jsonb_object_length called on non-object";
    InterruptCheck check(cancel);
    // The same two routes as for arrays, with members counted, not nodes.
    if (v.is(ValueKind::Jsonb)) return jsonb_length(v.as_bytes(), JsonbType::Object, kMsg, check);
    auto tree = json_tree_from_value(v, check);
    if (!tree) return json_fail(tree.error());
    if (tree->kind() != JsonValue::Object) return json_fail(json_invalid(kMsg));
    return Value::integer(static_cast<std::int64_t>(tree->as_object().size()));
  });
}

JsonResult<Value> eval_json_valid(const Value& v, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    // NULL stays NULL. Values that are neither TEXT nor JSON answer false without an attempt to
    // parse them.
    if (v.is_null()) return Value::null();
    if (!v.is(ValueKind::Text) && !v.is(ValueKind::Json)) return Value::boolean(false);
    InterruptCheck check(cancel);
    auto tree = parse_json_text(v.as_text(), check);
    if (tree) return Value::boolean(true);
    // Only an invalid-value error means that the text is not JSON. Any other error, such as an
    // interruption during the parse, has to go on as an error and must not be reported as false.
    if (tree.error().is(SqlError::Kind::InvalidValue)) return Value::boolean(false);
    return json_fail(tree.error());
  });
}

// The result is TEXT for any accepted document, since the indentation exists only in the text
// form.
JsonResult<Value> eval_json_pretty(const Value& v, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(v, check);
    if (!tree) return json_fail(tree.error());
    auto text = render_json_text(*tree, true, check);
    if (!text) return json_fail(text.error());
    return Value::text(std::move(*text));
  });
}

JsonResult<Value> json_has_key(const Value& doc, const Value& key, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    // The key is checked before the document is read, so a key of the wrong type is reported even
    // if the document is malformed too.
    if (!key.is(ValueKind::Text)) return json_fail(json_type_mismatch("TEXT key", value_type_text(key)));
    InterruptCheck check(cancel);
    if (doc.is(ValueKind::Jsonb)) {
      auto r = jsonb_has_key(doc.as_bytes(), key.as_text(), check);
      if (!r) return json_fail(r.error());
      return Value::boolean(*r);
    }
    auto tree = json_tree_from_value(doc, check);
    if (!tree) return json_fail(tree.error());
    auto r = json_tree_has_key(*tree, key.as_text(), check);
    if (!r) return json_fail(r.error());
    return Value::boolean(*r);
  });
}

JsonResult<Value> json_has_any_key(const Value& doc, const Value& keys, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(doc, check);
    if (!tree) return json_fail(tree.error());
    // Both arguments are decoded before the document's kind is looked at, so a bad key list is an
    // error even when the answer would be false.
    auto list = json_key_list_from_value(keys, check);
    if (!list) return json_fail(list.error());
    if (tree->kind() != JsonValue::Object) return Value::boolean(false);
    for (const std::string& k : *list) {
      if (auto st = check.tick(); !st) return json_fail(st.error());
      if (tree->as_object().find(k) != nullptr) return Value::boolean(true);
    }
    // Reached when no listed key was found, which includes an empty list.
    return Value::boolean(false);
  });
}

JsonResult<Value> json_has_all_keys(const Value& doc, const Value& keys, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(doc, check);
    if (!tree) return json_fail(tree.error());
    auto list = json_key_list_from_value(keys, check);
    if (!list) return json_fail(list.error());
    // With an empty list nothing is missing, so the answer is true for a document of any kind, in
    // line with the loop below, which an empty list passes straight through.
    if (tree->kind() != JsonValue::Object) return Value::boolean(list->empty());
    for (const std::string& k : *list) {
      if (auto st = check.tick(); !st) return json_fail(st.error());
      if (tree->as_object().find(k) == nullptr) return Value::boolean(false);
    }
    return Value::boolean(true);
  });
}

// The document {"a":[10,20]} with the path $.a[-1] gives the segments key a and index -1; the
// index becomes 1 and the result is the text 20. A path that leads nowhere gives NULL, not an
// error.
JsonResult<Value> eval_json_extract(const Value& doc, const Value& path, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    if (!path.is(ValueKind::Text)) return json_fail(json_type_mismatch("TEXT path", value_type_text(path)));
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(doc, check);
    if (!tree) return json_fail(tree.error());
    auto segs = parse_simple_json_path(path.as_text(), check);
    if (!segs) return json_fail(segs.error());
    auto at = json_value_at_path(*tree, *segs, check);
    if (!at) return json_fail(at.error());
    if (*at == nullptr) return Value::null();
    return extracted_text(**at, check);
  });
}

// Takes the path as separate arguments after the document and descends one level per argument.
// With the document alone, the whole document is the result. A NULL document or a NULL step gives
// NULL.
JsonResult<Value> eval_json_extract_path(std::span<const Value> args, DataType result_type, bool as_text,
                                         const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    if (args.empty() || args[0].is_null()) return Value::null();
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(args[0], check);
    if (!tree) return json_fail(tree.error());
    JsonValue cur = std::move(*tree);
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (auto st = check.tick(); !st) return json_fail(st.error());
      const Value& a = args[i];
      if (a.is_null()) return Value::null();
      std::string step;
      if (a.is(ValueKind::Text))
        step.assign(a.as_text());
      else
        format_value_literal(a, step);
      // On an object the step is always a key, even when it consists of digits; on an array it has
      // to read as an integer.
      if (cur.kind() == JsonValue::Object) {
        JsonValue* m = cur.as_object().find(step);
        if (m == nullptr) return Value::null();
        // The member lives inside cur, so it is moved to a local first. Assigning it to cur
        // directly would overwrite the tree that still owns the source.
        JsonValue next = std::move(*m);  // moved out, not copied
        cur = std::move(next);
      } else if (cur.kind() == JsonValue::Array) {
        std::int64_t idx;
        // Text that is no integer is an error here, whereas a missing key or an index out of range
        // gives NULL.
        if (!json_text_to_i64(step, idx)) return json_fail(json_invalid(fmt::format("array path key not integer: {}", step)));
        auto len = static_cast<std::int64_t>(cur.as_array().size());
        // Negative indexes count from the end: with three elements -1 becomes 2, and -4 becomes -1
        // and so gives NULL.
        if (idx < 0) idx += len;
        if (idx < 0 || idx >= len) return Value::null();
        JsonValue next = std::move(cur.as_array()[static_cast<std::size_t>(idx)]);
        cur = std::move(next);
      } else {
        // A scalar has nothing to descend into, so steps left over after reaching one give NULL.
        return Value::null();
      }
    }
    if (as_text) return extracted_text(cur, check);
    return json_tree_to_value_checked(std::move(cur), result_type, check);
  });
}

JsonResult<Value> eval_json_set(const Value& target, const Value& path, const Value& new_value, bool create_missing,
                                DataType result_type, const core::CancelToken* cancel) {
  return set_or_insert(target, path, new_value, false, create_missing, result_type, cancel);
}

JsonResult<Value> eval_json_insert(const Value& target, const Value& path, const Value& new_value, bool insert_after,
                                   DataType result_type, const core::CancelToken* cancel) {
  return set_or_insert(target, path, new_value, true, insert_after, result_type, cancel);
}

// The nulls are removed from the decoded tree in place, and the tree is then converted to
// result_type; on an interruption the partly stripped tree is discarded with the call.
JsonResult<Value> eval_json_strip_nulls(const Value& doc, DataType result_type, const core::CancelToken* cancel) {
  return framed(cancel, [&]() -> JsonResult<Value> {
    InterruptCheck check(cancel);
    auto tree = json_tree_from_value(doc, check);
    if (!tree) return json_fail(tree.error());
    if (auto st = strip_json_nulls(*tree, check); !st) return json_fail(st.error());
    return json_tree_to_value_checked(std::move(*tree), result_type, check);
  });
}

}  // namespace quorvel::sql
