/*
 * Encodes changed rows for storage and works out and applies the matching index changes. For an
 * UPDATE, `plan_index_changes` yields a remove and an add flag per index, which
 * `remove_index_entries` and `add_index_entry` can then carry out; for a DELETE,
 * `remove_row_index_entries` goes through the indexes itself. Removal derives the entry keys again
 * from the row, so it must be given the old values and the old primary key.
 */
#include "sql/exec/dml/index_maint.h"

#include <set>
#include <string>

#include "sql/exec/dml/dml_fk.h"
#include "sql/exec/dml/row_write.h"
#include "sql/exec/plan/planner.h"
#include "sql/fts/index_entries.h"
#include "sql/values/index_entry.h"
#include "sql/values/seams.h"

namespace quorvel::sql {

namespace {

bool any_partial(const TableSchema& table) {
  for (const IndexDef& ix : table.indexes()) {
    if (ix.is_partial()) return true;
  }
  return false;
}

// Whether an expression key part reads a column whose value changed.
bool expression_inputs_changed(const TableSchema& table, const IndexKeyPart& part, std::span<const Value> old_row,
                               std::span<const Value> new_row) {
  // Answers true whenever it cannot tell, since a needless rewrite is harmless and a stale entry
  // is not. For an expression that reads only `name`, a change of `age` alone gives false.
  if (!part.expr) return true;
  std::vector<ColumnRef> refs;
  part.expr->collect_column_refs(refs);
  for (const ColumnRef& r : refs) {
    auto c = table_column_named(table, r.name);
    if (!c) return true;  // an unknown input: rewrite the entry to be safe
    if (!value_identical(old_row[*c], new_row[*c])) return true;
  }
  return false;
}

}  // namespace

SqlStatus encode_stored_row(const TableSchema& table, std::span<const Value> row, std::vector<Value>& scratch,
                            ByteBuffer& out) {
  // Resets each slot to NULL, so a skipped slot cannot keep the previous row's value.
  scratch.assign(table.physical_count(), Value());
  const auto& cols = table.columns();
  const auto& stored = table.non_pk_indices();
  const auto& slot_of = table.non_pk_physical_positions();
  // Key columns are not part of the stored value. With key column 0, columns 1 and 2 and slots 0
  // and 2, the result is column 1, NULL, column 2; slot 1 belongs to a dropped column.
  for (std::size_t i = 0; i < stored.size() && i < slot_of.size(); ++i) {
    if (cols[stored[i]].generated_kind == GeneratedKind::Virtual) continue;
    if (stored[i] < row.size() && slot_of[i] < scratch.size()) scratch[slot_of[i]] = row[stored[i]];
  }
  return encode_row_into(scratch, out);
}

SqlResult<IndexChangePlan> plan_index_changes(const TableSchema& table, std::span<const Value> old_row,
                                              std::span<const Value> new_row, bool key_changed,
                                              const core::CancelToken* cancel) {
  const bool partial = any_partial(table);
  const ColumnMap* columns = partial ? &table.column_map() : nullptr;
  IndexChangePlan plan;
  plan.reserve(table.indexes().size());
  for (const IndexDef& index : table.indexes()) {
    // Entries lead to their row by its primary key, so a changed key touches each index, whatever
    // its own columns did.
    bool changed = key_changed;
    for (std::size_t i = 0; !changed && i < index.key_parts.size(); ++i) {
      const IndexKeyPart& part = index.key_parts[i];
      if (part.is_expression()) {
        changed = expression_inputs_changed(table, part, old_row, new_row);
      } else if (part.column < old_row.size() && part.column < new_row.size()) {
        changed = !value_identical(old_row[part.column], new_row[part.column]);
      }
    }
    if (partial && index.is_partial()) {
      auto in_old = index_predicate_matches(index, old_row, {}, cancel, columns);
      if (!in_old) return std::unexpected(std::move(in_old.error()));
      auto in_new = index_predicate_matches(index, new_row, {}, cancel, columns);
      if (!in_new) return std::unexpected(std::move(in_new.error()));
      // With unchanged key parts, a row that stays in the index gives (false, false), one that
      // leaves gives (true, false) and one that enters gives (false, true). If a key part changed
      // and the row stays, both are true.
      plan.emplace_back(*in_old && (changed || !*in_new), *in_new && (changed || !*in_old));
    } else {
      plan.emplace_back(changed, changed);
    }
  }
  return plan;
}

SqlStatus remove_row_index_entries(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row,
                                   std::span<const Value> pk_values) {
  const bool partial = any_partial(table);
  const ColumnMap* columns = partial ? &table.column_map() : nullptr;
  for (const IndexDef& index : table.indexes()) {
    if (partial && index.is_partial()) {
      auto m = index_predicate_matches(index, row, {}, txn.cancel.get(), columns);
      if (!m) return std::unexpected(std::move(m.error()));
      if (!*m) continue;
    }
    if (auto s = remove_index_entries(txn, table, index, row, pk_values); !s) return s;
  }
  return {};
}

SqlStatus remove_index_entries(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                               std::span<const Value> row, std::span<const Value> pk_values) {
  std::string tree;
  append_index_tree_name(tree, table.name(), index.name);
  // Nothing is deleted row by row for an ANN index.
  if (index.kind == IndexKind::Ann) return {};
  if (index.kind == IndexKind::BTree) {
    EvalContext ctx;
    ctx.columns = &table.column_map();
    ctx.cancel = txn.cancel.get();
    ByteBuffer key;
    auto k = encode_index_key(index, row, pk_values, key, ctx);
    if (!k) return std::unexpected(std::move(k.error()));
    auto d = txn.delete_key(tree, key);
    if (!d) return sql_fail(SqlError::storage(std::move(d.error())));
    return {};
  }
  const IndexKeyPart* part = nullptr;
  for (const IndexKeyPart& p : index.key_parts) {
    // The first plain column is the indexed one; expression parts before it are passed over.
    if (!p.is_expression()) {
      part = &p;
      break;
    }
  }
  if (part == nullptr) return sql_fail(SqlError::unsupported("inverted index requires at least one column key"));
  // A NULL has no tokens, so there is nothing to remove.
  if (part->column >= row.size() || row[part->column].is_null()) return {};
  // The same derivation as the writer's, so exactly the stored keys are found.
  auto entries = fts::inverted_index_entries(row[part->column], index, txn.cancel.get());
  if (!entries) return std::unexpected(std::move(entries.error()));
  // A token listed several times would give the same key each time; the set deletes it once.
  std::set<std::string> tokens;
  for (const fts::InvertedEntry& e : *entries) tokens.insert(e.token);
  ByteBuffer row_key;
  for (const Value& v : pk_values) encode_key_value(v, row_key);
  ByteBuffer key;
  std::size_t n = 0;
  for (const std::string& t : tokens) {
    // Cancellation is polled before tokens 0, 256, 512 and so on, and once more at the end.
    if (n++ % 256 == 0) {
      if (auto c = check_cancel(txn.cancel.get()); !c) return c;
    }
    // The key is the token's bytes, the byte 0x1F, then the encoded primary key values in key
    // order.
    key.assign(t.begin(), t.end());
    key.push_back(0x1F);
    key.insert(key.end(), row_key.begin(), row_key.end());
    auto d = txn.delete_key(tree, key);
    if (!d) return sql_fail(SqlError::storage(std::move(d.error())));
  }
  return check_cancel(txn.cancel.get());
}

SqlStatus add_index_entry(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index,
                          std::span<const Value> row, std::span<const Value> pk_values) {
  // The position comes from pointer arithmetic, so `index` must be an element of this table's own
  // index list; a copy of the definition would give a meaningless position.
  const std::size_t ix = static_cast<std::size_t>(&index - table.indexes().data());
  auto stored = put_index_entry(txn, table, ix, row, pk_values);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // An entry that was not stored is an error only for a unique index, and only if
  // `index_clash_error` reports a clash.
  if (!*stored && index.unique) {
    if (auto clash = index_clash_error(table, index, row)) return sql_fail(std::move(*clash));
  }
  return {};
}

}  // namespace quorvel::sql
