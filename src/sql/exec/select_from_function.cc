/*
 * Turns a JSON function call in FROM into stored rows plus a copy of the statement that reads them
 * by name. materialize_from_function checks the name, evaluates the arguments and passes them to
 * set_returning_function_rows, which parses the JSON argument and appends one row per member or
 * element. The srf_kind table steers this: a name's shape fixes the output columns and the JSON
 * kind required, and its value form fixes how srf_value converts an item. Errors and cancellation
 * leave through the result type, so no partial relation gets out.
 */
#include "sql/exec/select_from_function.h"

#include <fmt/format.h>

#include "sql/exec/pipeline.h"
#include "sql/json/json_sql.h"

namespace quorvel::sql {

namespace {

enum class SrfShape : std::uint8_t { Each, Keys, Elements };
enum class SrfValue : std::uint8_t { Json, Jsonb, Text };

struct SrfKind {
  SrfShape shape;
  SrfValue value;
};

// Matches exactly, so the name must already have gone through upper_ascii. No match is not an
// error here; the callers word their own.
std::optional<SrfKind> srf_kind(std::string_view upper) {
  struct Entry {
    const char* name;
    SrfKind kind;
  };
  static const Entry kEntries[] = {
      {"JSON_EACH", {SrfShape::Each, SrfValue::Json}},
      {"JSONB_EACH", {SrfShape::Each, SrfValue::Jsonb}},
      {"JSON_EACH_TEXT", {SrfShape::Each, SrfValue::Text}},
      {"JSONB_EACH_TEXT", {SrfShape::Each, SrfValue::Text}},
      {"JSON_OBJECT_KEYS", {SrfShape::Keys, SrfValue::Text}},
      {"JSONB_OBJECT_KEYS", {SrfShape::Keys, SrfValue::Text}},
      {"JSON_ARRAY_ELEMENTS", {SrfShape::Elements, SrfValue::Json}},
      {"JSONB_ARRAY_ELEMENTS", {SrfShape::Elements, SrfValue::Jsonb}},
      {"JSON_ARRAY_ELEMENTS_TEXT", {SrfShape::Elements, SrfValue::Text}},
      {"JSONB_ARRAY_ELEMENTS_TEXT", {SrfShape::Elements, SrfValue::Text}},
  };
  for (const Entry& e : kEntries) {
    if (upper == e.name) return e.kind;
  }
  return std::nullopt;
}

// Changes only the bytes a to z, whatever the locale: 'e' is 101 and becomes 69, 'E'.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return out;
}

// A member or element as the function's value column holds it.
SqlResult<Value> srf_value(const JsonValue& v, SrfValue kind, InterruptCheck& check) {
  if (kind == SrfValue::Json) return json_subtree_to_value(v, DataType(ValueKind::Json), check);
  if (kind == SrfValue::Jsonb) return json_subtree_to_value(v, DataType(ValueKind::Jsonb), check);
  // Only the text form turns a JSON null into SQL NULL itself; the two forms above hand it to
  // json_subtree_to_value like any other node.
  if (v.is_null()) return Value();
  // A string gives its content directly, not its quoted JSON spelling.
  if (v.kind() == JsonValue::String) return Value::text(v.as_string());
  auto j = json_subtree_to_value(v, DataType(ValueKind::Json), check);
  if (!j) return std::unexpected(j.error());
  return Value::text(j->as_text());
}

}  // namespace

SqlResult<MaterializedRelation> set_returning_function_rows(std::string_view name, std::span<const Value> args,
                                                            const core::CancelToken* cancel) {
  const std::string upper = upper_ascii(name);
  auto kind = srf_kind(upper);
  if (!kind) return sql_fail(SqlError::unsupported(fmt::format("set-returning function: {}", name)));
  if (args.size() != 1) return fail_invalid(fmt::format("{} requires 1 argument", upper));
  MaterializedRelation rel;
  switch (kind->shape) {
    case SrfShape::Each: rel.columns = {"key", "value"}; break;
    case SrfShape::Keys: rel.columns = {"key"}; break;
    case SrfShape::Elements: rel.columns = {"value"}; break;
  }
  // Both follow the columns just chosen: width 2 for Each, 1 for Keys and Elements.
  rel.collations.assign(rel.columns.size(), Collation::Binary);
  rel.rows = RowTable(rel.columns.size());
  // An SQL NULL argument gives the columns with no rows, ahead of parsing and of the array or
  // object check.
  if (args[0].is_null()) return rel;
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(args[0], check);
  if (!tree) return std::unexpected(tree.error());
  if (kind->shape == SrfShape::Elements) {
    if (tree->kind() != JsonValue::Array) return fail_invalid(fmt::format("{} requires JSON array", upper));
    const JsonArray& items = tree->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
      auto v = srf_value(items[i], kind->value, check);
      if (!v) return std::unexpected(v.error());
      rel.rows.append_row()[0] = std::move(*v);
    }
    return rel;
  }
  // What is left is Each or Keys, and both walk an object's members.
  if (tree->kind() != JsonValue::Object) return fail_invalid(fmt::format("{} requires JSON object", upper));
  std::size_t i = 0;
  for (const JsonMember& m : tree->as_object()) {
    if (auto c = check_cancel_every_256(i++, cancel); !c) return std::unexpected(c.error());
    // The row is appended before its value is converted; if the conversion fails, the whole
    // relation is dropped with it.
    auto row = rel.rows.append_row();
    row[0] = Value::text(m.first);
    // Keys rows have a single slot, so row[1] below exists only for Each.
    if (kind->shape == SrfShape::Keys) continue;
    auto v = srf_value(m.second, kind->value, check);
    if (!v) return std::unexpected(v.error());
    row[1] = std::move(*v);
  }
  return rel;
}

SqlResult<std::optional<FromFunctionRewrite>> materialize_from_function(const SelectStmt& stmt,
                                                                        const CteMap& relations,
                                                                        std::span<const Value> params,
                                                                        const core::CancelToken* cancel) {
  if (!stmt.from_args || stmt.from_args->empty()) return std::nullopt;
  const std::string upper = upper_ascii(stmt.from);
  // The name is settled before any argument is evaluated, so an unknown function reports itself
  // and not an argument error.
  if (!srf_kind(upper)) {
    if (upper == "JSONB_POPULATE_RECORD" || upper == "JSONB_POPULATE_RECORDSET") {
      return sql_fail(SqlError::unsupported(fmt::format("{} in FROM is not supported yet", upper)));
    }
    return sql_fail(SqlError::unsupported(fmt::format("table function: {}", stmt.from)));
  }
  if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
  const RowEvalEnv env{params, cancel};
  std::vector<Value> args;
  for (const Expr& a : *stmt.from_args) {
    auto v = eval_constant(a, env);
    if (!v) return std::unexpected(v.error());
    args.push_back(std::move(*v));
  }
  auto rel = set_returning_function_rows(stmt.from, args, cancel);
  if (!rel) return std::unexpected(rel.error());
  // Both members are copies; the caller's statement and CTE map stay as they were.
  FromFunctionRewrite out{stmt, relations.clone()};
  const std::string name = "__quorvel_from_0";
  out.relations.insert(name, std::make_shared<const MaterializedRelation>(std::move(*rel)));
  // Without an alias the function's own name in lower case becomes the qualifier, so JSON_EACH
  // goes by json_each and not by the internal name.
  out.stmt.from_alias = stmt.from_alias ? *stmt.from_alias : ascii_lowercase(stmt.from);
  out.stmt.from = name;
  // With the arguments gone the statement counts as a plain relation read; passing it here again
  // would give nullopt.
  out.stmt.from_args.reset();
  return out;
}

}  // namespace quorvel::sql
