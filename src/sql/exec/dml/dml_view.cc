/*
 * Carries out UPDATE and DELETE on a view by firing its INSTEAD OF row triggers; the code here
 * writes to no table itself. Both entry points refuse a view without a matching trigger, read the
 * matching view rows through a SELECT over the view, describe their columns, and fire the triggers
 * row by row. The source rows are held in full before the first trigger runs, so a trigger's
 * writes do not change which rows are visited. The reported count is of view rows passed to the
 * triggers, whatever those triggers did.
 */
#include "sql/exec/dml/dml_view.h"

#include <optional>

#include "sql/eval/eval.h"
#include "sql/exec/dml/trigger.h"
#include "sql/exec/select/cte.h"
#include "sql/session/statement_context.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// The view's rows matching `where`, with the view's column names.
struct ViewSource {
  // When there are rows, their width equals the number of names; read_view_rows fails otherwise.
  std::vector<std::string> names;
  RowTable rows;
};

SqlResult<ViewSource> read_view_rows(StatementContext& ctx, const ViewDef& view, const std::string& lookup,
                                     const Expr* where) {
  const SelectQuery query = build_view_source_query(lookup, where);
  // The WHERE's subqueries read the statement's relations (the view's own
  // name is kept for the view by the statement).
  const CteMap* relations = current_relations();
  auto result = materialize_statement_ctes(ctx, query, relations != nullptr ? *relations : CteMap{});
  if (!result) return std::unexpected(std::move(result.error()));
  ViewSource out;
  if (result->is_rows()) {
    out.names = std::move(result->query().columns);
    out.rows = std::move(result->query().rows);
  }
  // Declared names name the first columns; the rest keep the query's.
  for (std::size_t i = 0; i < view.column_aliases.size() && i < out.names.size(); ++i) {
    // With aliases (a, b) over a query returning x, y, z, the names become a, b, z.
    out.names[i] = view.column_aliases[i];
  }
  // If the query gave no names, the declared ones stand in, so the SET targets of an UPDATE can
  // still be resolved when there is no row.
  if (out.names.empty()) out.names = view.column_aliases;
  // An empty result is exempt, since no row has to be paired with the names.
  if (!out.rows.empty() && out.rows.width() != out.names.size()) {
    return sql_fail(SqlError::unsupported("view source row width does not match column aliases"));
  }
  return out;
}

// Whether the view has an enabled INSTEAD OF row trigger for the event.
bool serves(const StatementContext& ctx, const std::string& lookup, TriggerEvent::Kind kind) {
  // The assigned columns are left empty for this test; update_view_instead_of lists them in the
  // event it fires with.
  return has_row_triggers(ctx.schema, lookup, TriggerTiming::InsteadOf, FiringEvent{kind, {}});
}

}  // namespace

// Returns one spec per entry of `names`, in the same order. The specs start from the query's
// description when the view declares fewer names than there are columns, and from the bare names
// otherwise; declared names then overwrite the leading ones. Without a `ctx` the query cannot be
// described, and the bare names are used.
std::vector<ColumnSpec> view_column_specs(StatementContext* ctx, const ViewDef& view, std::string_view lookup,
                                          std::span<const std::string> names) {
  std::vector<ColumnSpec> specs;
  // Declared names are given whole; the names the view's query gave its
  // rows have the fields its description tells (a join's `*` shown as `t.x`
  // is named `x`).
  if (view.column_aliases.size() < names.size() && ctx != nullptr) {
    // The condition is left out because it has no bearing on the output names.
    specs = query_output_names(*ctx, build_view_source_query(lookup, nullptr), names);
  }
  // Covers both a query that was not described and a description of another length, so that every
  // name has a spec from here on.
  if (specs.size() != names.size()) {
    specs.resize(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) specs[i].name = names[i];
  }
  for (std::size_t i = 0; i < view.column_aliases.size() && i < specs.size(); ++i) {
    specs[i].name_whole(view.column_aliases[i]);
  }
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // Lower-cased to match update_view_instead_of, which lower-cases each SET target before
    // looking it up in the map built from these specs.
    specs[i].name = ascii_lowercase(specs[i].name);
    specs[i].qualifier = ascii_lowercase(specs[i].qualifier);
    specs[i].position = static_cast<std::uint16_t>(i);
  }
  return specs;
}

// Builds a SELECT of all columns with the view as its source. The condition is copied, so the
// statement's own expression stays untouched and may be null for an unfiltered read.
SelectQuery build_view_source_query(std::string_view lookup_name, const Expr* where) {
  SelectStmt select;
  select.columns.push_back(ProjectionItem{ProjectionItem::AllColumns{}});
  select.from = std::string(lookup_name);
  if (where != nullptr) select.where_clause = Box<Expr>(std::make_unique<Expr>(*where));
  SelectQuery query;
  query.body = SelectBody{Box<SelectStmt>(std::move(select))};
  return query;
}

SqlResult<ExecutionResult> update_view_instead_of(StatementContext& ctx, const UpdateStmt& stmt, const ViewDef& view,
                                                  const std::string& lookup) {
  // Tested before the view is read, so a refused statement runs no query.
  if (!serves(ctx, lookup, TriggerEvent::Kind::Update)) return sql_fail(SqlError::cannot_modify_view(stmt.table));
  auto source = read_view_rows(ctx, view, lookup, stmt.where_clause ? stmt.where_clause.get() : nullptr);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::vector<ColumnSpec> specs = view_column_specs(&ctx, view, lookup, source->names);
  const ColumnMap map = ColumnMap::build(specs);
  // Every SET target is resolved before the first row, by the rule every
  // other clause reads the view's columns by (its own name or its shown full
  // name, `"b.y"`).
  FiringEvent event{TriggerEvent::Kind::Update, {}};
  // targets[i] is the position in the row that assignments[i] writes; resolving here makes an
  // unknown column fail even when no row matches.
  std::vector<std::size_t> targets;
  for (const auto& [name, expr] : stmt.assignments) {
    auto at = map.resolve(ascii_lowercase(name));
    if (!at) return std::unexpected(std::move(at.error()));
    targets.push_back(*at);
    event.assigned.push_back(name);
  }
  txn::WriteTxn& txn = *ctx.write_txn;
  std::uint64_t count = 0;
  for (std::span<Value> viewed : source->rows) {
    if (auto c = check_cancel(txn.cancel.get()); !c) return std::unexpected(std::move(c.error()));
    Row old_row(std::make_move_iterator(viewed.begin()), std::make_move_iterator(viewed.end()));
    // Every SET expression sees the old row.
    Row new_row = old_row;
    EvalContext ec;
    ec.row = old_row;
    ec.columns = &map;
    ec.params = ctx.params;
    ec.cancel = txn.cancel.get();
    // Reads go to old_row and writes to new_row, so SET a = b, b = a turns (1, 2) into (2, 1).
    for (std::size_t i = 0; i < targets.size(); ++i) {
      auto v = eval_expr(stmt.assignments[i].second, ec);
      if (!v) return std::unexpected(std::move(v.error()));
      new_row[targets[i]] = std::move(*v);
    }
    // Both rows are moved into the call, so `ec`, which views old_row, must not be used after it.
    auto fired = fire_row_triggers(txn, ctx.schema, lookup, TriggerTiming::InsteadOf, event, std::move(old_row),
                                   std::move(new_row), specs);
    if (!fired) return std::unexpected(std::move(fired.error()));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

// Follows the same path as the update, but with no SET targets to resolve it needs no column map,
// and one constant event serves all rows.
SqlResult<ExecutionResult> delete_view_instead_of(StatementContext& ctx, const DeleteStmt& stmt, const ViewDef& view,
                                                  const std::string& lookup) {
  if (!serves(ctx, lookup, TriggerEvent::Kind::Delete)) return sql_fail(SqlError::cannot_modify_view(stmt.table));
  auto source = read_view_rows(ctx, view, lookup, stmt.where_clause ? stmt.where_clause.get() : nullptr);
  if (!source) return std::unexpected(std::move(source.error()));
  const std::vector<ColumnSpec> specs = view_column_specs(&ctx, view, lookup, source->names);
  const FiringEvent event{TriggerEvent::Kind::Delete, {}};
  txn::WriteTxn& txn = *ctx.write_txn;
  std::uint64_t count = 0;
  for (std::span<Value> viewed : source->rows) {
    if (auto c = check_cancel(txn.cancel.get()); !c) return std::unexpected(std::move(c.error()));
    Row old_row(std::make_move_iterator(viewed.begin()), std::make_move_iterator(viewed.end()));
    // A deletion has no NEW row; `specs` describes the columns of OLD.
    auto fired = fire_row_triggers(txn, ctx.schema, lookup, TriggerTiming::InsteadOf, event, std::move(old_row),
                                   std::nullopt, specs);
    if (!fired) return std::unexpected(std::move(fired.error()));
    // Counted only once the row's triggers have succeeded; a failure returns the error and no
    // count.
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

}  // namespace quorvel::sql
