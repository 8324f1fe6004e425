/*
 * Reads the four catalog trees into a SchemaCache, from either a read snapshot or a write
 * transaction. Each loader supplies a `walk` that hides how its transaction scans a tree;
 * fill_cache decodes the records through it, and finish_cache then records where the cache came
 * from and derives the rest. The tree versions are read through the same transaction as the
 * records, so the two belong together. The registrar is process-wide state used at the end of a
 * load, so it must be installed before any load that needs it. The integrity report loads a cache
 * of its own and compares it with the trees that can be opened.
 */
#include "sql/catalog/catalog_load.h"

#include <algorithm>
#include <atomic>

#include "page/page.h"
#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "txn/integrity.h"
#include "txn/manager.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

using core::DbError;
using core::DbResult;

// Null until one is installed, and finish_cache then skips the call. Atomic because loads may run
// on other threads while it is set.
std::atomic<SystemTableRegistrar> g_registrar{nullptr};

// Both members are indexed in the order of kCatalogTrees. The slot of a tree that does not exist
// keeps its default value.
struct CatalogRoots {
  CatalogVersions versions{};
  CatalogFingerprint fingerprint{};
};

// The four root pages: the version pair and the fingerprint entry of each tree.
DbResult<CatalogRoots> read_catalog_roots(txn::ReadTxn& snapshot) {
  CatalogRoots roots;
  for (std::size_t i = 0; i < kCatalogTrees.size(); ++i) {
    // Polled before each root, so a cancelled statement stops between page reads.
    if (core::cancelled(snapshot.cancel.get())) return std::unexpected(DbError::interrupted());
    auto root = snapshot.table_root_page(kCatalogTrees[i]);
    if (!root) return std::unexpected(std::move(root.error()));
    // A tree without a root is a normal state and not an error; its slot stays at the default.
    if (!root->has_value()) continue;
    const core::PageId id = (*root)->first;
    const std::uint8_t* body = (*root)->second.body();
    // Version and fingerprint come from the header of the same page image, so they cannot describe
    // different states of the tree.
    roots.versions[i] = CatalogTreeVersion(id, page::load_u64(body + page::hdr::kTxnId));
    roots.fingerprint.entries[i] = CatalogFingerprintEntry{true, id, page::load_u64(body + page::hdr::kChecksum)};
  }
  return roots;
}

// Decodes every record of the four trees into the cache. `walk(tree, visit)`
// visits a tree's entries in key order and answers whether the tree exists.
// A bad record does not stop its walk: the error of the last one is kept.
template <class Walk>
SqlStatus fill_cache(SchemaCache& cache, Walk&& walk) {
  // Shared by the four walks and checked through done() after each one, so a record that fails to
  // decode ends the load before the next tree is read.
  std::optional<SqlError> bad;
  auto keep = [&](SqlError e) { bad = std::move(e); };
  auto done = [&]() -> SqlStatus {
    if (bad) return sql_fail(std::move(*bad));
    return {};
  };

  auto tables = walk(kSchemaTree, [&](std::span<const std::uint8_t> value) {
    auto t = decode_table_schema(value);
    if (!t) return keep(std::move(t.error()));
    // The name is copied out before the schema is moved, so the key does not depend on an object
    // that has been moved from.
    std::string key = t->name();
    cache.load_table(std::move(key), std::move(*t));
  });
  // A failed walk is reported ahead of any decode error kept during it.
  if (!tables) return tables;
  if (auto s = done(); !s) return s;

  auto views = walk(kViewsTree, [&](std::span<const std::uint8_t> value) {
    auto v = decode_view_record(value);
    if (!v) return keep(std::move(v.error()));
    std::string key = v->name;
    cache.load_view(std::move(key), std::move(*v));
  });
  if (!views) return views;
  if (auto s = done(); !s) return s;

  auto triggers = walk(kTriggersTree, [&](std::span<const std::uint8_t> value) {
    auto t = decode_trigger_record(value);
    if (!t) return keep(std::move(t.error()));
    cache.load_trigger(std::move(*t));
  });
  if (!triggers) return triggers;
  if (auto s = done(); !s) return s;
  // Runs only once every trigger has been loaded without error.
  cache.finish_loading_triggers();

  auto matviews = walk(kMatviewsTree, [&](std::span<const std::uint8_t> value) {
    auto m = decode_matview_record(value);
    if (!m) return keep(std::move(m.error()));
    // Materialized views are keyed by the lowercased name, so "Sales" is stored under "sales";
    // tables and views above use the name as recorded.
    std::string key = ascii_lowercase(m->name);
    cache.load_matview(std::move(key), std::move(*m));
  });
  if (!matviews) return matviews;
  return done();
}

// Last step of both loaders, called with a filled cache. The issues are recomputed before the
// registrar runs, so they do not take in what it adds.
void finish_cache(SchemaCache& cache, std::uint64_t manager_id, const CatalogVersions& versions, std::uint64_t stamp,
                  std::shared_ptr<database::AnnCache> ann_cache) {
  cache.loaded_from = manager_id;
  cache.verified = CatalogVerification{versions, stamp, 0};
  cache.ann_cache = std::move(ann_cache);
  cache.generation = 0;
  cache.recompute_catalog_issues();
  // The acquire load pairs with the release store in set_system_table_registrar, so whatever the
  // installing thread wrote beforehand is visible to the callback.
  if (SystemTableRegistrar r = g_registrar.load(std::memory_order_acquire)) r(cache);
}

}  // namespace

void set_system_table_registrar(SystemTableRegistrar registrar) noexcept {
  g_registrar.store(registrar, std::memory_order_release);
}

DbResult<CatalogFingerprint> read_catalog_fingerprint(txn::ReadTxn& snapshot) {
  auto roots = read_catalog_roots(snapshot);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return roots->fingerprint;
}

DbResult<CatalogVersions> catalog_tree_versions(txn::ReadTxn& snapshot) {
  auto roots = read_catalog_roots(snapshot);
  if (!roots) return std::unexpected(std::move(roots.error()));
  return roots->versions;
}

// Asks the write transaction for each tree's version and reads no root page here, so it yields no
// fingerprint. An empty answer means the tree does not exist and leaves its slot empty.
DbResult<CatalogVersions> catalog_tree_versions(txn::WriteTxn& txn) {
  CatalogVersions versions{};
  for (std::size_t i = 0; i < kCatalogTrees.size(); ++i) {
    auto v = txn.table_version(kCatalogTrees[i]);
    if (!v) return std::unexpected(std::move(v.error()));
    if (*v) versions[i] = CatalogTreeVersion((*v)->first, (*v)->second);
  }
  return versions;
}

// Roots and records come from one snapshot, so the stored versions and fingerprint match the
// decoded contents.
SqlResult<SchemaCache> load_catalog(std::shared_ptr<database::AnnCache> ann_cache, txn::ReadTxn& snapshot,
                                    std::uint64_t stamp) {
  auto roots = read_catalog_roots(snapshot);
  if (!roots) return sql_fail(SqlError::storage(std::move(roots.error())));
  SchemaCache cache;
  auto walk = [&](std::string_view tree, auto&& visit) -> SqlStatus {
    auto s = txn::scan_table_rows_with_callback(snapshot, tree, page::Bytes(),
                                                [&](page::Bytes, page::Bytes value) -> DbResult<txn::ScanControl> {
                                                  visit(std::span<const std::uint8_t>(value.data(), value.size()));
                                                  return txn::ScanControl::Continue;
                                                });
    // A missing tree counts as an empty one: a database without views may have no views tree.
    // Other storage errors end the load.
    if (!s && !s.error().is(DbError::Kind::TableNotFound)) return sql_fail(SqlError::storage(std::move(s.error())));
    return {};
  };
  if (auto s = fill_cache(cache, walk); !s) return std::unexpected(std::move(s.error()));
  cache.fingerprint = roots->fingerprint;
  finish_cache(cache, snapshot.manager().manager_id(), roots->versions, stamp, std::move(ann_cache));
  return cache;
}

SqlResult<SchemaCache> load_catalog_for_write(std::shared_ptr<database::AnnCache> ann_cache, txn::WriteTxn& txn,
                                              std::uint64_t stamp) {
  auto versions = catalog_tree_versions(txn);
  if (!versions) return sql_fail(SqlError::storage(std::move(versions.error())));
  SchemaCache cache;
  auto walk = [&](std::string_view tree, auto&& visit) -> SqlStatus {
    // `tree` must be one of kCatalogTrees, or the index would lie past the end of the versions.
    const auto at = std::find(kCatalogTrees.begin(), kCatalogTrees.end(), tree) - kCatalogTrees.begin();
    // Missing trees are skipped here, so any error from the scan below is a real failure.
    if (!(*versions)[static_cast<std::size_t>(at)].has_value()) return {};
    auto s = txn.for_each_entry(tree, page::Bytes(), [&](page::Bytes, page::Bytes value) -> DbResult<bool> {
      visit(std::span<const std::uint8_t>(value.data(), value.size()));
      return true;
    });
    if (!s) return sql_fail(SqlError::storage(std::move(s.error())));
    return {};
  };
  if (auto s = fill_cache(cache, walk); !s) return std::unexpected(std::move(s.error()));
  // A transaction without a manager records the id 0.
  finish_cache(cache, txn.manager ? txn.manager->manager_id() : 0, *versions, stamp, std::move(ann_cache));
  return cache;
}

void report_catalog_findings(txn::TxnManager& manager, std::vector<txn::IntegrityIssue>& issues) {
  txn::ReadTxn snapshot = manager.begin_read();
  // This cache serves only the checks below and is then dropped, so it gets no ANN cache and a
  // zero stamp.
  auto cache = load_catalog(nullptr, snapshot, 0);
  if (!cache) return;
  using Cause = txn::IntegrityIssue::OrphanCause;
  for (const TriggerDef* t : find_orphan_triggers(*cache)) {
    const std::string relation = ascii_lowercase(t->table);
    // RelationGone stands unless a relation of the wrong kind is found: a BEFORE trigger whose
    // name now belongs to a view gets BeforeOnView, and an INSTEAD OF trigger on a table gets
    // InsteadOfOnTable.
    Cause cause = Cause::RelationGone;
    if (t->timing == TriggerTiming::InsteadOf) {
      if (cache->find_table(relation) != nullptr) cause = Cause::InsteadOfOnTable;
    } else if (cache->lookup_view(relation) != nullptr) {
      cause = t->timing == TriggerTiming::Before ? Cause::BeforeOnView : Cause::AfterOnView;
    }
    issues.push_back(txn::IntegrityIssue::orphan_trigger(t->name, relation, cause));
  }
  // Every table's tree and its indexes' trees, which reads of the table
  // open (an earlier build's rename away and back in one transaction lost
  // the table's tree for good).
  auto gone = [&](const std::string& tree) {
    // Only TableNotFound counts as gone; another open error is not reported as a missing tree.
    auto t = snapshot.open_table(tree);
    return !t && t.error().is(DbError::Kind::TableNotFound);
  };
  std::vector<const TableSchema*> tables;
  for (const auto& [key, table] : cache->tables) tables.push_back(&table);
  // Sorting by name makes the order of the issues independent of how the cache stores its tables.
  // The pointers stay valid because the cache is not changed here.
  std::sort(tables.begin(), tables.end(), [](auto* a, auto* b) { return a->name() < b->name(); });
  for (const TableSchema* t : tables) {
    if (gone(t->name())) issues.push_back(txn::IntegrityIssue::table_tree_missing(t->name()));
    // Indexes are checked even when the table's own tree is gone, so a table that lost its tree
    // and two index trees yields three issues.
    for (const IndexDef& ix : t->indexes()) {
      if (gone(index_tree_name(t->name(), ix.name)))
        issues.push_back(txn::IntegrityIssue::table_tree_missing(t->name(), ix.name));
    }
  }
}

}  // namespace quorvel::sql
