/*
 * Builds missing equality indexes for primary and foreign keys as one all-or-nothing step.
 * run_constraint_repair acts only on the cache's findings: it takes a savepoint and a cache
 * snapshot, checks the foreign-key references, runs the supplied body, then checks the outcome. A
 * failure at any of these stages after the savepoint undoes both the transaction and the cache. On
 * success the earlier snapshot goes to the caller.
 */
#include "sql/exec/dml/constraint_repair.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sql/catalog/catalog_load.h"
#include "sql/catalog/constraint_rules.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Gives the checks a fixed order, so with several broken constraints the same one is reported each
// time. The pointers refer into the cache, so each check collects them afresh.
std::vector<const TableSchema*> tables_in_name_order(const SchemaCache& cache) {
  std::vector<const TableSchema*> out;
  out.reserve(cache.tables.size());
  for (const auto& [key, table] : cache.tables) out.push_back(&table);
  std::stable_sort(out.begin(), out.end(),
                   [](const TableSchema* a, const TableSchema* b) { return a->name() < b->name(); });
  return out;
}

// Before anything is built: every foreign key reaches an existing table
// (itself for a self-reference) and names columns that table has.
SqlStatus check_fk_references(const SchemaCache& cache) {
  for (const TableSchema* t : tables_in_name_order(cache)) {
    for (const ForeignKeySchema& fk : t->foreign_keys()) {
      // A self-reference uses the table at hand without a lookup.
      const TableSchema* ref = fk.foreign_table == t->name() ? t : cache.get_table(fk.foreign_table);
      if (ref == nullptr) return sql_fail(SqlError::table_not_found(fk.foreign_table));
      if (auto r = resolve_referenced_columns(fk, *ref); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

// After the build: the referenced side of every foreign key is backed.
SqlStatus check_fk_targets(const SchemaCache& cache) {
  for (const TableSchema* t : tables_in_name_order(cache)) {
    for (const ForeignKeySchema& fk : t->foreign_keys()) {
      const TableSchema* ref = cache.get_table(fk.foreign_table);
      if (ref == nullptr) return sql_fail(SqlError::table_not_found(fk.foreign_table));
      if (auto r = find_fk_backing_index(fk, *ref); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return {};
}

// True when the key needs a collated form and no index of the table provides it yet.
bool needs_pk_index(const TableSchema& t) {
  if (!primary_key_needs_collated_key(t)) return false;
  return std::none_of(t.indexes().begin(), t.indexes().end(),
                      [&](const IndexDef& ix) { return index_backs_collated_primary_key(t, ix); });
}

// Whether `index` is a name the repair gives the primary-key index of
// `table`: "__pk_{table}" or that with "_{n}" appended.
bool is_pk_index_name(std::string_view index, std::string_view table) {
  const std::string base = ascii_lowercase(fmt::format("__pk_{}", table));
  const std::string lowered = ascii_lowercase(index);
  if (lowered == base) return true;
  // The minimum length demands at least one character after the underscore. For table Orders,
  // "__pk_orders_2" passes, while "__pk_orders_" fails here and "__pk_orders_items" fails the
  // digit test.
  if (lowered.size() < base.size() + 2 || lowered.compare(0, base.size(), base) != 0 || lowered[base.size()] != '_') {
    return false;
  }
  return std::all_of(lowered.begin() + static_cast<std::ptrdiff_t>(base.size()) + 1, lowered.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Rows that collide under a primary key's declared collation are reported
// against the key, not the index the repair was building.
SqlError explain_error(SqlError e, const std::vector<std::string>& pk_tables) {
  if (!e.is(SqlError::Kind::UniqueViolation)) return e;
  for (const std::string& table : pk_tables) {
    if (is_pk_index_name(e.text_field(), table)) {
      return SqlError::unique_violation(fmt::format("primary key of '{}' under its declared collation", table));
    }
  }
  return e;
}

}  // namespace

SqlResult<std::optional<SchemaSnapshot>> run_constraint_repair(SchemaCache& cache, txn::WriteTxn& txn,
                                                               ConstraintRepairBody body) {
  // Without findings the body does not run and no savepoint is taken; the empty optional tells the
  // caller that nothing changed.
  if (!cache.findings.unbacked_primary_key && !cache.findings.unbacked_foreign_key) {
    return std::optional<SchemaSnapshot>();
  }
  auto savepoint = txn.savepoint();
  if (!savepoint) return sql_fail(SqlError::storage(std::move(savepoint.error())));
  SchemaSnapshot before = cache.snapshot();
  std::vector<std::string> pk_tables;
  // Collected before the body runs, because once an index is built needs_pk_index no longer
  // reports its table and explain_error could not recognize the collision.
  for (const auto& [key, table] : cache.tables) {
    if (needs_pk_index(table)) pk_tables.push_back(table.name());
  }
  // Run on the spot as a lambda so that each failure inside leaves through the single rollback
  // below.
  auto work = [&]() -> SqlStatus {
    if (auto s = check_fk_references(cache); !s) return s;
    if (auto built = body(txn, cache); !built) return std::unexpected(std::move(built.error()));
    if (auto s = check_fk_targets(cache); !s) return s;
    // The findings decide, not the flag the body returns: a body that reports success but leaves
    // one set still fails the repair.
    if (cache.findings.unbacked_primary_key || cache.findings.unbacked_foreign_key) {
      const std::string& table =
          cache.findings.unbacked_primary_key ? *cache.findings.unbacked_primary_key : *cache.findings.unbacked_foreign_key;
      return fail_invalid(fmt::format(
          "constraints on '{}' require equality indexes; use mutable SQL admission to build them before insertion",
          table));
    }
    // The records just written are this cache's own: no reload is needed for them.
    auto versions = catalog_tree_versions(txn);
    if (!versions) return sql_fail(SqlError::storage(std::move(versions.error())));
    // Ties the verification to the tree versions after the build and to the cache's current
    // generation.
    cache.verified = CatalogVerification{*versions, std::nullopt, cache.generation};
    return {};
  }();
  if (!work) {
    SqlError error = explain_error(std::move(work.error()), pk_tables);
    auto rolled = txn.rollback_to(std::move(*savepoint));
    // The cache is restored even if the rollback failed, and only then is the rollback error
    // reported, ahead of the original one.
    cache.restore(std::move(before));
    if (!rolled) return sql_fail(SqlError::storage(std::move(rolled.error())));
    return sql_fail(std::move(error));
  }
  return std::optional<SchemaSnapshot>(std::move(before));
}

}  // namespace quorvel::sql
