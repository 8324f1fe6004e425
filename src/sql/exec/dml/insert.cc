/*
 * Runs INSERT, from VALUES or a query, into tables and into views with INSTEAD OF triggers.
 * `prepare_insert_shape` settles once what the statement needs. Each source row is then coerced
 * into the shared `RowWriteBuffers`, completed with defaults and generated values, checked and
 * stored. `execute_insert_in` wraps the whole so that a failed statement can be taken back: by an
 * undo log for plain inserts, by a savepoint where conflict updates or triggers are involved.
 * `InsertedRowCheck` reuses the completion step for rows that are not stored here.
 */
#include "sql/exec/dml/insert.h"

#include <algorithm>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/eval/schema_expr_impl.h"
#include "sql/exec/compiled/compiled_dml.h"
#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/dml_returning.h"
#include "sql/exec/dml/dml_statement.h"
#include "sql/exec/dml/dml_subquery.h"
#include "sql/exec/dml/dml_view.h"
#include "sql/exec/dml/insert_copy.h"
#include "sql/exec/dml/insert_shape.h"
#include "sql/exec/dml/on_conflict.h"
#include "sql/exec/dml/row_change.h"
#include "sql/exec/dml/trigger.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/select/select.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/session/fk_probe.h"
#include "sql/session/handlers.h"
#include "sql/session/statement_context.h"
#include "sql/values/casts.h"
#include "sql/values/decode_plan.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Everything fixed for the statement, prepared before the first row.
struct InsertPlan {
  const TableSchema* table = nullptr;
  const ColumnMap* columns = nullptr;  // the table's, looked up once per statement
  // Borrowed from a compiled statement, from a local of `run_prepared_insert` or from an
  // `InsertedRowCheck`, and must outlive the plan. It stays null for a view.
  const InsertShape* shape = nullptr;
  std::span<const Value> params;
  const core::CancelToken* cancel = nullptr;
  ForeignKeyChecks foreign_keys;
  std::optional<DoUpdateState> do_update;
  // Set: a generated value that fails is listed here, NULL in the row.
  std::vector<InsertedRowCheck::Failed>* failed_generated = nullptr;
};

// What the statement has done so far.
struct InsertProgress {
  // Counts inserted rows and rows updated by ON CONFLICT, not skipped ones.
  std::uint64_t rows = 0;
  // Tells "no integer key yet" apart from a smallest key of 0; `smallest_key` means nothing while
  // this is false.
  bool key_seen = false;
  std::int64_t smallest_key = 0;
  // Filled only for RETURNING: an inserted row has no old side, an updated one comes as the
  // conflict step reports it.
  std::vector<RowChange> returned;
  std::vector<Row> transition_new;  // with statement triggers
};

const FiringEvent& insert_event() {
  static const FiringEvent e{TriggerEvent::Kind::Insert, {}};
  return e;
}

// Whether the stored row is read again after storage.
bool row_needed_after(const InsertPlan& p) {
  return p.shape->returning || p.shape->row_triggers.after || p.shape->statement_triggers;
}

std::unexpected<SqlError> unloaded_expression(std::string_view column) {
  return fail_invalid(fmt::format("internal error: the stored expression of column '{}' is not loaded", column));
}

// Over the full row, or (without a row) for VALUES items and defaults.
EvalContext row_context(const InsertPlan& p, std::span<const Value> row) {
  EvalContext ctx;
  ctx.row = row;
  // An empty span stands for "no input row". The empty column map goes with it, so that no name
  // resolves to a position in a row that is not there.
  ctx.columns = row.empty() ? &ColumnMap::empty() : p.columns;
  ctx.params = p.params;
  ctx.cancel = p.cancel;
  return ctx;
}

// The value of one VALUES expression: literals and parameters directly,
// anything else evaluated without an input row.
SqlResult<Value> values_item(const InsertPlan& p, const Expr& e) {
  if (const auto* lit = e.get_if<Expr::Literal>()) return lit->value;
  if (const auto* par = e.get_if<Expr::Parameter>()) {
    // Parameters count from 1: `$1` reads `params[0]`. With two parameters bound, `$0` and `$3`
    // are both refused here.
    if (par->index == 0 || par->index - 1 >= p.params.size()) {
      return sql_fail(SqlError::parse(fmt::format("unbound parameter ${}", par->index)));
    }
    return p.params[par->index - 1];
  }
  return eval_expr(e, row_context(p, {}));
}

// Completes and checks the full row in `b.row` (steps after the source values).
SqlStatus complete_row(const InsertPlan& p, RowWriteBuffers& b) {
  const TableSchema& table = *p.table;
  const auto& cols = table.columns();
  // Defaults go first because generated expressions may read the columns they fill. NOT NULL and
  // CHECK come last because they must see the final values.
  for (std::size_t c : p.shape->defaults) {
    if (!cols[c].default_expr) return unloaded_expression(cols[c].name);
    auto v = cols[c].default_expr->eval(row_context(p, {}));
    if (!v) return std::unexpected(std::move(v.error()));
    // The slot is already NULL, so there is nothing to convert; whether NULL is allowed is decided
    // by the NOT NULL test below.
    if (v->is_null()) continue;
    auto cv = coerce_for_column(std::move(*v), cols[c], table.strict());
    if (!cv) return std::unexpected(std::move(cv.error()));
    b.row[c] = std::move(*cv);
  }
  for (const InsertShape::GeneratedStep& g : p.shape->generated) {
    auto v = eval_column_program(g.program, *cols[g.column].generated_expr, b.row, *p.columns, p.params);
    SqlResult<Value> cv = v ? std::move(v) : sql_fail(v.error().for_column(cols[g.column].name));
    // A value already in the form its column stores skips the conversion.
    if (cv && stored_as_is(*cv, cols[g.column].data_type)) {
      b.row[g.column] = std::move(*cv);
      continue;
    }
    if (cv) cv = coerce_for_column(std::move(*cv), cols[g.column], table.strict());
    // With a failure list, a value that could not be computed or converted becomes NULL and the
    // row goes on, so one call can report several columns. A NOT NULL column still fails the test
    // below on that NULL. Without a list the first failure ends the row.
    if (!cv && p.failed_generated != nullptr) {
      p.failed_generated->push_back({g.column, std::move(cv.error())});
      b.row[g.column] = Value();
      continue;
    }
    if (!cv) return std::unexpected(std::move(cv.error()));
    b.row[g.column] = std::move(*cv);
  }
  // Tests all columns, not just the targets, so an omitted column without a default and a
  // generated value that came out NULL are caught too.
  for (std::size_t c = 0; c < cols.size(); ++c) {
    if (!cols[c].nullable && b.row[c].is_null()) return sql_fail(inserted_null_error(table, c));
  }
  if (p.shape->check) return check_row_constraints(table, row_context(p, b.row), false);
  return {};
}

// The work after a row is stored: RETURNING, the transition list and the
// AFTER ROW triggers.
SqlStatus after_row_stored(txn::WriteTxn& txn, SchemaCache& schema, InsertPlan& p, RowWriteBuffers& b,
                           InsertProgress& progress) {
  if (!row_needed_after(p)) return {};
  // The row is copied, because `b.row` is cleared and refilled for the next source row.
  if (p.shape->returning) progress.returned.push_back(RowChange{std::nullopt, b.row});
  if (p.shape->statement_triggers) progress.transition_new.push_back(b.row);
  if (p.shape->row_triggers.after) {
    auto fired = fire_row_triggers(txn, schema, p.table->name(), TriggerTiming::After, insert_event(), std::nullopt,
                                   b.row, p.table->columns());
    if (!fired) return std::unexpected(std::move(fired.error()));
  }
  return {};
}

// Stores a row built by `build_row_bytes` under the ON CONFLICT clause.
SqlStatus store_conflicting_row(txn::WriteTxn& txn, SchemaCache& schema, InsertPlan& p, RowWriteBuffers& b,
                                InsertProgress& progress) {
  const TableSchema& table = *p.table;
  // The conflict clause, RETURNING and the AFTER triggers read the row from `b.row`, so it is made
  // whole again after the encoding step.
  restore_full_row(table, b);
  auto outcome = insert_with_on_conflict(txn, schema, p.do_update ? &*p.do_update : nullptr, table, b.key, b.value,
                                         b.row, b.key_values, *p.shape->conflict, p.shape->returning);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  switch (outcome->kind) {
    // A skipped row is not counted, not returned and fires no AFTER ROW trigger.
    case ConflictOutcome::Kind::Skipped: return {};
    case ConflictOutcome::Kind::Updated:
      // An updated row counts as affected and can be returned, but it does not enter the INSERT's
      // transition rows and fires no AFTER ROW INSERT trigger here.
      ++progress.rows;
      if (p.shape->returning && outcome->rows) progress.returned.push_back(std::move(*outcome->rows));
      return {};
    case ConflictOutcome::Kind::Inserted: break;
  }
  ++progress.rows;
  return after_row_stored(txn, schema, p, b, progress);
}

// Stores the completed row in `b.row` and records it.
SqlStatus store_row(txn::WriteTxn& txn, SchemaCache& schema, InsertPlan& p, RowWriteBuffers& b,
                    InsertProgress& progress) {
  const TableSchema& table = *p.table;
  // The order is foreign keys, BEFORE ROW triggers, then encoding and storing, so a row refused by
  // its foreign key fires no trigger.
  if (auto s = p.foreign_keys.check(txn, schema, b.row, b.fk_key); !s) return s;
  if (p.shape->row_triggers.before) {
    auto fired = fire_row_triggers(txn, schema, table.name(), TriggerTiming::Before, insert_event(), std::nullopt,
                                   b.row, table.columns());
    if (!fired) return std::unexpected(std::move(fired.error()));
  }
  if (auto s = build_row_bytes(table, b); !s) return s;
  // Noted before the conflict clause is applied, so the key of a row that is then skipped counts
  // too. Keys 7, 3 and 9 leave 3.
  if (p.shape->single_integer_key && b.key_values[0].is(ValueKind::Integer)) {
    const std::int64_t k = b.key_values[0].as_integer();
    if (!progress.key_seen || k < progress.smallest_key) progress.smallest_key = k;
    progress.key_seen = true;
  }
  if (p.shape->conflict) return store_conflicting_row(txn, schema, p, b, progress);
  // Only this path records into the undo log. The conflict path above relies on the savepoint that
  // `execute_insert_in` opens for it.
  if (auto s = store_built_row(txn, table, b, row_needed_after(p), &b.undo); !s) return s;
  ++progress.rows;
  return after_row_stored(txn, schema, p, b, progress);
}

// Takes one VALUES row through evaluation, conversion to the target columns, completion and
// storage. An error leaves earlier rows of the statement in place for `execute_insert_in` to take
// out.
SqlStatus insert_values_row(txn::WriteTxn& txn, SchemaCache& schema, InsertPlan& p, RowWriteBuffers& b,
                            const std::vector<Expr>& source, InsertProgress& progress) {
  if (auto c = check_cancel(p.cancel); !c) return c;
  // The buffer still holds the previous row. Columns that are not targets must start as NULL, or
  // they would inherit its values.
  for (Value& v : b.row) v = Value();
  // Tested per row, since the rows of one VALUES list may differ in length.
  if (source.size() != b.targets.size()) {
    return fail_invalid(fmt::format("expected {} values, got {}", b.targets.size(), source.size()));
  }
  for (std::size_t i = 0; i < source.size(); ++i) {
    auto v = values_item(p, source[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    auto cv = coerce_for_column(std::move(*v), p.table->columns()[b.targets[i]], p.table->strict(),
                                parameter_number(source[i]));
    if (!cv) return std::unexpected(std::move(cv.error()));
    b.row[b.targets[i]] = std::move(*cv);
  }
  if (auto s = complete_row(p, b); !s) return s;
  return store_row(txn, schema, p, b, progress);
}

// The same path as `insert_values_row` for a row the query has already evaluated. The source
// values are moved out, so each query row can be used only once.
SqlStatus insert_query_row(txn::WriteTxn& txn, SchemaCache& schema, InsertPlan& p, RowWriteBuffers& b,
                           std::span<Value> source, InsertProgress& progress) {
  if (auto c = check_cancel(p.cancel); !c) return c;
  for (Value& v : b.row) v = Value();
  if (source.size() != b.targets.size()) {
    return fail_invalid(
        fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}", b.targets.size(), source.size()));
  }
  for (std::size_t i = 0; i < source.size(); ++i) {
    auto cv = coerce_for_column(std::move(source[i]), p.table->columns()[b.targets[i]], p.table->strict());
    if (!cv) return std::unexpected(std::move(cv.error()));
    b.row[b.targets[i]] = std::move(*cv);
  }
  if (auto s = complete_row(p, b); !s) return s;
  return store_row(txn, schema, p, b, progress);
}

// The column names of a view: declared, else those of a probe query.
SqlResult<std::vector<std::string>> view_column_names(const ViewDef& view, const std::string& name,
                                                      StatementContext* ctx) {
  std::vector<std::string> names;
  if (!view.column_aliases.empty()) {
    names = view.column_aliases;
  } else {
    // Without declared names the view's query has to be run to learn them, which needs a statement
    // context. One row is enough, as only the column names of the result are kept.
    if (ctx == nullptr) return sql_fail(SqlError::unsupported("INSERT into a view needs a statement context"));
    auto probe = parse_statement(fmt::format("SELECT * FROM {} LIMIT 1", quote_identifier(name)), true);
    if (!probe) return std::unexpected(std::move(probe.error()));
    const auto* select = std::get_if<Statement::Select>(&probe->node);
    if (select == nullptr) return fail_invalid("internal error: the view probe is not a query");
    auto result = execute_select_query(*ctx, *select->query);
    if (!result) return std::unexpected(std::move(result.error()));
    names = std::move(result->columns);
  }
  // Declared and probed names are both lowercased, so the two sources look alike to the callers.
  for (std::string& n : names) n = ascii_lowercase(n);
  return names;
}

// INSERT into a view: each source row becomes a NEW row of the view's
// columns, handed to the view's INSTEAD OF INSERT triggers. Every source row
// counts, whatever the triggers did; ON CONFLICT and RETURNING do nothing.
SqlResult<ExecutionResult> insert_into_view(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                            std::span<const Value> params, const ViewDef& view,
                                            const std::string& name, StatementContext* ctx) {
  auto names = view_column_names(view, name, ctx);
  if (!names) return std::unexpected(std::move(names.error()));
  const std::vector<ColumnSpec> specs = view_column_specs(ctx, view, name, *names);
  std::vector<std::size_t> targets;
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < specs.size(); ++i) targets.push_back(i);
  } else {
    std::optional<ColumnMap> map;
    for (std::size_t k = 0; k < stmt.columns.size(); ++k) {
      const std::string& col = stmt.columns[k];
      // The later of two equal names wins; else the column the name finds
      // as every clause finds one (its shown full name, `"t3.z"`).
      std::optional<std::size_t> at;
      for (std::size_t i = 0; i < specs.size(); ++i) {
        if (ascii_equal_ignore_case(specs[i].name, col)) at = i;
      }
      if (!at) {
        if (!map) map = ColumnMap::build(specs);
        // An ambiguous name is treated like an unknown one and ends in the column-not-found error
        // below.
        if (auto found = map->find(col); found && *found != ColumnMap::kAmbiguous) at = *found;
      }
      if (!at) return sql_fail(SqlError::column_not_found(stmt.column_as_written(k)));
      targets.push_back(*at);
    }
  }
  // Only parameters and cancellation are set: `values_item` needs nothing else, and a view has no
  // table or shape to put here.
  InsertPlan p;
  p.params = params;
  p.cancel = txn.cancel.get();
  RowTable rows(targets.size());
  if (const auto* q = std::get_if<InsertSource::Select>(&stmt.source.node)) {
    if (ctx == nullptr) return sql_fail(SqlError::unsupported("INSERT ... SELECT needs a statement context"));
    auto result = execute_select_query(*ctx, *q->query);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->columns.size() != targets.size()) {
      return fail_invalid(fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}", targets.size(),
                                      result->columns.size()));
    }
    rows = std::move(result->rows);
  } else {
    // All the rows are evaluated before the first trigger fires, so an error in the last one is
    // reported before a trigger has written anything.
    for (const auto& source : std::get<InsertSource::Values>(stmt.source.node).rows) {
      if (source.size() != targets.size()) {
        return fail_invalid(fmt::format("expected {} values, got {}", targets.size(), source.size()));
      }
      std::span<Value> row = rows.append_row();
      for (std::size_t i = 0; i < source.size(); ++i) {
        auto v = values_item(p, source[i]);
        if (!v) return std::unexpected(std::move(v.error()));
        row[i] = std::move(*v);
      }
    }
  }
  const FiringEvent& event = insert_event();
  std::uint64_t count = 0;
  for (std::span<Value> source : rows) {
    if (auto c = check_cancel(p.cancel); !c) return std::unexpected(std::move(c.error()));
    // Columns the statement does not name stay NULL; no defaults are applied. For a view (a, b,
    // c), inserting (c, a) with values (1, 2) gives targets 2 and 0, and NEW becomes (2, NULL, 1).
    Row next(specs.size());
    for (std::size_t i = 0; i < source.size() && i < targets.size(); ++i) next[targets[i]] = std::move(source[i]);
    auto fired = fire_row_triggers(txn, schema, name, TriggerTiming::InsteadOf, event, std::nullopt, std::move(next),
                                   specs);
    if (!fired) return std::unexpected(std::move(fired.error()));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}


SqlResult<ExecutionResult> run_prepared_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                               std::span<const Value> params, RowWriteBuffers& b,
                                               StatementContext* ctx, const InsertShape* compiled);

// The statement itself; on error the caller takes its writes out again.
SqlResult<ExecutionResult> run_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                      std::span<const Value> params, RowWriteBuffers& b, StatementContext* ctx,
                                      const InsertShape* compiled) {
  // The subqueries of VALUES rows are run once, before the first row.
  std::optional<InsertStmt> rewritten;
  if (values_contain_subquery(stmt)) {
    if (ctx == nullptr) return sql_fail(SqlError::unsupported("subqueries in VALUES need a statement context"));
    // The results replace the subqueries in a copy. The caller's statement keeps its subqueries,
    // so a later run evaluates them afresh.
    rewritten = stmt;
    for (auto& row : std::get<InsertSource::Values>(rewritten->source.node).rows) {
      for (Expr& e : row) {
        if (auto s = materialize_subqueries(*ctx, e); !s) return std::unexpected(std::move(s.error()));
      }
    }
  }
  return run_prepared_insert(txn, schema, rewritten ? *rewritten : stmt, params, b, ctx, compiled);
}

SqlResult<ExecutionResult> run_prepared_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                               std::span<const Value> params, RowWriteBuffers& b,
                                               StatementContext* ctx, const InsertShape* compiled) {
  // A compiled shape already names its table, so the view lookup is done only without one. A view
  // that has no INSTEAD OF INSERT trigger falls through to the ordinary target resolution.
  if (compiled == nullptr) {
    if (const ViewDef* view = schema.lookup_view(stmt.table)) {
      const std::string name = ascii_lowercase(stmt.table);
      if (has_row_triggers(schema, name, TriggerTiming::InsteadOf, insert_event())) {
        return insert_into_view(txn, schema, stmt, params, *view, name, ctx);
      }
    }
  }
  auto target = resolve_dml_target(schema, compiled != nullptr ? std::string_view(compiled->table) : stmt.table,
                                   stmt.table_as_written());
  if (!target) return std::unexpected(std::move(target.error()));
  if (std::holds_alternative<InsertSource::Select>(stmt.source.node)) {
    // The table copy may carry out the whole statement. An empty result means it declined, and the
    // row-by-row path below does the work.
    auto copied = try_insert_table_copy(txn, schema, stmt);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (*copied) return std::move(**copied);
  }

  InsertPlan p;
  p.table = *target;
  p.columns = &p.table->column_map();
  p.params = params;
  p.cancel = txn.cancel.get();
  // Declared at this level because `p.shape` points into it until the statement ends.
  std::optional<InsertShape> own;
  if (compiled == nullptr) {
    auto shape = prepare_insert_shape(schema, *p.table, stmt);
    if (!shape) return std::unexpected(std::move(shape.error()));
    own = std::move(*shape);
  }
  p.shape = compiled != nullptr ? compiled : &*own;
  // The buffers are passed in and may have served another statement, so targets and row layout are
  // set for this table before the first row.
  b.targets.assign(p.shape->targets.begin(), p.shape->targets.end());
  b.shape_for(*p.table);
  p.foreign_keys.reset(*p.table);
  if (p.shape->conflict && p.shape->conflict->action == ResolvedConflict::Action::DoUpdate) {
    auto state = prepare_do_update_state(txn, schema, *p.table, *p.shape->conflict);
    if (!state) return std::unexpected(std::move(state.error()));
    p.do_update = std::move(*state);
  }

  // Every source row is read before the first one is written.
  std::optional<QueryResult> query_rows;
  // This keeps a query on the target table from seeing rows it adds itself: `INSERT INTO t SELECT
  // * FROM t` over three rows reads three.
  if (const auto* q = std::get_if<InsertSource::Select>(&stmt.source.node)) {
    if (ctx == nullptr) return sql_fail(SqlError::unsupported("INSERT ... SELECT needs a statement context"));
    auto rows = execute_select_query(*ctx, *q->query);
    if (!rows) return std::unexpected(std::move(rows.error()));
    query_rows = std::move(*rows);
  }

  InsertProgress progress;
  // Fires after the source query was read, so what the trigger writes cannot change the rows being
  // inserted. It also fires when there are no source rows.
  if (p.shape->statement_triggers) {
    if (auto s = fire_statement_triggers(txn, schema, p.table->name(), TriggerTiming::Before, insert_event(),
                                         p.table->columns(), {}, {});
        !s) {
      return std::unexpected(std::move(s.error()));
    }
    const std::size_t n = query_rows ? query_rows->rows.size()
                                     : std::get<InsertSource::Values>(stmt.source.node).rows.size();
    progress.transition_new.reserve(n);
  }
  if (query_rows) {
    if (p.shape->returning) progress.returned.reserve(query_rows->rows.size());
    for (std::span<Value> r : query_rows->rows) {
      if (auto s = insert_query_row(txn, schema, p, b, r, progress); !s) return std::unexpected(std::move(s.error()));
    }
  } else {
    const auto& rows = std::get<InsertSource::Values>(stmt.source.node).rows;
    if (p.shape->returning) progress.returned.reserve(rows.size());
    for (const auto& r : rows) {
      if (auto s = insert_values_row(txn, schema, p, b, r, progress); !s) return std::unexpected(std::move(s.error()));
    }
  }

  // The persisted ANN segments go once a row was written (in this statement's
  // transaction, so a failed statement keeps them with its rows): an INSERT
  // that skipped every row (ON CONFLICT DO NOTHING, an empty SELECT) leaves
  // the index the next open loads.
  if (progress.rows > 0) {
    for (const IndexDef& ix : p.table->indexes()) {
      if (ix.kind == IndexKind::Ann) {
        if (auto s = drop_ann_segments(txn, p.table->name()); !s) return std::unexpected(std::move(s.error()));
        // The drop takes the table, not an index, so one call does for all its ANN indexes.
        break;
      }
    }
  }
  // The statement triggers of the update part fire before the AFTER triggers of the INSERT itself.
  if (p.do_update) {
    if (auto s = fire_do_update_after_statement_triggers(txn, schema, *p.do_update); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  if (p.shape->statement_triggers) {
    if (auto s = fire_statement_triggers(txn, schema, p.table->name(), TriggerTiming::After, insert_event(),
                                         p.table->columns(), {}, progress.transition_new);
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  // The checks queued by DO UPDATE run after the triggers, so they judge the state the triggers
  // leave behind.
  if (p.do_update) {
    if (auto s = enforce_foreign_keys(txn, schema, std::move(p.do_update->deferred)); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }

  // Sent only once the steps above have succeeded, so a statement that fails in them notes
  // nothing. The key fields describe the source rows, while `rows_affected` leaves out the skipped
  // ones.
  TableInsertNote note;
  note.had_on_conflict = p.shape->conflict.has_value();
  note.single_integer_key = p.shape->single_integer_key;
  note.key_seen = progress.key_seen;
  note.smallest_key = progress.smallest_key;
  note.rows_affected = progress.rows;
  if (auto s = note_table_insert(schema, p.table->name(), note); !s) return std::unexpected(std::move(s.error()));

  if (!p.shape->returning) return ExecutionResult::rows_affected(progress.rows);
  // Evaluated last, over the rows collected while storing; they are not read again from the table,
  // so later trigger writes do not show in them.
  auto result = evaluate_returning(*p.table, *stmt.returning, progress.returned, p.cancel, params);
  if (!result) return std::unexpected(std::move(result.error()));
  return ExecutionResult::rows(std::move(*result));
}

// Runs the statement so that a failure can be undone, by one of two ways. The savepoint is chosen
// for ON CONFLICT or for a table with any trigger; other statements only add rows and entries, and
// taking those out again is enough.
SqlResult<ExecutionResult> execute_insert_in(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                             std::span<const Value> params, RowWriteBuffers& b,
                                             StatementContext* ctx, const InsertShape* compiled) {
  b.undo.clear();
  // ON CONFLICT DO UPDATE changes existing rows and trigger bodies write other
  // tables, which the undo log cannot put back: such statements run in a
  // savepoint instead.
  if (stmt.on_conflict || !schema.table_triggers(stmt.table).empty()) {
    return run_statement_atomically(txn, [&] { return run_insert(txn, schema, stmt, params, b, ctx, compiled); });
  }
  // Marks taken before the first write; after a complete undo the transaction is set back to them.
  const std::uint64_t mutations = txn.mutation_count;
  const std::size_t deferred_checks = txn.deferred_fk_checks.size();
  auto r = run_insert(txn, schema, stmt, params, b, ctx, compiled);
  if (r || txn.status != txn::kStatusHealthy) {
    b.undo.clear();
    return r;
  }
  // Take the statement's rows and index entries out again, also after a
  // cancellation. Then nothing of the statement is left (its ANN segments are
  // dropped only at its successful end), so the transaction counts as
  // unchanged. A transaction that latched a failure cannot commit; it is left
  // to its rollback.
  bool undone = b.undo.empty();
  // An empty log means no row was recorded, so there is nothing to take out and the marks can be
  // restored directly.
  if (!undone) {
    const TableSchema* table = schema.get_table(compiled != nullptr ? std::string_view(compiled->table) : stmt.table);
    // The cancel token is set aside while undoing. If the statement failed because it was
    // cancelled, the same token could stop the undo halfway. It is put back afterwards, whatever
    // the outcome.
    core::CancelTokenPtr token = std::move(txn.cancel);
    undone = table != nullptr && b.undo.undo(txn, *table).has_value();
    txn.cancel = std::move(token);
  }
  // If the undo did not finish, the mutation count stays as it is, so the transaction still counts
  // as changed.
  if (undone && txn.status == txn::kStatusHealthy) {
    txn.mutation_count = mutations;
    // Drops only the checks this statement queued: with 2 before it and 5 now, the list is cut
    // back to 2.
    if (txn.deferred_fk_checks.size() > deferred_checks) txn.deferred_fk_checks.resize(deferred_checks);
  }
  b.undo.clear();
  return r;
}

SqlResult<ExecutionResult> insert_handler(StatementContext& ctx, const Statement& stmt) {
  const auto* ins = std::get_if<Statement::Insert>(&stmt.node);
  if (ins == nullptr) return fail_invalid("internal error: the INSERT handler received another statement");
  LentRowWriteBuffers buffers;
  return execute_insert(ctx, ins->stmt, buffers.get());
}

}  // namespace

// Runs without a statement context. Subqueries in VALUES are therefore refused, as is a SELECT
// source unless the table copy takes it.
SqlResult<ExecutionResult> execute_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                          std::span<const Value> params, RowWriteBuffers& buffers) {
  return execute_insert_in(txn, schema, stmt, params, buffers, nullptr, nullptr);
}

SqlResult<ExecutionResult> execute_insert(StatementContext& ctx, const InsertStmt& stmt, RowWriteBuffers& buffers) {
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: INSERT runs without a write transaction");
  TriggerStatementScope scope(ctx);
  return execute_insert_in(*ctx.write_txn, ctx.schema, stmt, ctx.params, buffers, &ctx, nullptr);
}

// `shape` must have been prepared for this statement and the table's current definition: the
// target table is taken from it, and neither the view lookup nor the column checks are repeated.
SqlResult<ExecutionResult> execute_insert_with_shape(StatementContext& ctx, const InsertStmt& stmt,
                                                     const InsertShape& shape, RowWriteBuffers& buffers) {
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: INSERT runs without a write transaction");
  TriggerStatementScope scope(ctx);
  return execute_insert_in(*ctx.write_txn, ctx.schema, stmt, ctx.params, buffers, &ctx, &shape);
}

// A SELECT source gives false, since its subqueries are left to the query's own execution.
bool values_contain_subquery(const InsertStmt& stmt) {
  const auto* v = std::get_if<InsertSource::Values>(&stmt.source.node);
  if (v == nullptr) return false;
  for (const auto& row : v->rows) {
    for (const Expr& e : row) {
      if (expr_contains_subquery(e)) return true;
    }
  }
  return false;
}

namespace {

// The VIRTUAL columns whose values the row step of an INSERT reads (flags by
// column): a NOT NULL test, an index key or predicate and a foreign key read
// the columns they name; triggers, RETURNING, ON CONFLICT and CHECKs read
// every one of them.
std::vector<bool> virtual_values_read(const TableSchema& table, const InsertShape& shape) {
  const auto& cols = table.columns();
  const bool all = shape.row_triggers.before || shape.row_triggers.after || shape.statement_triggers ||
                   shape.returning || shape.conflict.has_value() || shape.check;
  std::vector<bool> read(cols.size(), all);
  if (all) return read;
  // An expression key part or an index predicate counts as reading each column it names; a missing
  // expression reads none.
  auto mark = [&](const SchemaExprPtr& e) {
    if (!e) return;
    for (std::size_t c : collect_referenced_columns(*e, table.column_map())) read[c] = true;
  };
  // This loop assigns the flags while the following ones only set them to true, so it has to come
  // first.
  for (std::size_t c = 0; c < cols.size(); ++c) read[c] = !cols[c].nullable;
  for (const IndexDef& ix : table.indexes()) {
    for (const IndexKeyPart& part : ix.key_parts) {
      if (part.is_expression()) {
        mark(part.expr);
      } else if (part.column < read.size()) {
        read[part.column] = true;
      }
    }
    mark(ix.predicate_expr);
  }
  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    for (std::uint16_t c : fk.columns) {
      if (c < read.size()) read[c] = true;
    }
  }
  return read;
}

// Whether every row computes the VIRTUAL column's value without error, as a
// value its column stores as it is (or NULL): such a value need not be
// computed at write, where it would only be dropped.
bool virtual_value_cannot_fail(const TableSchema& table, const ColumnSpec& col) {
  // Columns of other types are never exempt, so their values are computed at write time.
  const ValueKind k = col.data_type.kind;
  if (k != ValueKind::Integer && k != ValueKind::Real && k != ValueKind::Text) return false;
  std::vector<DataType> types;
  types.reserve(table.columns().size());
  for (const ColumnSpec& c : table.columns()) types.push_back(c.data_type);
  const auto kind = infallible_kind(*col.generated_expr, table.column_map(), types);
  // The kinds must be the same: an integer result in a REAL column would need a conversion, so it
  // does not qualify. An expression that only yields NULL does.
  return kind && (*kind == k || *kind == ValueKind::Null);
}

}  // namespace

// Settles from the schema and the statement alone what each row will need; it reads no rows, so
// the result can serve repeated runs. It holds column positions and flags for triggers, checks and
// conflicts, which fit only the schema it was prepared from.
SqlResult<InsertShape> prepare_insert_shape(const SchemaCache& schema, const TableSchema& table,
                                            const InsertStmt& stmt, bool every_generated) {
  InsertShape shape;
  shape.table = table.name();
  const auto& cols = table.columns();
  if (stmt.columns.empty()) {
    for (std::size_t i = 0; i < cols.size(); ++i) shape.targets.push_back(i);
  } else {
    for (std::size_t k = 0; k < stmt.columns.size(); ++k) {
      auto c = table.find_column(stmt.columns[k]);
      if (!c) return sql_fail(SqlError::column_not_found(stmt.column_as_written(k)));
      shape.targets.push_back(*c);
    }
  }
  // Without a column list all columns are targets, generated ones too, so such an INSERT is
  // refused here if the table has any.
  for (std::size_t c : shape.targets) {
    if (cols[c].is_generated()) return sql_fail(SqlError::cannot_insert_into_generated_column(cols[c].name));
  }
  shape.row_triggers = insert_row_trigger_flags(schema, table.name());
  shape.statement_triggers = has_statement_triggers(schema, table.name(), insert_event());
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const ColumnSpec& col = cols[c];
    if (col.is_generated() && !col.generated_expr) return unloaded_expression(col.name);
    // A default applies only to a column the statement leaves out. With DEFAULT 5, omitting the
    // column stores 5, while an explicit NULL stays NULL.
    if (col.default_sql && std::find(shape.targets.begin(), shape.targets.end(), c) == shape.targets.end()) {
      shape.defaults.push_back(c);
    }
    shape.check |= col.check_sql.has_value();
  }
  shape.check |= !table.check_constraints().empty();
  // A composite key gives false even if all its columns are integers.
  shape.single_integer_key =
      table.primary_key().size() == 1 && cols[table.primary_key()[0]].data_type.kind == ValueKind::Integer;
  shape.returning = stmt.returning.has_value();
  // Must be set before `virtual_values_read` is called below, which treats a conflict clause as
  // reading every column; the trigger, RETURNING and CHECK flags above are needed there too.
  if (stmt.on_conflict) {
    auto resolved = resolve_on_conflict(*stmt.on_conflict, table);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    shape.conflict = std::move(*resolved);
  }
  // A VIRTUAL value is computed before the row is stored too, where some
  // row could fail to compute or convert it: that row is refused as a
  // STORED column's would be, rather than stored to fail every read of it.
  // One that no row can fail is computed only where the statement reads it
  // (generation expressions read no generated column, so none is skipped
  // that another one reads).
  const std::vector<bool> read =
      table.has_virtual_columns() && !every_generated ? virtual_values_read(table, shape) : std::vector<bool>();
  for (std::size_t c = 0; c < cols.size(); ++c) {
    const ColumnSpec& col = cols[c];
    if (!col.is_generated()) continue;
    // An empty `read` means that nothing may be skipped. Otherwise only a VIRTUAL column that is
    // both unread and unable to fail is left out; a STORED one is kept in any case.
    if (col.generated_kind == GeneratedKind::Virtual && !read.empty() && !read[c] &&
        virtual_value_cannot_fail(table, col)) {
      continue;
    }
    shape.generated.push_back({c, match_affine_column_expr(*col.generated_expr, table)});
  }
  return shape;
}

SqlResult<InsertedRowCheck> InsertedRowCheck::prepare(const SchemaCache& schema, const TableSchema& table) {
  // Builds a statement that names each column that is not generated. No default then applies,
  // because a column named as a target gets none, and the final `true` keeps all the generated
  // columns in the shape.
  InsertStmt stmt;
  stmt.table = table.name();
  for (const ColumnSpec& c : table.columns())
    if (!c.is_generated()) stmt.columns.push_back(c.name);
  auto shape = prepare_insert_shape(schema, table, stmt, true);
  if (!shape) return std::unexpected(std::move(shape.error()));
  InsertedRowCheck out;
  // Only the pointer is kept, so the table must outlive the check.
  out.table_ = &table;
  out.shape_ = std::move(*shape);
  return out;
}

// Fills the generated columns of a full row in column order and applies the NOT NULL and CHECK
// tests, without storing anything. No parameters or cancel token are set.
SqlStatus InsertedRowCheck::complete(std::vector<Value>& row, std::vector<Failed>* failed) const {
  InsertPlan p;
  p.table = table_;
  p.columns = &table_->column_map();
  p.shape = &shape_;
  p.failed_generated = failed;
  RowWriteBuffers b;
  // The row is lent to a temporary buffer because `complete_row` works on one.
  b.row = std::move(row);
  auto done = complete_row(p, b);
  // Handed back on failure too, so the caller gets its row with whatever values were filled in by
  // then.
  row = std::move(b.row);
  return done;
}

// Connects this code to the session's handler registry, so it must run before an INSERT is
// dispatched through that registry.
void register_insert_handlers() noexcept {
  register_insert_handler(&insert_handler);
  register_foreign_key_probe(&check_fk_reference);
  register_compiled_dml_builders();
}

}  // namespace quorvel::sql
