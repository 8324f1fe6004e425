/*
 * Carries a foreign key's ON DELETE or ON UPDATE action from a changed parent row to its child
 * rows; a missing new row means DELETE throughout. The functions that look for child rows first
 * ask whether the referenced key changed, then find the entries holding the old key through the
 * child's backing index. From there RESTRICT fails and NO ACTION becomes a deferred check. The
 * other actions either delete the child rows by key or return a batch, which the caller must run
 * before asking for the next key.
 */
#include "sql/exec/dml/fk_actions.h"

#include <fmt/format.h>

#include "sql/catalog/schema_cache.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/values/casts.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

FkAction action_of(const ForeignKeySchema& fk, bool is_delete) { return is_delete ? fk.on_delete : fk.on_update; }

SqlError restrict_error(const TableSchema& parent, std::string_view child) {
  return SqlError::foreign_key_violation(fmt::format("cannot change '{}': referenced by '{}'", parent.name(), child));
}

// The referencing rows of one key: the child, its backing index and the
// entries that reference OLD's referenced key.
struct Referencing {
  const TableSchema* child = nullptr;
  const IndexDef* index = nullptr;
  ResolvedForeignKey resolved;
  ByteBuffer parent_key;
  // Spans are read back through this collector (`span_key`, `span_primary_key`), so it has to stay
  // alive as long as they are used.
  KeyCollector matches;
};

// Resolves the foreign key against the parent, picks the child's backing index, encodes the
// referenced key and collects the entries under it. An empty match list is a success. A child
// without a backing index is an error, because its references could not be looked up here.
SqlResult<Referencing> find_referencing(txn::WriteTxn& txn, const SchemaCache& schema, const TableSchema& parent,
                                        std::string_view child_name, const ForeignKeySchema& fk,
                                        std::span<const Value> old_row) {
  Referencing r;
  r.child = schema.get_table(child_name);
  if (r.child == nullptr) return sql_fail(SqlError::table_not_found(std::string(child_name)));
  auto resolved = resolve_referenced_columns(fk, parent);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  r.resolved = std::move(*resolved);
  r.index = find_child_backing_index(*r.child, fk, r.resolved.collations);
  if (r.index == nullptr) {
    return sql_fail(SqlError::foreign_key_violation(
        fmt::format("no index backs the foreign key on '{}'", r.child->name())));
  }
  // The key is built from the old row: child entries still hold the old value, whatever the parent
  // row holds by now.
  auto key = encode_referenced_key(parent, fk.referred_columns, {}, old_row);
  if (!key) return std::unexpected(std::move(key.error()));
  r.parent_key = std::move(*key);
  if (auto s = collect_referencing_entries(txn, *r.child, *r.index, r.resolved.collations, r.parent_key, r.matches);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  return r;
}

// The re-check of the rows that referenced OLD's key, run once the batch is done.
DeferredFkCheck recheck_of(Referencing r, const ForeignKeySchema& fk) {
  DeferredFkCheck check;
  // The resolved columns and the key are moved into the check, but `child` and `fk` stay plain
  // pointers. The schema objects behind them must live until the check has run.
  check.referenced_columns = std::move(r.resolved.columns);
  check.collations = std::move(r.resolved.collations);
  check.old_key = std::move(r.parent_key);
  check.child = r.child;
  check.fk = &fk;
  return check;
}

bool table_has_delete_triggers(const SchemaCache& schema, const TableSchema& table) {
  for (const TriggerDef& t : schema.table_triggers(table.name())) {
    // Disabled and INSTEAD OF triggers do not count. The level is not looked at, so a statement
    // trigger on DELETE counts like a row trigger.
    if (!t.enabled || t.timing == TriggerTiming::InsteadOf) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Delete) return true;
    }
  }
  return false;
}

// Empties the child table and its one index when the matches are all of its rows.
SqlResult<bool> try_clear_referencing_rows(txn::WriteTxn& txn, const TableSchema& child, bool unique,
                                           std::string_view tree, const KeyCollector& matches) {
  // False is not a failure: it sends the caller on to the deletes by key. With three matches,
  // three child rows and three index entries both trees are cleared; a fourth child row that
  // references another parent makes the count 4, and nothing is cleared.
  if (unique || matches.spans.size() < 2) return false;
  auto rows = txn.table_entry_count(child.name());
  if (!rows) return sql_fail(SqlError::storage(std::move(rows.error())));
  if (*rows != matches.spans.size()) return false;
  auto entries = txn.table_entry_count(tree);
  if (!entries) return sql_fail(SqlError::storage(std::move(entries.error())));
  if (*entries != matches.spans.size()) return false;
  // Equal counts do not prove that the matches are the table's rows: an entry whose row is missing
  // could be balanced by a row that has no match. So each matched primary key must be found before
  // the trees are cleared.
  for (const KeySpan& s : matches.spans) {
    auto pk = span_primary_key(matches, s);
    if (!pk) return fail_invalid("internal error: referencing entry outside its buffer");
    auto row = txn.get(child.name(), *pk);
    if (!row) return sql_fail(SqlError::storage(std::move(row.error())));
    if (!*row) return false;
  }
  // The clears come after all the tests, so a false result has changed nothing.
  if (auto c = txn.clear_table(tree); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  if (auto c = txn.clear_table(child.name()); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  return true;
}

// CASCADE on a DELETE into a child that nothing else can observe: the
// referencing rows and their entries go by the keys the scan returned.
SqlStatus delete_referencing_directly(txn::WriteTxn& txn, SchemaCache& schema, const Referencing& r) {
  // These deletes bypass the row change batch, so what is cached for the child table is forgotten
  // before its rows go.
  if (auto s = forget_cached_table_entry(schema, r.child->name()); !s) return s;
  std::string tree;
  append_index_tree_name(tree, r.child->name(), r.index->name);
  auto cleared = try_clear_referencing_rows(txn, *r.child, r.index->unique, tree, r.matches);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  if (*cleared) return {};
  for (const KeySpan& s : r.matches.spans) {
    if (auto c = check_cancel(txn.cancel.get()); !c) return c;
    auto pk = span_primary_key(r.matches, s);
    if (!pk) return fail_invalid("internal error: referencing entry outside its buffer");
    // Only this one index is cleaned, which is why the caller takes this path only for a child
    // with a single index.
    if (auto d = txn.delete_key(tree, span_key(r.matches, s)); !d)
      return sql_fail(SqlError::storage(std::move(d.error())));
    if (auto d = txn.delete_key(r.child->name(), *pk); !d) return sql_fail(SqlError::storage(std::move(d.error())));
  }
  return {};
}

}  // namespace

// Looks only at keys whose action is RESTRICT and fails on the first referencing row; it writes
// nothing. A key whose referenced columns keep their values is passed over without a scan, so an
// UPDATE of other columns succeeds even with children present.
SqlStatus check_restrict_references(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& parent,
                                    const ReferencingKeyList& children, std::span<const std::uint8_t> key,
                                    std::span<const Value> old_row, std::optional<std::span<const Value>> new_row) {
  const bool is_delete = !new_row.has_value();
  for (const auto& [child_name, fk] : children) {
    if (action_of(*fk, is_delete) != FkAction::Restrict) continue;
    auto changed = referenced_key_changed(parent, *fk, old_row, new_row);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (!*changed) continue;
    auto r = find_referencing(txn, schema, parent, child_name, *fk, old_row);
    if (!r) return std::unexpected(std::move(r.error()));
    for (const KeySpan& s : r->matches.spans) {
      // If row 1 references itself, its entry carries its own primary key and is skipped on
      // DELETE. Row 2 referencing row 1 has a different key and still refuses the delete. The
      // sizes are compared first because `std::equal` reads as many bytes of `key` as `pk` has.
      if (is_delete && child_name == parent.name()) {
        auto pk = span_primary_key(r->matches, s);
        if (pk && pk->size() == key.size() && std::equal(pk->begin(), pk->end(), key.begin())) continue;
      }
      return sql_fail(restrict_error(parent, child_name));
    }
  }
  return {};
}

SqlResult<SetList> referential_assignments(FkAction action, const ForeignKeySchema& fk, const TableSchema& child,
                                           const TableSchema& parent, std::optional<std::span<const Value>> new_row) {
  SetList set;
  for (std::size_t i = 0; i < fk.columns.size(); ++i) {
    if (fk.columns[i] >= child.columns().size()) {
      return fail_invalid("internal error: foreign key column outside its table");
    }
    const ColumnSpec& col = child.columns()[fk.columns[i]];
    // Starts as NULL and stays so for SET NULL, and for SET DEFAULT on a column without a default.
    Value v;
    if (action == FkAction::Cascade) {
      // Where the key lists no referred column at this position, the parent column with the child
      // column's own name supplies the value.
      const std::string& referred = i < fk.referred_columns.size() ? fk.referred_columns[i] : col.name;
      auto p = parent.find_column(referred);
      if (!p) return sql_fail(SqlError::column_not_found(referred));
      if (new_row && *p < new_row->size()) v = (*new_row)[*p];
    } else if (action == FkAction::SetDefault && col.default_sql) {
      // A default that exists as text but has no expression loaded is an error; falling through
      // would store NULL in its place.
      if (!col.default_expr) {
        return fail_invalid(fmt::format("internal error: the default of column '{}' is not loaded", col.name));
      }
      EvalContext ctx;
      // The default is evaluated without a row, so no column names are offered to it.
      ctx.columns = &ColumnMap::empty();
      auto d = col.default_expr->eval(ctx);
      if (!d) return std::unexpected(std::move(d.error()));
      v = std::move(*d);
    }
    // The finished value is wrapped as a literal, so the batch assigns it without depending on the
    // child row.
    set.emplace_back(col.name, Expr(Expr::Literal{std::move(v)}));
  }
  return set;
}

SqlResult<std::optional<DeferredFkCheck>> referencing_recheck(txn::WriteTxn& txn, const SchemaCache& schema,
                                                              const TableSchema& parent, std::string_view child_name,
                                                              const ForeignKeySchema& fk,
                                                              std::span<const Value> old_row,
                                                              std::optional<std::span<const Value>> new_row) {
  auto changed = referenced_key_changed(parent, fk, old_row, new_row);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return std::nullopt;
  auto r = find_referencing(txn, schema, parent, child_name, fk, old_row);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->matches.spans.empty()) return std::nullopt;
  return recheck_of(std::move(*r), fk);
}

// Handles one key per call. `more` with no `child` means there is nothing to run for this key and
// the caller goes on with `next + 1`; only a position past the list returns `more` as false.
SqlResult<ReferencingStep> run_referencing_key(txn::WriteTxn& txn, SchemaCache& schema, const TableSchema& parent,
                                               const ReferencingKeyList& children, std::span<const Value> old_row,
                                               std::optional<std::span<const Value>> new_row, std::size_t next,
                                               std::vector<DeferredFkCheck>& deferred) {
  ReferencingStep step;
  if (next >= children.size()) return step;
  step.more = true;
  const auto& [child_name, fk] = children[next];
  auto changed = referenced_key_changed(parent, *fk, old_row, new_row);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return step;
  auto r = find_referencing(txn, schema, parent, child_name, *fk, old_row);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->matches.spans.empty()) return step;
  const bool is_delete = !new_row.has_value();
  const FkAction action = action_of(*fk, is_delete);
  switch (action) {
    // Later writes of the same batch may still remove the child or restore the key, so the match
    // is queued instead of refused.
    case FkAction::NoAction: deferred.push_back(recheck_of(std::move(*r), *fk)); return step;
    case FkAction::Restrict: return sql_fail(restrict_error(parent, child_name));
    default: break;
  }
  // The direct path fires no triggers, follows no further references and cleans one index. It
  // therefore needs a child whose only index is the backing one, that no foreign key references
  // (its own included) and that has no enabled DELETE trigger.
  if (is_delete && action == FkAction::Cascade && r->child->indexes().size() == 1 &&
      foreign_keys_referencing(schema, r->child->name()).empty() && !table_has_delete_triggers(schema, *r->child)) {
    if (auto s = delete_referencing_directly(txn, schema, *r); !s) return std::unexpected(std::move(s.error()));
    return step;
  }
  auto rows = fetch_keyed_rows(txn, *r->child, r->matches);
  if (!rows) return std::unexpected(std::move(rows.error()));
  RowSourceDesc source;
  // Only a cascaded DELETE deletes the child rows and needs no SET list. SET NULL and SET DEFAULT
  // update the child even when the parent row was deleted.
  if (!(is_delete && action == FkAction::Cascade)) {
    auto set = referential_assignments(action, *fk, *r->child, parent, new_row);
    if (!set) return std::unexpected(std::move(set.error()));
    source.kind = RowSourceDesc::Kind::Plain;
    source.set = std::move(*set);
  }
  auto child = prepare_row_changes(txn, schema, *r->child, std::move(source), false, std::move(*rows), false);
  if (!child) return std::unexpected(std::move(child.error()));
  step.child = std::move(*child);
  return step;
}

}  // namespace quorvel::sql
