#pragma once
// Loading a schema cache from the four catalog trees of one committed state
// (a read snapshot) or of the write transaction.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/db_error.h"
#include "sql/catalog/schema_cache.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class TxnManager;
class IntegrityIssue;
}  // namespace quorvel::txn

namespace quorvel::sql {

// Reads "_schema", "_views", "_triggers" and "_matviews" in this order and
// builds a new cache: tables and views under their stored names, triggers
// under their table's lower-cased name (each list ordered by trigger name),
// materialized views under their lower-cased name; findings computed,
// system tables registered, versions and fingerprint recorded with `stamp`,
// generation 0. A missing tree counts as empty; a record that does not decode
// fails the whole load with the error of the last bad record of its tree.
SqlResult<SchemaCache> load_catalog(std::shared_ptr<database::AnnCache> ann_cache, txn::ReadTxn& snapshot,
                                    std::uint64_t stamp);
// The same over the write transaction's view of the trees.
SqlResult<SchemaCache> load_catalog_for_write(std::shared_ptr<database::AnnCache> ann_cache, txn::WriteTxn& txn,
                                              std::uint64_t stamp);

// The four root pages only: cheap, no decoding.
core::DbResult<CatalogFingerprint> read_catalog_fingerprint(txn::ReadTxn& snapshot);
// (root page, root transaction id) of each catalog tree; none for a missing tree.
core::DbResult<CatalogVersions> catalog_tree_versions(txn::ReadTxn& snapshot);
core::DbResult<CatalogVersions> catalog_tree_versions(txn::WriteTxn& txn);

// The integrity check's catalog findings (`txn::set_catalog_integrity_check`):
// the orphan triggers of the committed catalog, and the tables and indexes
// whose trees are gone.
void report_catalog_findings(txn::TxnManager& manager, std::vector<txn::IntegrityIssue>& issues);

}  // namespace quorvel::sql
