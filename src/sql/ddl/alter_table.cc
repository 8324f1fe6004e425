#include "sql/ddl/alter_table.h"

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/relation_reads.h"
#include "sql/catalog/stored_expr.h"
#include "sql/ddl/column_refs.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/constraint_names.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/fk_recheck.h"
#include "sql/ddl/reader_shapes.h"
#include "sql/ddl/relation_names.h"
#include "sql/exec/dml/row_change.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/select/query_columns.h"
#include "sql/parser/parse.h"
#include "sql/parser/placement.h"
#include "sql/values/decode_plan.h"
#include "sql/values/eval_context.h"
#include "sql/values/row_record.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

SqlResult<const TableSchema*> lookup_table(const SchemaCache& cache, const std::string& lowered) {
  const TableSchema* t = cache.get_table(lowered);
  if (t == nullptr) return sql_fail(SqlError::table_not_found(lowered));
  return t;
}

std::vector<std::string> lowercase_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(ascii_lowercase(n));
  return out;
}

// The refusals of an added column that rows already stored would break: a
// NOT NULL column without a value for them, a STORED generated column that
// they do not hold, and a DEFAULT that is not the same at every read (short
// rows are filled from the DEFAULT each time they are decoded).
SqlStatus check_column_addable_to_rows(const ColumnDef& def) {
  if (!def.default_expr && !def.nullable && !def.generated_kind) {
    return sql_fail(SqlError::unsupported("cannot add NOT NULL column without DEFAULT to non-empty table"));
  }
  if (def.generated_kind == GeneratedColumnKind::Stored) {
    return sql_fail(SqlError::unsupported(
        "cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table"));
  }
  if (def.default_expr && find_volatile_or_session_tz_call(*def.default_expr)) {
    return sql_fail(SqlError::unsupported("cannot add a column with a non-constant DEFAULT to a non-empty table"));
  }
  return {};
}

// The stored rows read through `table`, whose last column is the one being
// added: each must satisfy its NOT NULL and its CHECK, and a generated value
// must be computed for each as a STORED column's would be when the row was
// written (a VIRTUAL one is computed at each read, which it would fail). A
// DEFAULT alone gives every row the same value, so one row tells for all; a
// generation or a CHECK (which may read other columns) is tried on every row.
SqlStatus check_added_column_on_rows(txn::WriteTxn& txn, const TableSchema& table) {
  const ColumnSpec& added = table.columns().back();
  const bool per_row = added.is_generated() || added.check_sql.has_value();
  if (added.nullable && !per_row) return {};
  // Decoded as nullable, so that a NULL is seen here rather than failing the read.
  TableSchema::Parts parts = table.parts();
  parts.columns.back().nullable = true;
  auto probe = TableSchema::create(std::move(parts));
  if (!probe) return std::unexpected(std::move(probe.error()));
  const std::size_t position = table.columns().size() - 1;
  // A row whose value of the column cannot be computed fails as a write of
  // that row would, naming the column.
  auto named = [&](SqlStatus s) -> SqlStatus {
    if (s) return s;
    return sql_fail(s.error().for_column(added.name));
  };
  return named(for_each_stored_row(txn, *probe, [&](std::span<const Value> row) -> SqlResult<bool> {
    if (!added.nullable && row[position].is_null()) {
      return sql_fail(SqlError::unsupported(fmt::format("column '{}' would be NULL in existing rows", added.name)));
    }
    EvalContext ctx;
    ctx.row = row;
    ctx.columns = &probe->column_map();
    ctx.cancel = txn.cancel.get();
    if (auto c = check_column_check(added, ctx); !c) return std::unexpected(std::move(c.error()));
    return per_row;
  }));
}

SqlStatus check_last_foreign_key_target(const SchemaCache& cache, const TableSchema& table);
SqlResult<TableSchema> enforce_last_foreign_key(txn::WriteTxn& txn, const SchemaCache& cache, TableSchema table);

// Every reader of the table (a view, a materialized view, a trigger body,
// directly or through views) binds its `*`s and names again at each read,
// so the column is refused when some reader bound over the changed table
// reads otherwise than it does now: a materialized view would give one
// column more than it was created with (every later refresh would fail); a
// name would find another column, or several; a width its text ties to the
// table would no longer match where it must (a set operation's side, a
// subquery in an expression, a WITH list's columns, an INSERT without a
// column list, a view's column list). `changed` is the table as the
// statement would leave it; the cache holds it only while the readers are
// bound.
SqlStatus check_readers_keep_columns(SchemaCache& cache, const TableSchema& changed) {
  const std::string key = ascii_lowercase(changed.name());
  const TableSchema* current = cache.get_table(key);
  if (current == nullptr || (cache.views.empty() && cache.matviews.empty() && cache.triggers.empty())) return {};
  RelationGraph graph(cache);
  graph.keep_parsed(ascii_lowercase(changed.columns().back().name));
  const std::set<std::string> readers = graph.readers_of({key});
  ReaderShapes shapes(cache, graph, readers, key, changed.columns().back().name);
  const auto broken = shapes.first_broken(cache, changed);
  if (!broken) return {};
  using Why = ReaderShapes::Broken::Why;
  switch (broken->why) {
    case Why::MatviewWidth:
      return sql_fail(SqlError::unsupported(
          fmt::format("{} reads every column of table '{}' through *, and keeps the columns it was created with: "
                      "drop it first",
                      broken->label, changed.name())));
    case Why::Captured:
      return sql_fail(SqlError::unsupported(
          fmt::format("{} reads '{}' by a bare name that the new column of table '{}' would take: qualify it first",
                      broken->label, broken->name, changed.name())));
    case Why::Ambiguous:
      return sql_fail(SqlError::unsupported(
          fmt::format("{} reads '{}', which the new column of table '{}' would make ambiguous: drop it first",
                      broken->label, broken->name, changed.name())));
    case Why::PositionalInsert:
      return sql_fail(SqlError::unsupported(
          fmt::format("{} inserts into {} '{}' without a column list, and would fail: drop it first", broken->label,
                      cache.get_table(broken->name) != nullptr ? "table" : "view", broken->name)));
    case Why::Width: break;
  }
  return sql_fail(SqlError::unsupported(
      fmt::format("{} reads every column of table '{}' through * where their number or order counts, and would "
                  "fail: drop it first",
                  broken->label, changed.name())));
}

SqlResult<ExecutionResult> add_column(txn::WriteTxn& txn, SchemaCache& cache, const std::string& lowered,
                                      const AlterTableOp::AddColumn& op) {
  auto found = lookup_table(cache, lowered);
  if (!found) return std::unexpected(std::move(found.error()));
  const TableSchema& table = **found;
  const ColumnDef& def = op.column;
  if (table.find_column(def.name)) {
    if (op.if_not_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::duplicate_column(def.name));
  }
  if (def.is_primary_key) return sql_fail(SqlError::unsupported("cannot add PRIMARY KEY column via ALTER TABLE"));
  if (table.columns().size() >= kMaxLogicalColumns) return fail_invalid("schema exceeds 65535 logical columns");
  if (table.physical_count() >= kMaxPhysicalColumns) {
    return fail_invalid(fmt::format("encoded row exceeds {} physical columns", kMaxPhysicalColumns));
  }
  // Rows stored before the column read it through its DEFAULT or its
  // generation whenever they are decoded, so what those give must hold for
  // every such row. A count that cannot be read must not pass for an empty
  // table.
  auto count = txn.table_entry_count(table.name());
  if (!count) return sql_fail(SqlError::storage(std::move(count.error())));
  const bool has_rows = *count != 0;
  if (has_rows) {
    if (auto r = check_column_addable_to_rows(def); !r) return std::unexpected(std::move(r.error()));
  }
  if (def.check_expr && expr_contains_subquery(*def.check_expr)) {
    return sql_fail(SqlError::unsupported("subquery in CHECK constraint"));
  }
  std::vector<std::string> taken = constraint_names(table);
  if (auto n = claim_constraint_name(taken, def.check_name, table.name()); !n) return std::unexpected(n.error());
  if (op.foreign_key) {
    auto n = claim_constraint_name(taken, op.foreign_key->name, table.name());
    if (!n) return std::unexpected(n.error());
  }
  auto column = stored_column(def, static_cast<std::uint16_t>(table.columns().size()));
  if (!column) return std::unexpected(std::move(column.error()));

  TableSchema::Parts parts = table.parts();
  parts.columns.push_back(std::move(*column));
  if (auto g = check_generated_column_refs(parts.columns); !g) return std::unexpected(std::move(g.error()));
  if (auto d = check_declared_column_values(parts.columns.back(), parts.columns, table.strict(), txn.cancel.get()); !d) {
    return std::unexpected(std::move(d.error()));
  }
  if (auto c = check_declared_checks(parts.columns, std::span(parts.columns).last(1), {}); !c) {
    return std::unexpected(std::move(c.error()));
  }
  if (op.foreign_key) {
    const ForeignKeyDef& f = *op.foreign_key;
    ForeignKeySchema fk;
    fk.columns = {static_cast<std::uint16_t>(parts.columns.size() - 1)};
    fk.foreign_table = ascii_lowercase(f.foreign_table);
    fk.referred_columns = lowercase_names(f.referred_columns);
    fk.name = f.name;
    fk.on_delete = f.on_delete;
    fk.on_update = f.on_update;
    fk.deferrable = f.deferrable;
    fk.initially_deferred = f.initially_deferred;
    if (auto t = resolve_temp_parent(cache, table.name(), fk); !t) return std::unexpected(std::move(t.error()));
    parts.foreign_keys.push_back(std::move(fk));
  }
  auto rebuilt = TableSchema::create(std::move(parts));
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (has_rows) {
    auto checked = check_added_column_on_rows(txn, *rebuilt);
    if (!checked) return std::unexpected(std::move(checked.error()));
  }
  // Refused before anything is written.
  if (op.foreign_key) {
    if (auto f = check_last_foreign_key_target(cache, *rebuilt); !f) return std::unexpected(std::move(f.error()));
  }
  if (auto m = check_readers_keep_columns(cache, *rebuilt); !m) return std::unexpected(std::move(m.error()));
  if (auto a = drop_ann_segments(txn, lowered); !a) return std::unexpected(std::move(a.error()));
  TableSchema result = std::move(*rebuilt);
  if (op.foreign_key) {
    auto enforced = enforce_last_foreign_key(txn, cache, std::move(result));
    if (!enforced) return std::unexpected(std::move(enforced.error()));
    result = std::move(*enforced);
  }
  if (auto p = persist_table_schema(txn, result); !p) return std::unexpected(std::move(p.error()));
  cache.put_table(std::move(result));
  return ExecutionResult::ok();
}

// A foreign key declared on a table that already holds rows, as the last of
// its keys: the referenced table must exist with its columns backed and of
// the same types, before anything is written.
SqlStatus check_last_foreign_key_target(const SchemaCache& cache, const TableSchema& table) {
  return check_foreign_key_as_declared(cache, table, table.foreign_keys().back());
}

// Gives the last foreign key its child-side index when it needs one and
// checks every stored row against it.
SqlResult<TableSchema> enforce_last_foreign_key(txn::WriteTxn& txn, const SchemaCache& cache, TableSchema table) {
  auto with_indexes = add_foreign_key_indexes(txn, cache, table);
  if (!with_indexes) return std::unexpected(std::move(with_indexes.error()));
  const std::vector<ForeignKeySchema> added{with_indexes->foreign_keys().back()};
  if (auto c = check_foreign_keys_of_table(txn, cache, *with_indexes, added); !c) {
    return std::unexpected(std::move(c.error()));
  }
  return with_indexes;
}

// ADD FOREIGN KEY: the key joins the table's list last, after its stored
// rows were checked against it. Tables whose keys refer to each other in a
// cycle (or a table whose rows refer to later rows of its own) are filled
// first and tied together this way.
SqlResult<ExecutionResult> add_foreign_key(txn::WriteTxn& txn, SchemaCache& cache, const std::string& lowered,
                                           const AlterTableOp::AddForeignKey& op) {
  auto found = lookup_table(cache, lowered);
  if (!found) return std::unexpected(std::move(found.error()));
  const TableSchema& table = **found;
  std::vector<std::string> taken = constraint_names(table);
  if (auto n = claim_constraint_name(taken, op.foreign_key.name, table.name()); !n) return std::unexpected(n.error());
  auto keys = collect_foreign_keys(table.columns(), std::span<const ForeignKeyDef>(&op.foreign_key, 1));
  if (!keys) return std::unexpected(std::move(keys.error()));
  ForeignKeySchema fk = std::move(keys->front());
  if (auto t = resolve_temp_parent(cache, table.name(), fk); !t) return std::unexpected(std::move(t.error()));
  TableSchema::Parts parts = table.parts();
  parts.foreign_keys.push_back(std::move(fk));
  auto rebuilt = TableSchema::create(std::move(parts));
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (auto f = check_last_foreign_key_target(cache, *rebuilt); !f) return std::unexpected(std::move(f.error()));
  auto enforced = enforce_last_foreign_key(txn, cache, std::move(*rebuilt));
  if (!enforced) return std::unexpected(std::move(enforced.error()));
  if (auto p = persist_table_schema(txn, *enforced); !p) return std::unexpected(std::move(p.error()));
  cache.put_table(std::move(*enforced));
  return ExecutionResult::ok();
}

SqlError drop_refusal(std::string_view text) { return SqlError::unsupported(std::string(text)); }

// Whether a stored expression of `table` reads its column at `position`: the
// columns its names find by the evaluator's rule, as each evaluation reads
// them (a name in a string literal, or one that is only part of a longer
// name, reads nothing).
bool expression_reads_column(const SchemaExprPtr& expr, const TableSchema& table, std::uint16_t position) {
  if (!expr) return false;
  const std::vector<std::size_t> read = collect_referenced_columns(*expr, table.column_map());
  return std::binary_search(read.begin(), read.end(), std::size_t{position});
}

// Whether a stored query or trigger body reads the column: by a name that
// finds it, or through a `*` over its table, whose columns a reader takes by
// position and count (a view over a view, a materialized view's fixed
// columns, an INSERT ... SELECT *), so that the drop would break the reader.
SqlResult<bool> text_reads_column(std::string_view sql, const RelationColumns& columns, const ColumnUse& use,
                                  const ReaderPlace& place = {}) {
  const ColumnRename counting{use.table, ascii_lowercase(use.column), {}};
  auto r = rename_column_in_text(sql, counting, columns, place);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->references + r->wildcards > 0;
}

// The refusals of DROP COLUMN, the first that applies.
SqlStatus check_column_droppable(const SchemaCache& cache, const TableSchema& table, std::uint16_t position) {
  const std::string& col = table.columns()[position].name;
  const ColumnUse use{ascii_lowercase(table.name()), col};
  if (contains_u16(position, table.primary_key())) return sql_fail(drop_refusal("cannot drop primary key column"));
  // Before the indexes: a foreign key's own index cannot be dropped while the
  // key stands, and no statement drops the key alone.
  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    if (contains_u16(position, fk.columns)) {
      return sql_fail(drop_refusal(fmt::format(
          "column '{}' is part of a foreign key; a foreign key cannot be dropped on its own: recreate the table "
          "without it to drop the column",
          col)));
    }
  }
  // Before the indexes too: the unique index that backs the referenced
  // columns cannot be dropped while the key that needs it stands.
  for (const auto& [child, fk] : fk_children_of(cache, table.name())) {
    if (child == ascii_lowercase(table.name())) continue;
    if (std::find(fk->referred_columns.begin(), fk->referred_columns.end(), col) != fk->referred_columns.end()) {
      return sql_fail(drop_refusal(fmt::format("column '{}' is referenced by foreign key '{}' of table '{}'", col,
                                               foreign_key_constraint_name(child, *fk), child)));
    }
  }
  for (const IndexDef& ix : table.indexes()) {
    for (const IndexKeyPart& k : ix.key_parts) {
      if (!k.is_expression() && k.column == position) {
        return sql_fail(drop_refusal(fmt::format("column '{}' is indexed by '{}'; drop the index first", col, ix.name)));
      }
    }
  }
  // Expression keys and predicates would otherwise be left naming a missing column.
  for (const IndexDef& ix : table.indexes()) {
    const bool used = std::any_of(ix.key_parts.begin(), ix.key_parts.end(), [&](const IndexKeyPart& k) {
      return k.is_expression() && expression_reads_column(k.expr, table, position);
    }) || (ix.is_partial() && expression_reads_column(ix.predicate_expr, table, position));
    if (used) {
      return sql_fail(drop_refusal(fmt::format("column '{}' is used by index '{}'; drop the index first", col, ix.name)));
    }
  }
  for (const TableCheckConstraint& c : table.check_constraints()) {
    if (expression_reads_column(c.expr, table, position)) {
      return sql_fail(drop_refusal(fmt::format("column '{}' is used in CHECK constraint '{}'", col,
                                               c.name ? *c.name : std::string("<unnamed>"))));
    }
  }
  for (const ColumnSpec& c : table.columns()) {
    if (c.position == position || !expression_reads_column(c.check_expr, table, position)) continue;
    if (c.check_name) {
      return sql_fail(drop_refusal(fmt::format("column '{}' is used in CHECK constraint '{}'", col, *c.check_name)));
    }
    return sql_fail(drop_refusal(fmt::format("column '{}' is used in the CHECK constraint of column '{}'", col, c.name)));
  }
  for (const ColumnSpec& c : table.columns()) {
    if (c.position == position || !expression_reads_column(c.generated_expr, table, position)) continue;
    return sql_fail(drop_refusal(fmt::format("column '{}' is referenced by generated column '{}'", col, c.name)));
  }
  const RelationColumns columns = cached_relation_columns(cache);
  for (const auto& [name, view] : cache.views) {
    auto u = text_reads_column(view.sql, columns, use);
    if (!u) return std::unexpected(std::move(u.error()));
    if (*u) return sql_fail(drop_refusal(fmt::format("column '{}' is used by view '{}'", col, view.name)));
  }
  for (const auto& [name, mv] : cache.matviews) {
    auto u = text_reads_column(mv.select_sql, columns, use);
    if (!u) return std::unexpected(std::move(u.error()));
    if (*u) return sql_fail(drop_refusal(fmt::format("column '{}' is used by materialized view '{}'", col, mv.name)));
  }
  for (const auto& [key, list] : cache.triggers) {
    for (const TriggerDef& t : list) {
      auto u = trigger_uses_column(t, cache, use);
      if (!u) return std::unexpected(std::move(u.error()));
      if (!*u) u = text_reads_column(t.body_sql, columns, use, trigger_place(t));
      if (!u) return std::unexpected(std::move(u.error()));
      if (*u) return sql_fail(drop_refusal(fmt::format("column '{}' is used by trigger '{}'", col, t.name)));
    }
  }
  return {};
}

SqlResult<ExecutionResult> drop_column(txn::WriteTxn& txn, SchemaCache& cache, const std::string& lowered,
                                       const AlterTableOp::DropColumn& op) {
  auto found = lookup_table(cache, lowered);
  if (!found) return std::unexpected(std::move(found.error()));
  const TableSchema& table = **found;
  const auto position = table.find_column(op.name);
  if (!position) {
    if (op.if_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::column_not_found(op.name));
  }
  const auto pos = static_cast<std::uint16_t>(*position);
  if (auto c = check_column_droppable(cache, table, pos); !c) return std::unexpected(std::move(c.error()));
  auto without = table_without_column(table, pos);
  if (!without) return std::unexpected(std::move(without.error()));
  if (auto p = persist_table_schema(txn, *without); !p) return std::unexpected(std::move(p.error()));
  cache.put_table(std::move(*without));
  return ExecutionResult::ok();
}

std::uint16_t shifted(std::uint16_t p, std::uint16_t dropped) { return p > dropped ? p - 1 : p; }

void shift_list(std::vector<std::uint16_t>& list, std::uint16_t dropped) {
  std::erase(list, dropped);
  for (std::uint16_t& p : list) p = shifted(p, dropped);
}

}  // namespace

SqlResult<TableSchema> table_without_column(const TableSchema& table, std::uint16_t position) {
  if (position >= table.columns().size() || contains_u16(position, table.primary_key())) {
    return fail_invalid("internal error: column cannot be removed");
  }
  TableSchema::Parts parts = table.parts();
  parts.dropped_physical_positions.push_back(table.physical_of(position));
  std::sort(parts.dropped_physical_positions.begin(), parts.dropped_physical_positions.end());
  parts.columns.erase(parts.columns.begin() + position);
  for (ColumnSpec& c : parts.columns) c.position = shifted(c.position, position);
  for (std::uint16_t& p : parts.primary_key) p = shifted(p, position);
  for (IndexDef& ix : parts.indexes) {
    for (IndexKeyPart& k : ix.key_parts) {
      if (!k.is_expression()) k.column = shifted(k.column, position);
    }
    shift_list(ix.ann_filter_cols, position);
  }
  for (ForeignKeySchema& fk : parts.foreign_keys) {
    for (std::uint16_t& c : fk.columns) c = shifted(c, position);
  }
  // DROP COLUMN refuses first while a CHECK reads the column.
  std::erase_if(parts.check_constraints,
                [&](const TableCheckConstraint& c) { return expression_reads_column(c.expr, table, position); });
  return TableSchema::create(std::move(parts));
}

SqlResult<ExecutionResult> execute_alter_table(txn::WriteTxn& txn, SchemaCache& cache, const AlterTableStmt& stmt) {
  if (auto s = ensure_schema_tree(txn); !s) return std::unexpected(std::move(s.error()));
  return alter_table(txn, cache, stmt);
}

SqlResult<ExecutionResult> alter_table(txn::WriteTxn& txn, SchemaCache& cache, const AlterTableStmt& stmt) {
  const std::string lowered = ascii_lowercase(stmt.table);
  if (lowered == kSchemaTree) return sql_fail(SqlError::unsupported("cannot alter internal table"));
  if (auto r = refuse_materialized_view_as_table(cache, lowered, "ALTER TABLE"); !r) return std::unexpected(r.error());
  const auto& node = stmt.op.node;
  if (std::holds_alternative<AlterTableOp::DropColumn>(node) || std::holds_alternative<AlterTableOp::RenameColumn>(node) ||
      std::holds_alternative<AlterTableOp::RenameTable>(node)) {
    if (auto a = drop_ann_segments(txn, lowered); !a) return std::unexpected(std::move(a.error()));
  }
  return std::visit(
      [&](const auto& op) -> SqlResult<ExecutionResult> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          return add_column(txn, cache, lowered, op);
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          return drop_column(txn, cache, lowered, op);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          return alter_rename_column(txn, cache, lowered, op);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          return alter_rename_table(txn, cache, lowered, op);
        } else if constexpr (std::is_same_v<T, AlterTableOp::DisableTrigger>) {
          return alter_switch_trigger(txn, cache, op.name, false);
        } else if constexpr (std::is_same_v<T, AlterTableOp::EnableTrigger>) {
          return alter_switch_trigger(txn, cache, op.name, true);
        } else if constexpr (std::is_same_v<T, AlterTableOp::DisableAllTriggers>) {
          return alter_switch_all_triggers(txn, cache, lowered, false);
        } else if constexpr (std::is_same_v<T, AlterTableOp::AddForeignKey>) {
          return add_foreign_key(txn, cache, lowered, op);
        } else {
          return alter_switch_all_triggers(txn, cache, lowered, true);
        }
      },
      node);
}

}  // namespace quorvel::sql
