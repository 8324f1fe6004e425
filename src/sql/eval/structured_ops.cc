#include "sql/eval/structured_ops.h"

#include <cmath>
#include <string>

#include "sql/json/json.h"
#include "sql/json/json_sql.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

bool is_json(const Value& v) noexcept { return v.is(ValueKind::Json) || v.is(ValueKind::Jsonb); }

// The member an -> or ->> operand selects: an object by TEXT key, an array
// by INTEGER position (negative counts from the end); nothing otherwise.
const JsonValue* select_member(const JsonValue& tree, const Value& key) noexcept {
  if (tree.kind() == JsonValue::Object && key.is(ValueKind::Text)) return tree.as_object().find(key.as_text());
  if (tree.kind() == JsonValue::Array && key.is(ValueKind::Integer)) {
    const auto& a = tree.as_array();
    std::int64_t i = key.as_integer();
    if (i < 0) i += static_cast<std::int64_t>(a.size());
    if (i < 0 || i >= static_cast<std::int64_t>(a.size())) return nullptr;
    return &a[static_cast<std::size_t>(i)];
  }
  return nullptr;
}

// ->> and #>>: null is NULL, a string its text, anything else compact JSON.
SqlResult<Value> member_as_text(const JsonValue& m, InterruptCheck& check) {
  if (m.is_null()) return Value::null();
  if (m.kind() == JsonValue::String) return Value::text(m.as_string());
  auto text = render_json_text(m, false, check);
  if (!text) return sql_fail(std::move(text.error()));
  return Value::text(std::move(*text));
}

SqlResult<Value> finish(SqlResult<Value> r, const core::CancelToken* cancel) {
  if (r && core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  return r;
}

SqlResult<Value> json_get(const Value& left, BinaryOpKind op, const Value& right, const core::CancelToken* cancel) {
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(left, check);
  if (!tree) return sql_fail(std::move(tree.error()));
  const JsonValue* found = nullptr;
  if (op == BinaryOpKind::JsonGet || op == BinaryOpKind::JsonGetText) {
    found = select_member(*tree, right);
  } else {
    auto path = json_path_segments_from_value(right, check);
    if (!path) return sql_fail(std::move(path.error()));
    auto at = json_value_at_path(*tree, *path, check);
    if (!at) return sql_fail(std::move(at.error()));
    found = *at;
  }
  if (found == nullptr) return Value::null();
  if (op == BinaryOpKind::JsonGetText || op == BinaryOpKind::JsonPathText) return member_as_text(*found, check);
  return json_subtree_to_value(*found, value_data_type(left), check);
}

}  // namespace

SqlResult<Value> vector_distance_op(const Value& left, const Value& right, VectorMetric metric) {
  if (left.is_null() || right.is_null()) return Value::null();
  if (!left.is(ValueKind::Vector) || !right.is(ValueKind::Vector)) {
    return sql_fail(SqlError::type_mismatch(
        "VECTOR", value_data_type(left).to_string() + " vs " + value_data_type(right).to_string()));
  }
  const auto a = left.as_vector(), b = right.as_vector();
  if (a.size() != b.size()) {
    return fail_invalid("vector dimension mismatch: " + std::to_string(a.size()) + " vs " + std::to_string(b.size()));
  }
  double dot = 0.0, na = 0.0, nb = 0.0, sq = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
    sq += (x - y) * (x - y);
  }
  switch (metric) {
    case VectorMetric::L2: return Value::real(std::sqrt(sq));
    case VectorMetric::InnerProduct: return Value::real(-dot);
    default: {
      const double denom = std::sqrt(na) * std::sqrt(nb);
      if (denom == 0.0) return Value::null();
      return Value::real(1.0 - dot / denom);
    }
  }
}

SqlResult<Value> tsvector_concat(const Value& left, const Value& right, const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return sql_fail(std::move(c.error()));
  const std::size_t a = left.as_bytes().size(), b = right.as_bytes().size();
  if (a == 0 || b == 0) return fail_invalid("empty tsvector");
  if (a < 5 || b < 5) return fail_invalid("truncated tsvector header");
  return sql_fail(SqlError::unsupported("TSVECTOR concatenation is not supported yet"));
}

SqlResult<Value> eval_json_operator(const Value& left, BinaryOpKind op, const Value& right,
                                    const core::CancelToken* cancel) {
  if (auto c = check_cancel(cancel); !c) return sql_fail(std::move(c.error()));
  switch (op) {
    case BinaryOpKind::JsonGet:
    case BinaryOpKind::JsonGetText:
    case BinaryOpKind::JsonPath:
    case BinaryOpKind::JsonPathText:
      return finish(json_get(left, op, right, cancel), cancel);
    case BinaryOpKind::JsonContains: return eval_json_contains(left, right, false, cancel);
    case BinaryOpKind::JsonContainedBy: return eval_json_contains(left, right, true, cancel);
    case BinaryOpKind::JsonHasKey: return json_has_key(left, right, cancel);
    case BinaryOpKind::JsonHasAnyKey: return json_has_any_key(left, right, cancel);
    case BinaryOpKind::JsonHasAllKeys: return json_has_all_keys(left, right, cancel);
    case BinaryOpKind::JsonDeletePath: return eval_json_delete_path(left, right, cancel);
    case BinaryOpKind::JsonPathMatch:
      if (!is_json(left)) return sql_fail(SqlError::unsupported("full-text search is not supported yet"));
      [[fallthrough]];
    default:
      return sql_fail(SqlError::unsupported(std::string("JSON path operator ") + binary_op_sql(op) +
                                            " is not supported yet"));
  }
}

}  // namespace quorvel::sql
