/*
 * Turns a function call or JSON_TABLE in FROM into an in-memory relation before the SELECT runs.
 * materialize_from_function picks the kind of source, evaluates its arguments as constants and
 * builds all the rows at once. It then returns a copy of the statement whose FROM names that
 * relation, along with a cloned relation map that holds it. table_function_columns answers only
 * which columns such a call would have, from the table schema or by a trial call with a NULL
 * argument. Errors and cancellation come back as results, and a relation is handed out only when
 * it was filled completely.
 */
#include "sql/exec/select/select_from_function.h"

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/scan/json_table.h"
#include "sql/exec/scan/pipeline.h"
#include "sql/json/json_sql.h"
#include "sql/values/schema_objects.h"

namespace quorvel::sql {

namespace {

// Each gives a key and a value per object member, Keys only the key, Elements one value per array
// item.
enum class SrfShape : std::uint8_t { Each, Keys, Elements };
// The type given to the value column. Rows of shape Keys have no such column, so their entry here
// is not read.
enum class SrfValue : std::uint8_t { Json, Jsonb, Text };

struct SrfKind {
  SrfShape shape;
  SrfValue value;
};

// Matches the whole name exactly, so the caller must upper-case it first. An empty result means
// the name is not one of these functions, which materialize_from_function tests before it
// evaluates any argument.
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

// A member or element as the function's value column holds it.
SqlResult<Value> srf_value(const JsonValue& v, SrfValue kind, InterruptCheck& check) {
  if (kind == SrfValue::Json) return json_subtree_to_value(v, DataType(ValueKind::Json), check);
  if (kind == SrfValue::Jsonb) return json_subtree_to_value(v, DataType(ValueKind::Jsonb), check);
  // A JSON null is the text null here, not SQL NULL.
  if (v.kind() == JsonValue::String) return Value::text(v.as_string());
  // Only strings return early, because their JSON text would carry quotes: the string "a" gives a.
  // Other kinds use their JSON text, so the number 12 gives 12.
  auto j = json_subtree_to_value(v, DataType(ValueKind::Json), check);
  if (!j) return std::unexpected(j.error());
  return Value::text(j->as_text());
}

}  // namespace

// The columns are fixed by the function name alone and set before the argument is looked at;
// table_function_columns depends on that order.
SqlResult<MaterializedRelation> set_returning_function_rows(std::string_view name, std::span<const Value> args,
                                                            const core::CancelToken* cancel) {
  const std::string upper = ascii_uppercase(name);
  auto kind = srf_kind(upper);
  if (!kind) return sql_fail(SqlError::unsupported(fmt::format("set-returning function: {}", name)));
  if (args.size() != 1) return fail_invalid(fmt::format("{} requires 1 argument", name));
  MaterializedRelation rel;
  switch (kind->shape) {
    case SrfShape::Each: rel.columns = {"key", "value"}; break;
    case SrfShape::Keys: rel.columns = {"key"}; break;
    case SrfShape::Elements: rel.columns = {"value"}; break;
  }
  rel.collations.assign(rel.columns.size(), Collation::Binary);
  rel.rows = RowTable(rel.columns.size());
  // SQL NULL gives no rows but keeps the columns, and nothing is parsed.
  if (args[0].is_null()) return rel;
  InterruptCheck check(cancel);
  auto tree = json_tree_from_value(args[0], check);
  if (!tree) return std::unexpected(tree.error());
  if (kind->shape == SrfShape::Elements) {
    if (tree->kind() != JsonValue::Array) return fail_invalid(fmt::format("{} requires JSON array", name));
    const JsonArray& items = tree->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto c = check_cancel_every_256(i, cancel); !c) return std::unexpected(c.error());
      auto v = srf_value(items[i], kind->value, check);
      if (!v) return std::unexpected(v.error());
      rel.rows.append_row()[0] = std::move(*v);
    }
    return rel;
  }
  if (tree->kind() != JsonValue::Object) return fail_invalid(fmt::format("{} requires JSON object", name));
  // Counts members only to pace the cancellation check.
  std::size_t i = 0;
  for (const JsonMember& m : tree->as_object()) {
    if (auto c = check_cancel_every_256(i++, cancel); !c) return std::unexpected(c.error());
    auto row = rel.rows.append_row();
    row[0] = Value::text(m.first);
    // A Keys row is one cell wide, so it must stop here before row[1] is written.
    if (kind->shape == SrfShape::Keys) continue;
    auto v = srf_value(m.second, kind->value, check);
    if (!v) return std::unexpected(v.error());
    row[1] = std::move(*v);
  }
  return rel;
}

// The populate functions take their columns from the named table, so the record argument is needed
// here. For the others the arguments are ignored, and an unknown name fails with the error of
// set_returning_function_rows.
SqlResult<std::vector<std::string>> table_function_columns(const SchemaCache& schema, const core::CancelToken* cancel,
                                                           std::string_view name, std::span<const Expr> args) {
  const std::string upper = ascii_uppercase(name);
  std::vector<std::string> out;
  if (upper == "JSONB_POPULATE_RECORD" || upper == "JSONB_POPULATE_RECORDSET") {
    // A missing first argument ends in the same error as one of the wrong kind.
    const auto* record = args.empty() ? nullptr : args[0].get_if<Expr::TypedNullRecord>();
    if (!record) return fail_invalid(fmt::format("{}: first argument must be NULL::table_type", upper));
    const TableSchema* table = schema.get_table(ascii_lowercase(record->type_name));
    if (!table) return sql_fail(SqlError::table_not_found(record->type_name));
    for (const ColumnSpec& c : table->columns()) out.push_back(c.shown_name());
    return out;
  }
  // One NULL satisfies the argument count check and returns before any JSON is read, leaving just
  // the column names.
  const Value null_arg;
  auto rel = set_returning_function_rows(name, std::span<const Value>(&null_arg, 1), cancel);
  if (!rel) return std::unexpected(std::move(rel.error()));
  return std::move(rel->columns);
}

namespace {

SqlResult<std::vector<Value>> eval_args(std::span<const Expr> args, const RowEvalEnv& env) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (const Expr& a : args) {
    auto v = eval_constant(a, env);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// JSONB_POPULATE_RECORD(NULL::t, doc) and JSONB_POPULATE_RECORDSET(NULL::t, docs).
SqlResult<MaterializedRelation> populate_relation(std::string_view upper, std::span<const Expr> args,
                                                  const SchemaCache& schema, const RowEvalEnv& env) {
  // Checked first, since args[0] and args[1] are indexed below.
  if (args.size() != 2) return fail_invalid(fmt::format("{} requires 2 arguments: NULL::table_type, jsonb", upper));
  const auto* record = args[0].get_if<Expr::TypedNullRecord>();
  if (!record) return fail_invalid(fmt::format("{}: first argument must be NULL::table_type", upper));
  const TableSchema* table = schema.get_table(ascii_lowercase(record->type_name));
  if (!table) {
    return sql_fail(SqlError::table_not_found(fmt::format("row type '{}' (used in {})", record->type_name, upper)));
  }
  const std::span<const ColumnSpec> columns = table->columns();
  MaterializedRelation rel;
  for (const ColumnSpec& c : columns) rel.columns.push_back(c.shown_name());
  rel.collations.assign(rel.columns.size(), Collation::Binary);
  rel.rows = RowTable(rel.columns.size());
  // Evaluated after the row type is resolved, so an unknown table is reported before an error in
  // the document.
  auto doc = eval_constant(args[1], env);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A NULL document gives no rows at all, not one row of NULLs.
  if (doc->is_null()) return rel;
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  InterruptCheck check(env.cancel);
  auto tree = json_tree_from_value(*doc, check);
  if (!tree) return std::unexpected(std::move(tree.error()));
  SqlStatus st;
  // The caller passes one of two names, so the other branch is always the recordset form.
  if (upper == "JSONB_POPULATE_RECORD") {
    if (tree->kind() != JsonValue::Object) return fail_invalid(kPopulateRecordNeedsObject);
    st = populate_record_row(*tree, columns, check, rel.rows);
  } else {
    if (tree->kind() != JsonValue::Array) return fail_invalid(kPopulateRecordsetNeedsArray);
    st = populate_recordset_rows(*tree, columns, check, rel.rows);
  }
  if (!st) return std::unexpected(st.error());
  return rel;
}

// JSON_TABLE(source, root_path COLUMNS (...)): one call of the row generator
// per match of the root path.
SqlResult<MaterializedRelation> json_table_relation(const JsonTableSpec& spec, const RowEvalEnv& env) {
  auto source = eval_constant(spec.source, env);
  if (!source) return std::unexpected(std::move(source.error()));
  if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
  JsonTableGenerator gen(spec.columns);
  MaterializedRelation rel;
  rel.columns = json_table_column_names(spec.columns);
  rel.collations.assign(rel.columns.size(), Collation::Binary);
  // The row width comes from the generator and the names from json_table_column_names; both are
  // derived from spec.columns and must agree.
  rel.rows = RowTable(gen.width());
  if (source->is_null()) {
    if (auto c = check_cancel_flag(env.cancel); !c) return std::unexpected(c.error());
    return rel;
  }
  InterruptCheck check(env.cancel);
  auto doc = json_tree_from_value(*source, check);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // Parsed after the NULL test and the document, so a malformed path goes unreported when the
  // source is NULL.
  auto root = parse_simple_json_path(spec.root_path, check);
  if (!root) return std::unexpected(std::move(root.error()));
  auto items = eval_simple_json_path(*doc, *root, check);
  if (!items) return std::unexpected(std::move(items.error()));
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (auto c = check_cancel_every_256(i, env.cancel); !c) return std::unexpected(c.error());
    // Matches are numbered from 1: three matches pass 1, 2 and 3.
    if (auto st = gen.rows(*(*items)[i], static_cast<std::int64_t>(i + 1), check, rel.rows); !st) {
      return std::unexpected(st.error());
    }
  }
  return rel;
}

}  // namespace

// Leaves the caller's statement and map untouched. An empty optional means FROM holds neither a
// call with arguments nor a JSON_TABLE, so there is nothing to rewrite.
SqlResult<std::optional<FromFunctionRewrite>> materialize_from_function(const SelectStmt& stmt,
                                                                        const CteMap& relations,
                                                                        const SchemaCache& schema,
                                                                        std::span<const Value> params,
                                                                        const core::CancelToken* cancel) {
  const RowEvalEnv env{params, cancel};
  // An empty argument list does not count as a call.
  const bool called = stmt.from_args && !stmt.from_args->empty();
  SqlResult<MaterializedRelation> rel;
  std::string qualifier;
  if (called) {
    const std::string upper = ascii_uppercase(stmt.from);
    // Tested before srf_kind, which does not know these names. Their first argument is a typed
    // null record that names a table, so they take the unevaluated expressions.
    if (upper == "JSONB_POPULATE_RECORD" || upper == "JSONB_POPULATE_RECORDSET") {
      rel = populate_relation(upper, *stmt.from_args, schema, env);
    } else if (!srf_kind(upper)) {
      return sql_fail(SqlError::unsupported(fmt::format("table function: {}", stmt.from)));
    } else {
      if (auto c = check_cancel_flag(cancel); !c) return std::unexpected(c.error());
      auto args = eval_args(*stmt.from_args, env);
      if (!args) return std::unexpected(std::move(args.error()));
      rel = set_returning_function_rows(stmt.from, *args, cancel);
    }
    // Without an alias the lower-cased function name qualifies the columns, as in json_each.key.
    qualifier = stmt.from_alias ? *stmt.from_alias : ascii_lowercase(stmt.from);
  } else if (stmt.from_json_table) {
    rel = json_table_relation(*stmt.from_json_table, env);
    qualifier = stmt.from_alias ? *stmt.from_alias : stmt.from;
  } else {
    return std::nullopt;
  }
  if (!rel) return std::unexpected(std::move(rel.error()));
  FromFunctionRewrite out{stmt, relations.clone()};
  // The name is fixed, but it is inserted into this call's own clone of the map.
  const std::string name = "__quorvel_from_0";
  out.relations.insert(name, std::make_shared<const MaterializedRelation>(std::move(*rel)));
  // FROM JSON_EACH('{"a":1}') becomes FROM __quorvel_from_0 with alias json_each and one row, a
  // and 1. The alias keeps qualified column references working although the source name changes.
  out.stmt.from_alias = std::move(qualifier);
  out.stmt.from = name;
  // With both sources cleared, passing the rewritten statement through this function again finds
  // nothing to do.
  out.stmt.from_args.reset();
  out.stmt.from_json_table = {};
  return out;
}

}  // namespace quorvel::sql
