/*
 * Removes tables and indexes and empties tables, keeping storage, catalog records and the schema
 * cache in step. Each executor first looks for reasons to refuse, chiefly foreign keys that need
 * the table or index, and then changes the trees, the record where there is one to change, and the
 * cache. `def` pointers lead into the cache, so names needed later are copied out before the cache
 * changes. The small helpers for records, entry counts and triggers are also open to other DDL
 * code.
 */
#include "sql/ddl/drop.h"

#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/constraint_rules.h"
#include "sql/catalog/internal_names.h"
#include "sql/ddl/matview.h"
#include "sql/ddl/relation_names.h"
#include "sql/exec/dml/write_cache.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

SqlError storage(core::DbError e) { return SqlError::storage(std::move(e)); }

// The first table (cache map order) with an index of exactly this name.
const TableSchema* index_owner(const SchemaCache& cache, std::string_view lowered) {
  // The comparison is exact, so the caller must pass a lower-cased name. The returned pointer
  // leads into the cache and holds only until that entry is replaced or removed.
  for (const auto& [key, t] : cache.tables) {
    for (const IndexDef& i : t.indexes()) {
      if (i.name == lowered) return &t;
    }
  }
  return nullptr;
}

// The refusals of DROP INDEX, checked on the definition without the index.
SqlStatus check_index_removable(const SchemaCache& cache, const TableSchema& owner, const TableSchema& working,
                                const IndexDef& index, const std::string& lowered) {
  // `owner` still has the index and `working` is the same table without it. Three uses can forbid
  // the drop: enforcing the primary key, backing the table's own foreign keys, and backing
  // references from other tables.
  if (index_backs_collated_primary_key(owner, index)) {
    bool other = false;
    for (const IndexDef& i : owner.indexes()) {
      // The index being dropped is skipped by name; one other index that also backs the key is
      // enough to allow the drop.
      other |= !ascii_equal_ignore_case(i.name, index.name) && index_backs_collated_primary_key(owner, i);
    }
    if (!other) {
      return sql_fail(SqlError::unsupported(
          fmt::format("cannot drop index '{}': required to enforce the primary key of '{}'", lowered, owner.name())));
    }
  }
  for (const ForeignKeySchema& fk : owner.foreign_keys()) {
    const std::string ref_name = ascii_lowercase(fk.foreign_table);
    // For a key that refers to its own table the parent must be `working` too. The cached entry
    // still has the index and would make it look available after the drop.
    const TableSchema* ref = ref_name == owner.name() ? &working : cache.get_table(ref_name);
    if (ref == nullptr) return sql_fail(SqlError::table_not_found(ref_name));
    auto resolved = resolve_referenced_columns(fk, *ref);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // With no index left the key counts as unbacked at once; otherwise a remaining index has to
    // serve the child side.
    if (working.indexes().empty() || !fk_backed_on_child_side(working, fk, *resolved)) {
      return sql_fail(SqlError::unsupported(
          fmt::format("cannot drop index '{}': required to enforce a foreign key on '{}'", lowered, owner.name())));
    }
  }
  // The opposite direction: each foreign key pointing at this table must still find a backing
  // index among those that remain.
  for (const auto& [child, fk] : fk_children_of(cache, owner.name())) {
    if (!find_fk_backing_index(*fk, working)) {
      return sql_fail(SqlError::unsupported(
          fmt::format("cannot drop index '{}': required by a reference to '{}'", lowered, owner.name())));
    }
  }
  return {};
}

}  // namespace

// The record's key is the lower-cased name, while a not-found error repeats the name as the caller
// gave it.
SqlStatus delete_table_record(txn::WriteTxn& txn, std::string_view name) {
  const std::string key = ascii_lowercase(name);
  auto r = txn.delete_key(kSchemaTree, Value::as_bytes(key));
  if (!r) {
    if (r.error().is(core::DbError::Kind::TableNotFound)) return sql_fail(SqlError::table_not_found(std::string(name)));
    return sql_fail(storage(std::move(r.error())));
  }
  return {};
}

// A missing tree gives an empty optional, which callers can tell from an existing tree with 0
// entries. Other storage failures are errors.
SqlResult<std::optional<std::uint64_t>> count_tree_entries(txn::WriteTxn& txn, std::string_view tree) {
  auto n = txn.table_entry_count(tree);
  if (!n) {
    if (n.error().is(core::DbError::Kind::TableNotFound)) return std::optional<std::uint64_t>{};
    return sql_fail(storage(std::move(n.error())));
  }
  return std::optional<std::uint64_t>{*n};
}

// The cache supplies the list of triggers, so their records are deleted first and the cached list
// is cleared only afterwards. If a delete fails, the cached list is left as it was.
SqlStatus drop_relation_triggers(txn::WriteTxn& txn, SchemaCache& cache, std::string_view relation) {
  for (const TriggerDef& t : cache.table_triggers(relation)) {
    if (auto d = delete_catalog_record(txn, kTriggersTree, t.name); !d) return std::unexpected(std::move(d.error()));
  }
  cache.remove_table_triggers(relation);
  return {};
}

// Turns away materialized views, then hands over to `drop_table_definition`, which does not make
// this test itself.
SqlResult<ExecutionResult> execute_drop_table(txn::WriteTxn& txn, SchemaCache& cache, const DropTableStmt& stmt) {
  const std::string name = ascii_lowercase(stmt.name);
  if (auto r = refuse_materialized_view_as_table(cache, name, "DROP TABLE"); !r) return std::unexpected(r.error());
  return drop_table_definition(txn, cache, stmt);
}

SqlResult<ExecutionResult> drop_table_definition(txn::WriteTxn& txn, SchemaCache& cache, const DropTableStmt& stmt) {
  const std::string name = ascii_lowercase(stmt.name);
  // IF EXISTS excuses only a name that is not in use at all; the later failures are still
  // reported.
  if (!schema_name_in_use(cache, name)) {
    if (stmt.if_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::table_not_found(stmt.name));
  }
  for (const auto& [child, fk] : fk_children_of(cache, name)) {
    // A table that refers to itself can be dropped. A reference from another table blocks the drop
    // even with CASCADE, which is looked at only further down.
    if (child != name) {
      return sql_fail(SqlError::foreign_key_violation(
          fmt::format("cannot drop table '{}': referenced by foreign key in '{}'", name, child)));
    }
  }
  // A leftover materialized-view definition without its backing table ends here.
  const TableSchema* def = cache.get_table(name);
  if (def == nullptr) return sql_fail(SqlError::table_not_found(stmt.name));
  if (stmt.cascade) {
    if (auto r = drop_readers(txn, cache, name); !r) return std::unexpected(std::move(r.error()));
    // Dropping the readers works on the same cache, so the earlier pointer is not trusted and the
    // table is looked up again.
    def = cache.get_table(name);
    if (def == nullptr) return sql_fail(SqlError::table_not_found(stmt.name));
  }
  // The name and the index tree names are copied while `def` is valid, because the steps below end
  // by removing the entry it points to.
  const std::string stored = def->name();
  std::vector<std::string> trees;
  for (const IndexDef& i : def->indexes()) trees.push_back(index_tree_name(stored, i.name));

  if (auto a = drop_ann_segments(txn, stored); !a) return std::unexpected(std::move(a.error()));
  for (const std::string& tree : trees) {
    if (auto d = txn.drop_table(tree); !d) return sql_fail(storage(std::move(d.error())));
  }
  if (auto d = txn.drop_table(stored); !d) return sql_fail(storage(std::move(d.error())));
  if (auto d = delete_table_record(txn, stored); !d) return std::unexpected(std::move(d.error()));
  if (auto t = drop_relation_triggers(txn, cache, stored); !t) return std::unexpected(std::move(t.error()));
  // Last, so that a storage step that fails returns while the table is still cached.
  cache.remove_table(stored);
  return ExecutionResult::ok();
}

SqlResult<ExecutionResult> execute_drop_index(txn::WriteTxn& txn, SchemaCache& cache, const DropIndexStmt& stmt) {
  const std::string name = ascii_lowercase(stmt.index_name);
  const TableSchema* found = index_owner(cache, name);
  if (found == nullptr) {
    if (stmt.if_exists) return ExecutionResult::ok();
    return sql_fail(SqlError::index_not_found(stmt.index_name));
  }
  const TableSchema owner = *found;  // the cache entry is replaced below
  // Points into the local copy, so it stays valid when the cache entry is replaced. `index_owner`
  // found this same name, so the lookup has a match.
  const IndexDef* index = owner.find_index(name);
  TableSchema::Parts parts = owner.parts();
  std::erase_if(parts.indexes, [&](const IndexDef& i) { return ascii_equal_ignore_case(i.name, name); });
  // A trial definition without the index, used to ask whether the constraints still hold before
  // anything is deleted.
  auto working = TableSchema::create(parts);
  if (!working) return std::unexpected(std::move(working.error()));
  if (auto c = check_index_removable(cache, owner, *working, *index, name); !c) return std::unexpected(std::move(c.error()));

  if (auto d = txn.drop_table(index_tree_name(ascii_lowercase(owner.name()), name)); !d) {
    return sql_fail(storage(std::move(d.error())));
  }
  // An ANN index has data outside its own tree, in segments filed under the table's name, so
  // dropping the tree alone would leave them behind.
  if (index->kind == IndexKind::Ann) {
    if (auto a = drop_ann_segments(txn, owner.name()); !a) return std::unexpected(std::move(a.error()));
  }
  TableSchema::Parts kept = owner.parts();
  std::erase_if(kept.indexes, [&](const IndexDef& i) { return i.name == name; });
  auto updated = TableSchema::create(std::move(kept));
  if (!updated) return std::unexpected(std::move(updated.error()));
  // The record is written before the cache is replaced, so a failed write leaves the cached
  // definition unchanged.
  if (auto p = persist_table_schema(txn, *updated); !p) return std::unexpected(std::move(p.error()));
  cache.put_table(std::move(*updated));
  return ExecutionResult::ok();
}

// Works in two passes: the first checks every listed table, the second clears them, so a foreign
// key refusal comes before any row is removed. If `orders` refers to `customers`, truncating
// `customers` alone is refused, while truncating both is allowed in either order.
SqlResult<ExecutionResult> execute_truncate(txn::WriteTxn& txn, SchemaCache& cache,
                                            std::span<const std::string> tables) {
  std::vector<std::string> names;
  for (const std::string& t : tables) names.push_back(ascii_lowercase(t));
  const std::unordered_set<std::string> listed(names.begin(), names.end());
  for (const std::string& n : names) {
    if (!schema_name_in_use(cache, n)) return sql_fail(SqlError::table_not_found(n));
    for (const auto& [child, fk] : fk_children_of(cache, n)) {
      // A table that refers to itself passes, since it is in the list.
      if (!listed.contains(child)) {
        return sql_fail(SqlError::foreign_key_violation(
            fmt::format("cannot truncate table '{}': referenced by foreign key in '{}'", n, child)));
      }
    }
  }
  std::uint64_t total = 0;
  for (const std::string& n : names) {
    const TableSchema* def = cache.get_table(n);
    // The first pass tests only that the name is in use, which does not guarantee a cached
    // definition, so null is handled here.
    if (def == nullptr) return sql_fail(SqlError::table_not_found(n));
    // The trees of the table the lookup resolved (a mapped name's target).
    const std::string stored = def->name();
    // Collected before the cached entry is touched below, as `def` leads into the cache.
    std::vector<std::string> trees;
    for (const IndexDef& i : def->indexes()) trees.push_back(index_tree_name(stored, i.name));
    auto removed = txn.clear_table(stored);
    if (!removed) return sql_fail(storage(std::move(removed.error())));
    for (const std::string& tree : trees) {
      if (auto c = txn.clear_table(tree); !c) return sql_fail(storage(std::move(c.error())));
    }
    if (auto f = forget_cached_table_entry(cache, stored); !f) return std::unexpected(std::move(f.error()));
    if (auto a = drop_ann_segments(txn, stored); !a) return std::unexpected(std::move(a.error()));
    // Counts table rows only: 3 rows with two indexes add 3, although index entries are cleared as
    // well. A table listed twice adds nothing the second time, as it is already empty.
    total += *removed;
  }
  return ExecutionResult::rows_affected(total);
}

}  // namespace quorvel::sql
