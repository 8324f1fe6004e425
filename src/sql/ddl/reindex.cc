/*
 * Rebuilds secondary index trees from the rows of their tables, for one table, one index or the
 * whole catalog. execute_reindex turns the target into a list of tables or a single index before
 * it opens a savepoint, so an unknown name fails before any tree is touched, and the work then
 * runs inside that savepoint. Whole tables first get their INTERVAL collation markers set and then
 * go through rebuild_index for each index; after them a repair pass may add indexes that primary
 * or foreign keys need. The single-index path does neither the marker step nor the repair.
 */
#include "sql/ddl/reindex.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/constraint_rules.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/atomic.h"
#include "sql/ddl/constraint_indexes.h"
#include "sql/ddl/index_build.h"
#include "sql/ddl/relation_names.h"
#include "sql/exec/dml/write_cache.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Tables to rebuild, or one index of one table.
struct ReindexWork {
  std::vector<std::string> tables;
  std::optional<std::pair<std::string, std::string>> index;
};

SqlResult<ReindexWork> resolve(const SchemaCache& cache, const ReindexTarget& target) {
  return std::visit(
      [&](const auto& t) -> SqlResult<ReindexWork> {
        using T = std::decay_t<decltype(t)>;
        ReindexWork w;
        if constexpr (std::is_same_v<T, ReindexTarget::All>) {
          for (const auto& [key, table] : cache.tables) w.tables.push_back(key);
          std::sort(w.tables.begin(), w.tables.end());
        } else if constexpr (std::is_same_v<T, ReindexTarget::Table>) {
          auto name = resolve_reindex_table(cache, t.name);
          if (!name) return sql_fail(SqlError::table_not_found(t.name));
          w.tables.push_back(std::move(*name));
        } else if constexpr (std::is_same_v<T, ReindexTarget::Index>) {
          w.index = find_index_owner(cache, t.name);
          if (!w.index) return sql_fail(SqlError::index_not_found(t.name));
        } else {
          // A bare name is tried as a table first, so a table hides an index of the same name. If
          // neither exists the error speaks of a table.
          if (auto name = resolve_reindex_table(cache, t.name)) {
            w.tables.push_back(std::move(*name));
          } else {
            w.index = find_index_owner(cache, t.name);
            if (!w.index) return sql_fail(SqlError::table_not_found(t.name));
          }
        }
        return w;
      },
      target.node);
}

// The definition with the INTERVAL collation marker on INTERVAL columns and
// on the column key parts over them.
SqlResult<TableSchema> with_interval_markers(const TableSchema& table) {
  TableSchema::Parts parts = table.parts();
  for (ColumnSpec& c : parts.columns) {
    if (c.data_type.kind == ValueKind::Interval) c.key_collation = Collation::IntervalLength;
  }
  for (IndexDef& ix : parts.indexes) {
    for (IndexKeyPart& k : ix.key_parts) {
      // Expression parts keep their collation, and the range test keeps a bad column number from
      // reading past the column list.
      if (!k.is_expression() && k.column < parts.columns.size() &&
          parts.columns[k.column].data_type.kind == ValueKind::Interval) {
        k.collation = Collation::IntervalLength;
      }
    }
  }
  return TableSchema::create(std::move(parts));
}

SqlStatus run(txn::WriteTxn& txn, SchemaCache& cache, const ReindexWork& work) {
  if (work.index) {
    const TableSchema* table = table_by_key(cache, work.index->first);
    if (table == nullptr) return sql_fail(SqlError::table_not_found(work.index->first));
    const IndexDef* index = table->find_index(work.index->second);
    if (index == nullptr) return sql_fail(SqlError::index_not_found(work.index->second));
    return rebuild_index(txn, *table, *index);
  }
  for (const std::string& name : work.tables) {
    const TableSchema* table = table_by_key(cache, name);
    if (table == nullptr) return sql_fail(SqlError::table_not_found(name));
    // The rebuild uses the marked definition, so that the trees match the schema persisted after
    // them. The cache gets it last, since put_table replaces the entry that `table` points to.
    auto updated = with_interval_markers(*table);
    if (!updated) return std::unexpected(std::move(updated.error()));
    for (const IndexDef& ix : updated->indexes()) {
      if (auto r = rebuild_index(txn, *updated, ix); !r) return r;
    }
    if (auto p = persist_table_schema(txn, *updated); !p) return p;
    cache.put_table(std::move(*updated));
  }
  // Covers the whole catalog whatever tables were named, and returns at once unless the cache has
  // recorded an unbacked key.
  auto repaired = repair_constraint_backing_indexes(txn, cache);
  if (!repaired) return std::unexpected(std::move(repaired.error()));
  return {};
}

bool table_backs_collated_pk(const TableSchema& t) {
  return std::any_of(t.indexes().begin(), t.indexes().end(),
                     [&](const IndexDef& ix) { return index_backs_collated_primary_key(t, ix); });
}

}  // namespace

std::optional<std::string> resolve_reindex_table(const SchemaCache& cache, std::string_view name) {
  const std::string lowered = ascii_lowercase(name);
  // The lowercased name is tried as it stands and then through map_relation_name. The result is
  // the table's own name, not the spelling given.
  if (const TableSchema* t = cache.get_table(lowered)) return t->name();
  if (const TableSchema* t = cache.get_table(map_relation_name(cache, lowered))) return t->name();
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> find_index_owner(const SchemaCache& cache, std::string_view name) {
  const std::string lowered = ascii_lowercase(name);
  for (const auto& [key, table] : cache.tables) {
    for (const IndexDef& ix : table.indexes()) {
      // The first table in map order wins, and the pair holds its map key, which run passes to
      // table_by_key.
      if (ix.name == lowered) return std::make_pair(key, lowered);
    }
  }
  return std::nullopt;
}

SqlStatus rebuild_index(txn::WriteTxn& txn, const TableSchema& table, const IndexDef& index) {
  const std::string tree = index_tree_name(table.name(), index.name);
  // Emptied first so that no old entry outlives the rebuild. A later error can leave the tree
  // empty or half filled, so the caller must undo the work, as execute_reindex does through its
  // savepoint.
  if (auto c = txn.clear_table(tree); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  if (index.kind == IndexKind::Ann) {
    if (auto a = drop_ann_segments(txn, table.name()); !a) return a;
  }
  auto plan = build_secondary_index(table, index, txn.cancel.get());
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto filled = backfill_index(*plan, txn, tree);
  // Rows with distinct stored keys can still collide under the primary key's collation: if it
  // folds case, 'A' and 'a' are one key. The message then names the primary key instead of the
  // index behind it.
  if (!filled && filled.error().is(SqlError::Kind::UniqueViolation) && index_backs_collated_primary_key(table, index)) {
    return sql_fail(SqlError::unique_violation(fmt::format("primary key of '{}' under its declared collation", table.name())));
  }
  return filled;
}

SqlResult<bool> repair_constraint_backing_indexes(txn::WriteTxn& txn, SchemaCache& cache) {
  if (!cache.findings.unbacked_primary_key && !cache.findings.unbacked_foreign_key) return false;
  // Keys are copied out because put_table changes cache.tables inside the loop, and sorted for a
  // fixed order.
  std::vector<std::string> keys;
  for (const auto& [key, table] : cache.tables) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  bool changed = false;
  for (const std::string& key : keys) {
    const TableSchema* found = table_by_key(cache, key);
    if (found == nullptr) continue;
    TableSchema work = *found;
    const std::size_t before = work.indexes().size();
    if (primary_key_needs_collated_key(work) && !table_backs_collated_pk(work)) {
      auto with = add_constraint_backing_indexes(cache, work, {});
      if (!with) return std::unexpected(std::move(with.error()));
      work = std::move(*with);
      // The index just added is taken to be the last one, so add_constraint_backing_indexes must
      // append it. Its tree is created and then filled from the rows already stored.
      const IndexDef& added = work.indexes().back();
      const std::string tree = index_tree_name(work.name(), added.name);
      if (auto c = create_internal_index_tree(txn, tree); !c) return std::unexpected(std::move(c.error()));
      auto plan = build_secondary_index(work, added, txn.cancel.get());
      if (!plan) return std::unexpected(std::move(plan.error()));
      if (auto f = backfill_index(*plan, txn, tree); !f) return std::unexpected(std::move(f.error()));
    }
    for (const ForeignKeySchema& fk : work.foreign_keys()) {
      // This loop only checks the referenced side and builds nothing there. A referenced table
      // that is not found fails with the same message as one without a backing index.
      const TableSchema* ref = referenced_table(cache, work, fk);
      if (ref == nullptr || !find_fk_backing_index(fk, *ref)) {
        return fail_invalid(fmt::format(
            "constraints on '{}' require equality indexes; use mutable SQL admission to build them before insertion",
            work.name()));
      }
    }
    auto with_fk = add_foreign_key_indexes(txn, cache, work);
    if (!with_fk) return std::unexpected(std::move(with_fk.error()));
    work = std::move(*with_fk);
    // The index count tells whether anything was added; a table with the same count is neither
    // persisted nor put back.
    if (work.indexes().size() == before) continue;
    if (auto p = persist_table_schema(txn, work); !p) return std::unexpected(std::move(p.error()));
    cache.put_table(std::move(work));
    changed = true;
  }
  return changed;
}

SqlResult<ExecutionResult> execute_reindex(txn::WriteTxn& txn, SchemaCache& cache, const ReindexTarget& target) {
  auto work = resolve(cache, target);
  if (!work) return std::unexpected(std::move(work.error()));
  auto r = run_with_savepoint(txn, cache, [&]() -> SqlStatus {
    if (auto done = run(txn, cache, *work); !done) return done;
    // A cancellation noticed only now still undoes the whole statement.
    return check_cancel(txn.cancel.get());
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ExecutionResult::ok();
}

}  // namespace quorvel::sql
