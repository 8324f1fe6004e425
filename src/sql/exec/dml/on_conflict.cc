#include "sql/exec/dml/on_conflict.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "sql/catalog/constraint_rules.h"
#include "sql/catalog/schema_cache.h"
#include "sql/eval/eval.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/dml/trigger.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/exec/scan/pipeline_eval.h"
#include "sql/session/row_decode.h"
#include "sql/values/index_entry.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {

namespace {

std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool is_update_trigger(const TriggerDef& t) {
  return t.enabled && t.timing != TriggerTiming::InsteadOf &&
         std::any_of(t.events.begin(), t.events.end(),
                     [](const TriggerEvent& e) { return e.kind == TriggerEvent::Kind::Update; });
}

// The primary key of the row holding the proposed row's key in unique index
// `ix`; none when the row is outside a partial index or a key value is NULL.
SqlResult<std::optional<std::vector<std::uint8_t>>> probe_unique_index(txn::WriteTxn& txn, const TableSchema& table,
                                                                       std::size_t ix, std::span<const Value> row,
                                                                       std::span<const Value> pk_values) {
  const IndexDef& index = table.indexes()[ix];
  if (index.is_partial()) {
    auto m = index_predicate_matches(index, row, {}, txn.cancel.get(), &table.column_map());
    if (!m) return std::unexpected(std::move(m.error()));
    if (!*m) return std::nullopt;
  }
  EvalContext ctx;
  ctx.columns = &table.column_map();
  ctx.cancel = txn.cancel.get();
  ByteBuffer key;
  auto has_null = encode_index_key(index, row, pk_values, key, ctx);
  if (!has_null) return std::unexpected(std::move(has_null.error()));
  if (*has_null) return std::nullopt;
  std::string tree;
  append_index_tree_name(tree, table.name(), index.name);
  auto found = txn.get(tree, key);
  if (!found) return sql_fail(SqlError::storage(std::move(found.error())));
  return std::move(*found);
}

// The first index backing a collation-aware primary key, if any.
std::optional<std::size_t> collated_pk_index(const TableSchema& table) {
  for (std::size_t i = 0; i < table.indexes().size(); ++i) {
    if (index_backs_collated_primary_key(table, table.indexes()[i])) return i;
  }
  return std::nullopt;
}

bool batch_collects(bool returning, const DoUpdateState& state) {
  return returning || state.statement_update_triggers;
}

// DO UPDATE of the existing row OLD under `key` through row mutation.
SqlResult<ConflictOutcome> apply_do_update(txn::WriteTxn& txn, SchemaCache& schema, DoUpdateState& state,
                                           const TableSchema& table, std::span<const std::uint8_t> key, Row old_row,
                                           std::span<const Value> excluded, const ResolvedConflict& conflict,
                                           bool returning) {
  ConflictOutcome out;
  out.kind = ConflictOutcome::Kind::Skipped;
  if (conflict.where) {
    EvalContext ctx;
    ctx.row = old_row;
    ctx.columns = &table.column_map();
    ctx.cancel = txn.cancel.get();
    ctx.excluded_map = &table.column_map();
    ctx.excluded_row = excluded;
    auto v = eval_expr(*conflict.where, ctx);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!value_is_true(*v)) return out;
  }
  auto next = compute_updated_row(table, conflict.assignments, old_row, txn.cancel.get(), excluded);
  if (!next) return std::unexpected(std::move(next.error()));
  if (auto s = forget_cached_table_entry(schema, table.name()); !s) return std::unexpected(std::move(s.error()));
  auto batch = std::make_unique<RowChangeBatch>();
  batch->assigned_names = state.assigned_names;
  batch->source.kind = NewRowSource::Kind::Fixed;
  batch->table = &table;
  batch->pending.push_back(PendingRowChange{ByteBuffer(key.begin(), key.end()), std::move(old_row), std::move(*next)});
  batch->referenced = state.referenced;
  batch->row_triggers = state.update_triggers;
  batch->collect_changes = returning || state.statement_update_triggers;
  batch->top_level = true;
  auto outcome = apply_row_mutation(txn, schema, std::move(batch), state.deferred);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  out.kind = ConflictOutcome::Kind::Updated;
  if (batch_collects(returning, state)) {
    if (outcome->changes.empty() || !outcome->changes.back().old_row || !outcome->changes.back().new_row) {
      return sql_fail(SqlError::unsupported("conflict update did not produce a row"));
    }
    RowChange& change = outcome->changes.back();
    if (state.statement_update_triggers) {
      state.old_rows.push_back(*change.old_row);
      state.new_rows.push_back(*change.new_row);
    }
    if (returning) out.rows = std::move(change);
  }
  return out;
}

SqlResult<ConflictOutcome> update_conflicting_row(txn::WriteTxn& txn, SchemaCache& schema, DoUpdateState& state,
                                                  const TableSchema& table, std::span<const std::uint8_t> key,
                                                  std::span<const Value> excluded, const ResolvedConflict& conflict,
                                                  bool returning) {
  auto stored = txn.get(table.name(), key);
  if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
  if (!*stored) return fail_invalid("primary row missing for DO UPDATE target");
  auto old_row = decode_row(table, key, **stored, txn.cancel.get());
  if (!old_row) return std::unexpected(std::move(old_row.error()));
  return apply_do_update(txn, schema, state, table, key, std::move(*old_row), excluded, conflict, returning);
}

// The fast DO UPDATE of a table with nothing for row mutation to maintain:
// compiled counters rewrite the stored bytes; anything else goes through
// the general path on the row already found.
SqlResult<ConflictOutcome> upsert_in_place(txn::WriteTxn& txn, SchemaCache& schema, DoUpdateState& state,
                                           const TableSchema& table, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> row_bytes, std::span<const Value> excluded,
                                           const ResolvedConflict& conflict, bool returning) {
  auto existing = txn.insert_or_get(table.name(), key, row_bytes);
  if (!existing) return sql_fail(SqlError::storage(std::move(existing.error())));
  if (!*existing) return ConflictOutcome{};
  if (conflict.in_place) {
    auto rewritten = apply_in_place_assignments(table, **existing, *conflict.in_place);
    if (!rewritten) return std::unexpected(std::move(rewritten.error()));
    if (*rewritten) {
      ConflictOutcome out;
      out.kind = ConflictOutcome::Kind::Updated;
      if (returning) {
        auto old_row = decode_row(table, key, **existing, txn.cancel.get());
        if (!old_row) return std::unexpected(std::move(old_row.error()));
        auto new_row = decode_row(table, key, **rewritten, txn.cancel.get());
        if (!new_row) return std::unexpected(std::move(new_row.error()));
        out.rows = RowChange{std::move(*old_row), std::move(*new_row)};
      }
      if (auto s = forget_cached_table_entry(schema, table.name()); !s) return std::unexpected(std::move(s.error()));
      auto w = txn.insert(table.name(), key, **rewritten, true);
      if (!w) return sql_fail(SqlError::storage(std::move(w.error())));
      return out;
    }
  }
  auto old_row = decode_row(table, key, **existing, txn.cancel.get());
  if (!old_row) return std::unexpected(std::move(old_row.error()));
  return apply_do_update(txn, schema, state, table, key, std::move(*old_row), excluded, conflict, returning);
}

SqlResult<ConflictOutcome> target_conflict(txn::WriteTxn& txn, SchemaCache& schema, DoUpdateState* state,
                                           const TableSchema& table, std::span<const std::uint8_t> key,
                                           std::span<const Value> excluded, const ResolvedConflict& conflict,
                                           bool returning) {
  if (conflict.action == ResolvedConflict::Action::DoNothing) {
    return ConflictOutcome{ConflictOutcome::Kind::Skipped, {}};
  }
  if (state == nullptr) return fail_invalid("internal error: DO UPDATE without its statement state");
  return update_conflicting_row(txn, schema, *state, table, key, excluded, conflict, returning);
}

}  // namespace

SqlResult<ResolvedConflict> resolve_on_conflict(const OnConflictClause& clause, const TableSchema& table) {
  ResolvedConflict r;
  const auto* update = std::get_if<ConflictAction::DoUpdate>(&clause.action.node);
  r.action = update != nullptr ? ResolvedConflict::Action::DoUpdate : ResolvedConflict::Action::DoNothing;
  if (!clause.target) {
    if (update != nullptr) return sql_fail(SqlError::plan("ON CONFLICT without target requires DO NOTHING"));
    r.target = ResolvedConflict::Target::Any;
  } else if (const auto* c = std::get_if<OnConflictTarget::Constraint>(&clause.target->node)) {
    const auto& indexes = table.indexes();
    auto it = std::find_if(indexes.begin(), indexes.end(),
                           [&](const IndexDef& ix) { return ascii_equal_ignore_case(ix.name, c->name); });
    if (it == indexes.end()) {
      return sql_fail(SqlError::plan(fmt::format(
          "unknown constraint '{}'; primary keys cannot be referenced by name, use ON CONFLICT (col_list)", c->name)));
    }
    if (!it->unique) {
      return sql_fail(SqlError::plan(fmt::format("ON CONFLICT ON CONSTRAINT '{}' requires a unique index", c->name)));
    }
    r.target = ResolvedConflict::Target::UniqueIndex;
    r.index = static_cast<std::size_t>(it - indexes.begin());
  } else {
    std::vector<std::size_t> cols;
    for (const std::string& name : std::get<OnConflictTarget::Columns>(clause.target->node).columns) {
      auto col = table.find_column(name);
      if (!col) return sql_fail(SqlError::column_not_found(name));
      cols.push_back(*col);
    }
    cols = sorted(std::move(cols));
    std::vector<std::size_t> pk(table.primary_key().begin(), table.primary_key().end());
    bool found = false;
    if (sorted(pk) == cols) {
      r.target = ResolvedConflict::Target::PrimaryKey;
      found = true;
    }
    for (std::size_t i = 0; !found && i < table.indexes().size(); ++i) {
      const IndexDef& ix = table.indexes()[i];
      if (!ix.unique) continue;
      std::vector<std::size_t> parts;
      for (const IndexKeyPart& p : ix.key_parts) {
        if (!p.is_expression()) parts.push_back(p.column);
      }
      if (sorted(std::move(parts)) == cols) {
        r.target = ResolvedConflict::Target::UniqueIndex;
        r.index = i;
        found = true;
      }
    }
    if (!found) return sql_fail(SqlError::plan("ON CONFLICT target does not match any unique constraint"));
  }
  if (update == nullptr) return r;
  for (const auto& [name, expr] : update->assignments) {
    auto col = table.find_column(name);
    if (!col) return sql_fail(SqlError::column_not_found(name));
    if (table.columns()[*col].is_generated()) return sql_fail(SqlError::cannot_update_generated_column(name));
    r.assignments.emplace_back(table.columns()[*col].name, expr);
  }
  if (update->where_clause) {
    r.where = *update->where_clause;
  } else {
    r.in_place = compile_in_place_assignments(table, r.assignments);
  }
  return r;
}

std::optional<std::vector<InPlaceAssignment>> compile_in_place_assignments(const TableSchema& table,
                                                                            const SetList& assignments) {
  if (!table.indexes().empty() || !table.foreign_keys().empty() || !table.check_constraints().empty()) {
    return std::nullopt;
  }
  for (const ColumnSpec& c : table.columns()) {
    if (c.is_generated() || c.check_sql) return std::nullopt;
  }
  std::vector<InPlaceAssignment> out;
  const auto& stored = table.non_pk_indices();
  for (const auto& [name, expr] : assignments) {
    auto col = table.find_column(name);
    if (!col) return std::nullopt;
    const ColumnSpec& spec = table.columns()[*col];
    if (spec.data_type.kind != ValueKind::Integer) return std::nullopt;
    auto at = std::find(stored.begin(), stored.end(), *col);
    if (at == stored.end()) return std::nullopt;  // a primary-key column
    // Every assignment reads OLD: a column assigned twice needs the general path.
    if (std::any_of(out.begin(), out.end(), [&](const InPlaceAssignment& a) { return a.column == *col; })) {
      return std::nullopt;
    }
    const auto* op = expr.get_if<Expr::BinaryOp>();
    if (op == nullptr || (op->op != BinaryOpKind::Add && op->op != BinaryOpKind::Sub)) return std::nullopt;
    const auto* left = op->left->get_if<Expr::Column>();
    const auto* right = op->right->get_if<Expr::Literal>();
    if (left == nullptr || right == nullptr || !ascii_equal_ignore_case(left->name, spec.name) ||
        !right->value.is(ValueKind::Integer)) {
      return std::nullopt;
    }
    InPlaceAssignment a;
    a.subtract = op->op == BinaryOpKind::Sub;
    a.operand = right->value.as_integer();
    a.column = *col;
    a.slot = table.non_pk_physical_positions()[static_cast<std::size_t>(at - stored.begin())];
    out.push_back(a);
  }
  return out;
}

SqlResult<std::optional<ByteBuffer>> apply_in_place_assignments(const TableSchema& table,
                                                                std::span<const std::uint8_t> stored,
                                                                std::span<const InPlaceAssignment> assignments) {
  auto count = row_record_column_count(stored);
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count < table.physical_count() || stored.size() < 2) return std::nullopt;  // an older row: re-encode it
  const bool compact = (stored[0] | (stored[1] << 8)) & kRowFormatFlag;
  const std::size_t n = *count;
  const std::size_t bitmap = (n + 7) / 8;
  if (stored.size() < 2 + bitmap) return fail_invalid("truncated null bitmap");
  ByteBuffer out(stored.begin(), stored.end());
  for (const InPlaceAssignment& a : assignments) {
    if (a.slot >= n) return std::nullopt;
    const bool is_null = (stored[2 + a.slot / 8] >> (a.slot % 8)) & 1;
    if (is_null) {
      if (!table.columns()[a.column].nullable) {
        return sql_fail(SqlError::not_null_violation(table.columns()[a.column].name));
      }
      continue;  // NULL plus or minus k stays NULL
    }
    std::size_t pos = 2 + bitmap;
    std::optional<ColumnSpan> span;
    for (std::size_t i = 0; i <= a.slot; ++i) {
      if ((stored[2 + i / 8] >> (i % 8)) & 1) continue;
      auto s = encoded_column_span(stored, pos, compact);
      if (!s) return std::unexpected(std::move(s.error()));
      if (i == a.slot) span = *s;
      pos = s->next;
    }
    if (!span || span->tag != static_cast<std::uint8_t>(KeyTag::Integer) || span->payload.size() != 8) {
      return std::nullopt;
    }
    std::int64_t v = 0;
    std::memcpy(&v, span->payload.data(), 8);  // little-endian hosts
    std::int64_t r = 0;
    if (a.subtract ? __builtin_sub_overflow(v, a.operand, &r) : __builtin_add_overflow(v, a.operand, &r)) {
      return sql_fail(SqlError::integer_overflow());
    }
    std::memcpy(out.data() + (span->payload.data() - stored.data()), &r, 8);
  }
  return out;
}

SqlResult<DoUpdateState> prepare_do_update_state(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& table,
                                                 const ResolvedConflict& conflict) {
  DoUpdateState state;
  state.table = &table;
  for (const auto& a : conflict.assignments) state.assigned_names.push_back(a.first);
  state.referenced = !foreign_keys_referencing(schema, table.name()).empty();
  for (const TriggerDef& t : schema.table_triggers(table.name())) {
    if (!is_update_trigger(t)) continue;
    state.update_triggers = true;
    state.statement_update_triggers |= t.granularity == TriggerGranularity::ForEachStatement;
  }
  if (state.statement_update_triggers) {
    const FiringEvent event{TriggerEvent::Kind::Update, state.assigned_names};
    if (auto s = fire_statement_triggers(txn, schema, table.name(), TriggerTiming::Before, event, table.columns(), {},
                                         {});
        !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  return state;
}

SqlStatus fire_do_update_after_statement_triggers(txn::WriteTxn& txn, SchemaCache& schema,
                                                  const DoUpdateState& state) {
  if (!state.statement_update_triggers) return {};
  const FiringEvent event{TriggerEvent::Kind::Update, state.assigned_names};
  return fire_statement_triggers(txn, schema, state.table->name(), TriggerTiming::After, event,
                                 state.table->columns(), state.old_rows, state.new_rows);
}

SqlResult<ConflictOutcome> insert_with_on_conflict(txn::WriteTxn& txn, SchemaCache& schema, DoUpdateState* state,
                                                   const TableSchema& table, std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> row_bytes,
                                                   std::span<const Value> row, std::span<const Value> pk_values,
                                                   const ResolvedConflict& conflict, bool returning) {
  using Target = ResolvedConflict::Target;
  using Action = ResolvedConflict::Action;
  const bool do_update = conflict.action == Action::DoUpdate;
  if (do_update && state == nullptr) return fail_invalid("internal error: DO UPDATE without its statement state");
  // Early probe on the target's index: a conflict found there writes nothing.
  if (!(conflict.action == Action::DoNothing && conflict.target == Target::Any)) {
    std::optional<std::size_t> probe;
    if (conflict.target == Target::UniqueIndex) probe = conflict.index;
    if (conflict.target == Target::PrimaryKey) probe = collated_pk_index(table);
    if (probe) {
      auto found = probe_unique_index(txn, table, *probe, row, pk_values);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) return target_conflict(txn, schema, state, table, **found, row, conflict, returning);
    }
  }
  const bool plain_table = table.indexes().empty() && table.foreign_keys().empty();
  const bool generated = std::any_of(table.columns().begin(), table.columns().end(),
                                     [](const ColumnSpec& c) { return c.is_generated(); });
  if (do_update && conflict.target == Target::PrimaryKey && plain_table && !state->referenced &&
      !state->update_triggers && !generated) {
    return upsert_in_place(txn, schema, *state, table, key, row_bytes, row, conflict, returning);
  }
  if (!do_update && conflict.target != Target::UniqueIndex && plain_table) {
    auto stored = txn.insert_if_absent(table.name(), key, row_bytes);
    if (!stored) return sql_fail(SqlError::storage(std::move(stored.error())));
    return ConflictOutcome{*stored ? ConflictOutcome::Kind::Inserted : ConflictOutcome::Kind::Skipped, {}};
  }
  auto existing = txn.insert_or_get(table.name(), key, row_bytes);
  if (!existing) return sql_fail(SqlError::storage(std::move(existing.error())));
  if (*existing) {
    if (conflict.target == Target::UniqueIndex) return sql_fail(SqlError::duplicate_key());
    if (!do_update) return ConflictOutcome{ConflictOutcome::Kind::Skipped, {}};
    auto old_row = decode_row(table, key, **existing, txn.cancel.get());
    if (!old_row) return std::unexpected(std::move(old_row.error()));
    return apply_do_update(txn, schema, *state, table, key, std::move(*old_row), row, conflict, returning);
  }
  // B-tree entries first: inverted entries are written only once no unique
  // index can refuse the row any more.
  RowUndoLog written;
  const auto& indexes = table.indexes();
  std::optional<std::size_t> clash;
  for (int pass = 0; pass < 2 && !clash; ++pass) {
    for (std::size_t ix = 0; ix < indexes.size(); ++ix) {
      const IndexDef& index = indexes[ix];
      if ((index.kind == IndexKind::BTree) != (pass == 0)) continue;
      if (index.is_partial()) {
        auto m = index_predicate_matches(index, row, {}, txn.cancel.get(), &table.column_map());
        if (!m) return std::unexpected(std::move(m.error()));
        if (!*m) continue;
      }
      auto stored = put_index_entry(txn, table, ix, row, pk_values, &written);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored && index.unique && index_clash_error(table, index, row)) {
        clash = ix;
        break;
      }
    }
  }
  if (!clash) return ConflictOutcome{};
  // Take the row out again, entries first.
  if (auto s = written.undo(txn, table); !s) return std::unexpected(std::move(s.error()));
  if (auto d = txn.delete_key(table.name(), key); !d) return sql_fail(SqlError::storage(std::move(d.error())));
  const IndexDef& index = indexes[*clash];
  const bool backs_pk = index_backs_collated_primary_key(table, index);
  const bool targets = conflict.target == Target::Any || (backs_pk && conflict.target == Target::PrimaryKey) ||
                       (conflict.target == Target::UniqueIndex && conflict.index == *clash);
  if (!targets) return sql_fail(backs_pk ? SqlError::duplicate_key() : SqlError::unique_violation(index.name));
  if (!do_update) return ConflictOutcome{ConflictOutcome::Kind::Skipped, {}};
  auto found = probe_unique_index(txn, table, *clash, row, pk_values);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return fail_invalid("unique index missing expected collision entry");
  return update_conflicting_row(txn, schema, *state, table, **found, row, conflict, returning);
}

}  // namespace quorvel::sql
