/*
 * Carries UPDATE and DELETE from the registered handlers to a result. execute_update and
 * execute_delete share write_stored_target, which installs the trigger scope, resolves the name to
 * a view or a table and runs the matching callback atomically. For a table without subqueries in
 * the statement, a shortcut is tried first: the record-rewriting loop for UPDATE, emptying the
 * trees for DELETE. Otherwise the target rows are collected in full and passed, with a
 * RowSourceDesc saying how they change, to apply_batch. Subqueries take another way of collecting:
 * one query yields the target rows and the SET values together.
 */
#include "sql/exec/dml/update.h"

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/correlated_set.h"
#include "sql/exec/dml/dml_returning.h"
#include "sql/exec/dml/dml_statement.h"
#include "sql/exec/dml/dml_target.h"
#include "sql/exec/dml/dml_view.h"
#include "sql/exec/dml/row_change.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/dml/trigger.h"
#include "sql/exec/dml/update_loop.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/select/cte.h"
#include "sql/parser/placement.h"
#include "sql/session/handlers.h"
#include "sql/session/statement_context.h"

namespace quorvel::sql {

namespace {

// RETURNING over the changes, or the count.
SqlResult<ExecutionResult> finish_dml_result(MutationOutcome outcome, const TableSchema& table,
                                             const std::optional<std::vector<ProjectionItem>>& returning,
                                             const StatementContext& ctx) {
  // The count route does not look at outcome.changes, while RETURNING takes its rows from them.
  // That is why apply_batch tells prepare_row_changes beforehand whether RETURNING is present.
  if (!returning) return ExecutionResult::rows_affected(outcome.count);
  auto rows = evaluate_returning(table, *returning, outcome.changes, ctx.write_txn->cancel.get(), ctx.params);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ExecutionResult::rows(std::move(*rows));
}

// prepare, apply, re-check NO ACTION keys, RETURNING.
SqlResult<ExecutionResult> apply_batch(StatementContext& ctx, const TableSchema& table, RowSourceDesc source,
                                       std::vector<KeyedRow> rows,
                                       const std::optional<std::vector<ProjectionItem>>& returning,
                                       CorrelatedSetContext* correlated = nullptr) {
  // Non-null here, because execute_update and execute_delete refuse a null write_txn before
  // anything else runs.
  txn::WriteTxn& txn = *ctx.write_txn;
  auto batch = prepare_row_changes(txn, ctx.schema, table, std::move(source), returning.has_value(), std::move(rows),
                                   true);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // Filled by apply_row_mutation and consumed once it has returned, so these checks see the table
  // after the whole change and not between two rows.
  std::vector<DeferredFkCheck> deferred;
  auto outcome = apply_row_mutation(txn, ctx.schema, std::move(*batch), deferred, correlated);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto s = enforce_foreign_keys(txn, ctx.schema, std::move(deferred)); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return finish_dml_result(std::move(*outcome), table, returning, ctx);
}

// The target rows of a statement without subqueries.
SqlResult<std::vector<KeyedRow>> plain_targets(StatementContext& ctx, const TableSchema& table, const Expr* where) {
  auto targets = collect_dml_target_rows(*ctx.write_txn, table, where, ctx.params);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // The collection may have narrowed the rows without deciding WHERE completely; the condition is
  // then tested here on the rows it returned.
  if (!targets->where_applied) {
    if (auto s = filter_target_rows(targets->rows, where, table, ctx.write_txn->cancel.get()); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return std::move(targets->rows);
}

// SET targets must be stored, non-generated columns of the table; this holds
// whether or not a row matches, so it is checked before any row is read.
SqlStatus check_set_targets(const TableSchema& table, const SetList& set) {
  // Stops at the first bad target in SET order: if the first name is unknown and the second is a
  // generated column, the unknown name is reported.
  for (const auto& [name, expr] : set) {
    auto c = table.find_column(name);
    if (!c) return sql_fail(SqlError::column_not_found(name));
    const ColumnSpec& col = table.columns()[*c];
    if (col.is_generated()) return sql_fail(SqlError::cannot_update_generated_column(col.name));
  }
  return {};
}

// Chooses the route by whether SET or WHERE holds a subquery. Without one, the write loop is tried
// and then plain_targets; with one, even in WHERE alone, collect_targets_by_query reads the rows
// and the rewriter below hands back the SET values it computed.
SqlResult<ExecutionResult> run_update(StatementContext& ctx, const TableSchema& table, const UpdateStmt& stmt) {
  if (auto st = check_set_targets(table, stmt.assignments); !st) return std::unexpected(std::move(st.error()));
  const Expr* where = stmt.where_clause ? stmt.where_clause.get() : nullptr;
  // Two parallel lists: for SET a = 1, b = (SELECT ...), c = (SELECT ...), queried_at is {1, 2}
  // and value j of a result row belongs to assignment queried_at[j]. The pointers in queried lead
  // into stmt.assignments, so stmt must stay in place while they are used.
  std::vector<const Expr*> queried;
  std::vector<std::size_t> queried_at;
  for (std::size_t i = 0; i < stmt.assignments.size(); ++i) {
    if (expr_contains_subquery(stmt.assignments[i].second)) {
      queried.push_back(&stmt.assignments[i].second);
      queried_at.push_back(i);
    }
  }
  RowSourceDesc source;
  source.kind = RowSourceDesc::Kind::Plain;
  source.set = stmt.assignments;
  if (queried.empty() && (where == nullptr || !expr_contains_subquery(*where))) {
    auto loop = try_update_write_loop(*ctx.write_txn, ctx.schema, stmt, table, ctx.params);
    if (!loop) return std::unexpected(std::move(loop.error()));
    // Two layers are opened: the result may hold an error, which is final, and its optional is
    // empty when the loop declined. Declining happens before a row is read, so collecting the rows
    // below starts from an untouched table.
    if (*loop) return std::move(**loop);
    auto rows = plain_targets(ctx, table, where);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return apply_batch(ctx, table, std::move(source), std::move(*rows), stmt.returning);
  }
  auto correlated = prepare_correlated_set(ctx, table, stmt.table, stmt.assignments);
  if (!correlated) return std::unexpected(std::move(correlated.error()));
  auto targets = collect_targets_by_query(ctx, table, stmt.table, where, queried);
  if (!targets) return std::unexpected(std::move(targets.error()));
  // apply_batch receives the correlated context only if one was prepared and
  // prepare_pre_update_view answered true; in the other cases it gets a null pointer.
  bool recompute = false;
  if (*correlated) {
    // Taken after the target rows were read and before the first write, so
    // SET subqueries computed again for a row see the statement's start.
    auto view = prepare_pre_update_view(**correlated, *ctx.write_txn, ctx.schema, table);
    if (!view) return std::unexpected(std::move(view.error()));
    recompute = *view;
  }
  if (!queried.empty()) {
    // The SET subqueries were answered per row by the target query, in row
    // order; prepare_row_changes asks for the rows in the same order.
    auto values = std::make_shared<RowTable>(std::move(targets->values));
    // The position lives behind a shared pointer because the lambda below is not mutable and could
    // not advance a counter captured by value. Copies of the lambda also share one position this
    // way.
    auto next = std::make_shared<std::size_t>(0);
    source.kind = RowSourceDesc::Kind::Rewritten;
    // Must be called once per target row and in target order, since the position is the sole link
    // between a row and its values. stmt is captured by reference, so the rewriter must not
    // outlive the statement.
    source.rewriter = [values, next, queried_at, &stmt](txn::WriteTxn&, std::span<const std::uint8_t>,
                                                         std::span<const Value>) -> SqlResult<SetList> {
      // Asking for more rows than the target query produced means the two sequences have parted;
      // this ends in an error instead of a read past the table.
      if (*next >= values->size()) return fail_invalid("internal error: SET values of an unexpected row");
      const std::span<const Value> row = values->row((*next)++);
      // Works on a copy of the SET list, so the next row starts from the original expressions.
      // With SET a = a + 1, b = (SELECT ...), queried_at {1} and a result row {7}, the list
      // becomes a = a + 1, b = 7.
      SetList set = stmt.assignments;
      for (std::size_t j = 0; j < queried_at.size(); ++j) set[queried_at[j]].second = Expr(Expr::Literal{row[j]});
      return set;
    };
  }
  // Only the values were moved out of targets above; its rows are still whole and go to the batch
  // here.
  return apply_batch(ctx, table, std::move(source), std::move(targets->rows), stmt.returning,
                     recompute ? correlated->get() : nullptr);
}

// DELETE without WHERE of a table nothing references and no DELETE trigger
// watches: the table and its index trees are emptied at once.
SqlResult<std::optional<ExecutionResult>> delete_all_rows_fast(StatementContext& ctx, const TableSchema& table,
                                                               const DeleteStmt& stmt) {
  // An empty optional means declined, and run_delete then deletes by way of apply_batch. The tests
  // that decline all come before the first write.
  if (stmt.where_clause) return std::nullopt;
  if (!foreign_keys_referencing(ctx.schema, table.name()).empty()) return std::nullopt;
  // The name as written, lower-cased, may differ from table.name(). A foreign key found under
  // either of them rules the shortcut out, because emptying the tree runs no referential action.
  const std::string lookup = ascii_lowercase(stmt.table);
  if (lookup != table.name() && !foreign_keys_referencing(ctx.schema, lookup).empty()) return std::nullopt;
  // Disabled and INSTEAD OF triggers do not count. The level of the trigger is not looked at, so a
  // FOR EACH STATEMENT trigger on DELETE declines as well.
  for (const TriggerDef& t : ctx.schema.table_triggers(table.name())) {
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Delete) return std::nullopt;
    }
  }
  txn::WriteTxn& txn = *ctx.write_txn;
  // Filled for RETURNING alone, and before clear_table, because the old rows cannot be read
  // afterwards. A change holds the deleted row and no new row.
  std::vector<RowChange> changes;
  if (stmt.returning) {
    if (!table.foreign_keys().empty()) return std::nullopt;
    auto rows = collect_dml_target_rows(txn, table, nullptr, ctx.params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    changes.reserve(rows->rows.size());
    for (KeyedRow& r : rows->rows) changes.push_back(RowChange{std::move(r.values), std::nullopt});
    // With no rows, RETURNING is evaluated over an empty list and the function leaves before it
    // writes anything.
    if (changes.empty()) {
      auto out = evaluate_returning(table, *stmt.returning, changes, txn.cancel.get(), ctx.params);
      if (!out) return std::unexpected(std::move(out.error()));
      return ExecutionResult::rows(std::move(*out));
    }
  }
  // An empty table changes nothing: its cached and persisted ANN indexes stay.
  auto count = txn.table_entry_count(table.name());
  if (!count) return sql_fail(SqlError::storage(std::move(count.error())));
  if (*count > 0) {
    if (auto s = forget_table_indexes(txn, ctx.schema, table); !s) return std::unexpected(std::move(s.error()));
    // Replaces the entry count with the figure clear_table reports, which becomes the affected-row
    // count. For an empty table count keeps its 0.
    count = txn.clear_table(table.name());
    if (!count) return sql_fail(SqlError::storage(std::move(count.error())));
    std::string tree;
    for (const IndexDef& ix : table.indexes()) {
      // append_index_tree_name adds to the string, so without this the second index's tree name
      // would be joined to the first one's.
      tree.clear();
      append_index_tree_name(tree, table.name(), ix.name);
      if (auto c = txn.clear_table(tree); !c) return sql_fail(SqlError::storage(std::move(c.error())));
    }
  }
  if (!stmt.returning) return ExecutionResult::rows_affected(*count);
  auto out = evaluate_returning(table, *stmt.returning, changes, txn.cancel.get(), ctx.params);
  if (!out) return std::unexpected(std::move(out.error()));
  return ExecutionResult::rows(std::move(*out));
}

// Mirrors run_update with fewer cases: a WHERE holding a subquery goes through the target query,
// with an empty list of SET expressions. Otherwise the whole-table shortcut is tried before rows
// are collected.
SqlResult<ExecutionResult> run_delete(StatementContext& ctx, const TableSchema& table, const DeleteStmt& stmt) {
  const Expr* where = stmt.where_clause ? stmt.where_clause.get() : nullptr;
  RowSourceDesc source;
  source.kind = RowSourceDesc::Kind::Delete;
  if (where != nullptr && expr_contains_subquery(*where)) {
    auto targets = collect_targets_by_query(ctx, table, stmt.table, where, {});
    if (!targets) return std::unexpected(std::move(targets.error()));
    return apply_batch(ctx, table, std::move(source), std::move(targets->rows), stmt.returning);
  }
  auto fast = delete_all_rows_fast(ctx, table, stmt);
  if (!fast) return std::unexpected(std::move(fast.error()));
  if (*fast) return std::move(**fast);
  auto rows = plain_targets(ctx, table, where);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return apply_batch(ctx, table, std::move(source), std::move(*rows), stmt.returning);
}

SqlResult<ExecutionResult> update_handler(StatementContext& ctx, const Statement& stmt) {
  const auto* u = std::get_if<Statement::Update>(&stmt.node);
  // get_if gives null when the variant holds another statement, so a handler called for the wrong
  // kind reports an error instead of dereferencing null.
  if (u == nullptr) return fail_invalid("internal error: the UPDATE handler received another statement");
  return execute_update(ctx, u->stmt);
}

SqlResult<ExecutionResult> delete_handler(StatementContext& ctx, const Statement& stmt) {
  const auto* d = std::get_if<Statement::Delete>(&stmt.node);
  if (d == nullptr) return fail_invalid("internal error: the DELETE handler received another statement");
  return execute_delete(ctx, d->stmt);
}

}  // namespace

namespace {

// The statement whose subqueries read a CTE of the target's name by the name
// the scope gave it.
UpdateStmt reading_ctes(const TargetRelationScope& relations, UpdateStmt stmt) {
  // stmt was taken by value, so the renaming edits a copy and the caller's statement keeps its
  // names.
  for (auto& [name, value] : stmt.assignments) relations.read_ctes_in(value);
  if (stmt.where_clause) relations.read_ctes_in(*stmt.where_clause);
  return stmt;
}

DeleteStmt reading_ctes(const TargetRelationScope& relations, DeleteStmt stmt) {
  if (stmt.where_clause) relations.read_ctes_in(*stmt.where_clause);
  return stmt;
}

// Runs an UPDATE or DELETE on the stored relation it names: a view through
// its INSTEAD OF triggers (`on_view`), a table by `on_table`, atomically.
template <class Stmt, class OnView, class OnTable>
SqlResult<ExecutionResult> write_stored_target(StatementContext& ctx, const Stmt& stmt, OnView&& on_view,
                                               OnTable&& on_table) {
  // Lives until the function returns, so bodies fired from either callback run in ctx, and the
  // previous context is restored on error returns too.
  TriggerStatementScope scope(ctx);
  const std::string lookup = ascii_lowercase(stmt.table);
  const TargetRelationScope relations(lookup);
  // The statement is copied only if the scope renames something. The copy sits in this frame
  // because s, and whatever the callbacks keep by reference, must stay valid until they finish.
  std::optional<Stmt> renamed;
  if (relations.renames()) renamed = reading_ctes(relations, stmt);
  const Stmt& s = renamed ? *renamed : stmt;
  // A view is looked for first; resolve_dml_target is reached only when no view has this name.
  if (const ViewDef* view = ctx.schema.lookup_view(lookup)) {
    return run_statement_atomically(*ctx.write_txn, [&] { return on_view(s, *view, lookup); });
  }
  // Resolved outside run_statement_atomically: an unknown target fails before there is anything to
  // undo.
  auto target = resolve_dml_target(ctx.schema, s.table);
  if (!target) return std::unexpected(std::move(target.error()));
  const TableSchema& table = **target;
  return run_statement_atomically(*ctx.write_txn, [&] { return on_table(s, table); });
}

}  // namespace

SqlResult<ExecutionResult> execute_update(StatementContext& ctx, const UpdateStmt& stmt) {
  // The functions below dereference ctx.write_txn without a test of their own and rely on this
  // one.
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: UPDATE runs without a write transaction");
  return write_stored_target(
      ctx, stmt,
      [&](const UpdateStmt& s, const ViewDef& view, const std::string& lookup) {
        return update_view_instead_of(ctx, s, view, lookup);
      },
      [&](const UpdateStmt& s, const TableSchema& table) { return run_update(ctx, table, s); });
}

SqlResult<ExecutionResult> execute_delete(StatementContext& ctx, const DeleteStmt& stmt) {
  // The same guard as in execute_update, needed before write_stored_target dereferences the
  // transaction.
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: DELETE runs without a write transaction");
  return write_stored_target(
      ctx, stmt,
      [&](const DeleteStmt& s, const ViewDef& view, const std::string& lookup) {
        return delete_view_instead_of(ctx, s, view, lookup);
      },
      [&](const DeleteStmt& s, const TableSchema& table) { return run_delete(ctx, table, s); });
}

// The handlers have internal linkage, so handing out their addresses here is what lets code
// outside this file call them.
void register_update_delete_handlers() noexcept {
  register_update_handler(&update_handler);
  register_delete_handler(&delete_handler);
}

}  // namespace quorvel::sql
