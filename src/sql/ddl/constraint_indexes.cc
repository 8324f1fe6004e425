/*
 * Derives the indexes that UNIQUE constraints, primary keys and foreign keys depend on, and
 * refuses foreign keys whose target cannot serve. Statement column names become positions first;
 * later steps copy a table's parts, append indexes and rebuild the schema, so the input table
 * stays as it was. For a new table, add_constraint_backing_indexes settles the definition and
 * create_index_trees makes an empty tree per index, while add_foreign_key_indexes also fills its
 * trees from existing rows. The foreign key checks read the schema cache and write nothing.
 */
#include "sql/ddl/constraint_indexes.h"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "sql/catalog/internal_names.h"
#include "sql/ddl/index_build.h"
#include "sql/values/seams.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Compares position by position, so order counts: an index on (b, a) does not match the columns
// (a, b). An expression part fails the match whatever it computes.
bool plain_parts_equal(const IndexDef& index, std::span<const std::uint16_t> columns) {
  if (index.key_parts.size() != columns.size()) return false;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (index.key_parts[i].is_expression() || index.key_parts[i].column != columns[i]) return false;
  }
  return true;
}

// A partial index leaves out the rows its predicate rejects, so it cannot vouch for uniqueness
// over the whole table.
bool plain_btree(const IndexDef& index) {
  return index.kind == IndexKind::BTree && !index.predicate_expr && !index.is_partial();
}

// Positions of statement column names among the stored columns (ASCII case-insensitive).
SqlResult<std::vector<std::uint16_t>> resolve_names(std::span<const ColumnSpec> columns,
                                                    std::span<const std::string> names) {
  std::vector<std::uint16_t> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const ColumnSpec& c) { return ascii_equal_ignore_case(c.name, n); });
    // The first unknown name ends the walk, and the error quotes it as the statement wrote it.
    if (it == columns.end()) return sql_fail(SqlError::column_not_found(n));
    out.push_back(static_cast<std::uint16_t>(it - columns.begin()));
  }
  return out;
}

// `lowered` must already be lower-case, since the folding here is applied to the index's side
// alone.
bool table_has_index_named(const TableSchema& table, std::string_view lowered) {
  return std::any_of(table.indexes().begin(), table.indexes().end(),
                     [&](const IndexDef& i) { return ascii_lowercase(i.name) == lowered; });
}

bool cache_has_index_named(const SchemaCache& cache, std::string_view name) {
  for (const auto& [key, t] : cache.tables) {
    for (const IndexDef& i : t.indexes()) {
      if (i.name == name) return true;
    }
  }
  return false;
}

// The first of base, base_1, base_2, ... that `taken` refuses.
template <class Taken>
std::string choose_index_name(const std::string& base, Taken&& taken) {
  if (!taken(base)) return base;
  // Ends because finitely many names are taken: with x and x_1 both refused, n = 2 yields x_2.
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = fmt::format("{}_{}", base, n);
    if (!taken(candidate)) return candidate;
  }
}

// Goes through TableSchema::create rather than editing in place, so the longer index list can
// still be refused; `table` itself is unchanged.
SqlResult<TableSchema> with_index(const TableSchema& table, IndexDef index) {
  TableSchema::Parts p = table.parts();
  p.indexes.push_back(std::move(index));
  return TableSchema::create(std::move(p));
}

// CREATE TABLE reports the backing refusals as Unsupported with the same text.
SqlError as_unsupported(SqlError e) {
  if (e.is(SqlError::Kind::ForeignKeyViolation)) return SqlError::unsupported(e.text_field());
  return e;
}

}  // namespace

std::string free_index_name(const SchemaCache& cache, const TableSchema& table, const std::string& base) {
  // Both places are searched because `table` may carry indexes that the cache does not hold yet,
  // such as those chosen earlier in the same statement.
  return choose_index_name(base, [&](const std::string& c) {
    return table_has_index_named(table, ascii_lowercase(c)) || cache_has_index_named(cache, c);
  });
}

SqlResult<std::vector<ForeignKeySchema>> collect_foreign_keys(std::span<const ColumnSpec> columns,
                                                              std::span<const ForeignKeyDef> defs) {
  std::vector<ForeignKeySchema> out;
  out.reserve(defs.size());
  for (const ForeignKeyDef& d : defs) {
    // Local columns are stored as positions, while the parent's columns below stay names, because
    // the parent is not looked up here; resolve_referenced_columns resolves them later.
    auto local = resolve_names(columns, d.columns);
    if (!local) return std::unexpected(std::move(local.error()));
    ForeignKeySchema fk;
    fk.columns = std::move(*local);
    fk.foreign_table = ascii_lowercase(d.foreign_table);
    for (const std::string& c : d.referred_columns) fk.referred_columns.push_back(ascii_lowercase(c));
    // The key's own name keeps its written case, unlike the table and column names above.
    fk.name = d.name;
    fk.on_delete = d.on_delete;
    fk.on_update = d.on_update;
    fk.deferrable = d.deferrable;
    fk.initially_deferred = d.initially_deferred;
    out.push_back(std::move(fk));
  }
  return out;
}

SqlResult<TableSchema> add_constraint_backing_indexes(const SchemaCache& cache, const TableSchema& table,
                                                      std::span<const UniqueIndexDef> uniques) {
  TableSchema::Parts p = table.parts();
  for (std::size_t k = 0; k < uniques.size(); ++k) {
    const UniqueIndexDef& u = uniques[k];
    auto cols = resolve_names(p.columns, u.columns);
    if (!cols) return std::unexpected(std::move(cols.error()));
    // The comparison includes order: with PRIMARY KEY (a, b), UNIQUE (a, b) adds nothing, while
    // UNIQUE (b, a) goes on to the next test.
    if (*cols == p.primary_key) continue;
    // `p.indexes` grows during the loop, so an index added for one constraint also covers a later
    // one over the same columns: UNIQUE (a), UNIQUE (a) yields one index.
    const bool covered = std::any_of(p.indexes.begin(), p.indexes.end(), [&](const IndexDef& i) {
      return i.unique && plain_btree(i) && plain_parts_equal(i, *cols);
    });
    if (covered) continue;
    // A generated name uses the constraint's place in the statement, not the number of indexes
    // made: if the constraint at k = 0 is skipped, the next one is still named with k = 1.
    const std::string written = u.name ? *u.name : unique_index_name(p.name, k);
    const std::string name = ascii_lowercase(written);
    // A clash is refused here even for a generated name, whereas the primary key's index below
    // moves on to a free name.
    if (std::any_of(p.indexes.begin(), p.indexes.end(),
                    [&](const IndexDef& i) { return ascii_lowercase(i.name) == name; })) {
      return sql_fail(SqlError::index_already_exists(written));
    }
    std::vector<Collation> collations;
    for (std::uint16_t c : *cols) collations.push_back(p.columns[c].key_collation);
    p.indexes.push_back(build_column_key_parts(name, *cols, collations, true));
  }
  // The primary key is looked at once the UNIQUE indexes are in place, since one of them may
  // already back it and spare a further index.
  auto built = TableSchema::create(std::move(p));
  if (!built) return built;
  if (!primary_key_needs_collated_key(*built)) return built;
  for (const IndexDef& i : built->indexes()) {
    if (index_backs_collated_primary_key(*built, i)) return built;
  }
  // Searches the rebuilt table, not the argument, so that names given to UNIQUE constraints above
  // count as taken.
  const std::string name = free_index_name(cache, *built, pk_index_name(built->name()));
  std::vector<Collation> collations;
  for (std::uint16_t c : built->primary_key()) collations.push_back(built->columns()[c].key_collation);
  return with_index(*built, build_column_key_parts(name, built->primary_key(), collations, true));
}

// The name is tested before the creation, so a clash is reported by that test; a failure of the
// creation itself comes back as a storage error.
SqlStatus create_internal_index_tree(txn::WriteTxn& txn, std::string_view tree) {
  if (auto f = ensure_internal_tree_name_free(txn, tree); !f) return f;
  if (auto c = txn.create_table(tree); !c) return sql_fail(SqlError::storage(std::move(c.error())));
  return {};
}

// Stops at the first failure and leaves the trees made before it in the transaction.
SqlStatus create_index_trees(txn::WriteTxn& txn, const TableSchema& table) {
  for (const IndexDef& i : table.indexes()) {
    if (auto s = create_internal_index_tree(txn, index_tree_name(table.name(), i.name)); !s) return s;
  }
  return {};
}

// The table itself is tried first because it may be new or altered, and the cache would then hold
// nothing or an older definition. The result may point at `table`, so it must not outlive that
// argument.
const TableSchema* referenced_table(const SchemaCache& cache, const TableSchema& table, const ForeignKeySchema& fk) {
  if (ascii_lowercase(fk.foreign_table) == table.name()) return &table;
  return cache.get_table(fk.foreign_table);
}

// A name that is no alias succeeds with `fk` untouched. On a match the refusal precedes the
// rewrite, so a refused key still has the name it came with.
SqlStatus resolve_temp_parent(const SchemaCache& cache, std::string_view child, ForeignKeySchema& fk) {
  auto alias = cache.name_map.find(ascii_lowercase(fk.foreign_table));
  if (alias == cache.name_map.end()) return {};
  if (!child.starts_with("__temp_")) {
    return sql_fail(SqlError::unsupported("constraints on permanent tables may reference only permanent tables"));
  }
  fk.foreign_table = alias->second;
  return {};
}

namespace {

SqlStatus check_foreign_key_target(const SchemaCache& cache, const TableSchema& table, const ForeignKeySchema& fk) {
  const TableSchema* ref = referenced_table(cache, table, fk);
  if (ref == nullptr) {
    return sql_fail(SqlError::unsupported(
        fmt::format("FOREIGN KEY references non-existent table '{}'", ascii_lowercase(fk.foreign_table))));
  }
  // The index found is discarded; the lookup serves to learn whether the referenced columns are
  // backed.
  auto r = find_fk_backing_index(fk, *ref);
  if (!r) return sql_fail(as_unsupported(std::move(r.error())));
  return {};
}

}  // namespace

SqlStatus check_foreign_key_targets(const SchemaCache& cache, const TableSchema& table) {
  for (const ForeignKeySchema& fk : table.foreign_keys()) {
    if (auto f = check_foreign_key_target(cache, table, fk); !f) return f;
  }
  return {};
}

namespace {

// ON DELETE CASCADE removes the child row and so writes no column, whereas ON UPDATE CASCADE
// copies the new parent key into it. Hence Cascade counts for updates alone.
bool writes_referencing_columns(FkAction action, bool on_update) {
  return action == FkAction::SetNull || action == FkAction::SetDefault || (on_update && action == FkAction::Cascade);
}

}  // namespace

SqlStatus check_declared_foreign_keys(const SchemaCache& cache, const TableSchema& table,
                                      std::span<const ForeignKeySchema> keys) {
  for (const ForeignKeySchema& fk : keys) {
    const std::string target = ascii_lowercase(fk.foreign_table);
    // A materialized view's rows live in a table of its name, which the
    // lookup below would accept.
    const bool not_a_table = cache.get_matview(target) != nullptr ||
                             (referenced_table(cache, table, fk) == nullptr && cache.lookup_view(target) != nullptr);
    // A stored table wins over an ordinary view of the same name, but a materialized view is
    // refused regardless.
    if (not_a_table) {
      return sql_fail(SqlError::unsupported(fmt::format("referenced relation '{}' is not a table", target)));
    }
    for (std::uint16_t c : fk.columns) {
      const ColumnSpec& column = table.columns()[c];
      if (!column.is_generated()) continue;
      // ON UPDATE is tried first, so a key with SET NULL for both actions is refused with the ON
      // UPDATE message.
      for (auto [action, on_update] : {std::pair{fk.on_update, true}, std::pair{fk.on_delete, false}}) {
        if (!writes_referencing_columns(action, on_update)) continue;
        return sql_fail(SqlError::unsupported(
            fmt::format("invalid {} action for foreign key constraint containing generated column '{}'",
                        on_update ? "ON UPDATE" : "ON DELETE", column.name)));
      }
    }
  }
  return {};
}

SqlStatus check_foreign_key_types(const SchemaCache& cache, const TableSchema& table,
                                  std::span<const ForeignKeySchema> keys) {
  for (const ForeignKeySchema& fk : keys) {
    const TableSchema* ref = referenced_table(cache, table, fk);
    if (ref == nullptr) continue;
    auto resolved = resolve_referenced_columns(fk, *ref);
    if (!resolved) continue;
    // Columns pair by position, fk.columns[i] with resolved->columns[i], so both lists must be
    // equally long.
    for (std::size_t i = 0; i < fk.columns.size(); ++i) {
      const ColumnSpec& local = table.columns()[fk.columns[i]];
      const ColumnSpec& target = ref->columns()[resolved->columns[i]];
      if (local.data_type == target.data_type) continue;
      return sql_fail(SqlError::unsupported(
          fmt::format("FOREIGN KEY column '{}' of type {} cannot reference '{}.{}' of type {}: incompatible types",
                      local.name, local.data_type.to_string(), ref->name(), target.name,
                      target.data_type.to_string())));
    }
  }
  return {};
}

// `key` is a view of `fk`, not a copy. The type check comes last because it passes over targets it
// cannot resolve, which the check before it has by then refused.
SqlStatus check_foreign_key_as_declared(const SchemaCache& cache, const TableSchema& table, const ForeignKeySchema& fk) {
  const std::span<const ForeignKeySchema> key(&fk, 1);
  if (auto f = check_declared_foreign_keys(cache, table, key); !f) return f;
  if (auto f = check_foreign_key_target(cache, table, fk); !f) return f;
  return check_foreign_key_types(cache, table, key);
}

SqlResult<TableSchema> add_foreign_key_indexes(txn::WriteTxn& txn, const SchemaCache& cache, const TableSchema& table) {
  // The table with the indexes chosen so far, so that a later key sees them.
  TableSchema working = table;
  std::vector<IndexDef> chosen;
  // Iterates over `table`, not `working`: `working` is replaced inside the loop, and a reference
  // into its keys would dangle.
  for (std::size_t k = 0; k < table.foreign_keys().size(); ++k) {
    const ForeignKeySchema& fk = table.foreign_keys()[k];
    const TableSchema* ref = referenced_table(cache, table, fk);
    if (ref == nullptr) return sql_fail(SqlError::table_not_found(ascii_lowercase(fk.foreign_table)));
    auto r = resolve_referenced_columns(fk, *ref);
    if (!r) return sql_fail(as_unsupported(std::move(r.error())));
    // Tested against `working`, so a later key over the same child columns can share the index
    // chosen for an earlier one.
    if (fk_backed_on_child_side(working, fk, *r)) continue;
    const std::string base = ascii_lowercase(fk_index_name(table.name(), fk.name ? *fk.name : std::to_string(k)));
    const std::string name = free_index_name(cache, working, base);
    chosen.push_back(build_column_key_parts(name, fk.columns, r->collations, false));
    auto next = with_index(working, chosen.back());
    if (!next) return next;
    working = std::move(*next);
  }
  const core::CancelToken* cancel = txn.cancel.get();
  // Building starts after the loop above has passed all keys, so an unresolvable key fails before
  // a tree is created.
  for (const IndexDef& index : chosen) {
    // Planned against the original `table`, which is enough because the chosen indexes change
    // neither its columns nor its rows.
    auto plan = build_secondary_index(table, index, cancel);
    if (!plan) return std::unexpected(std::move(plan.error()));
    // Entries are collected and cancellation is checked before the index's tree is created, so a
    // failure up to there leaves no tree for this index.
    auto batch = collect_index_entries_in_txn(*plan, txn, table.name());
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto c = check_cancel(cancel); !c) return std::unexpected(std::move(c.error()));
    const std::string tree = index_tree_name(table.name(), index.name);
    if (auto s = create_internal_index_tree(txn, tree); !s) return std::unexpected(std::move(s.error()));
    if (auto w = write_index_entries(txn, index, cancel, tree, std::move(*batch)); !w) {
      return std::unexpected(std::move(w.error()));
    }
  }
  // The definition is returned, not stored: the caller has to persist it, or the filled trees
  // would belong to no recorded index.
  return working;
}

}  // namespace quorvel::sql
