// The session's use of the schema cache and of the commit: freshness checks,
// recorded catalog versions, and the commit with its bookkeeping.
#include "database/database.h"
#include "sql/catalog/catalog_load.h"
#include "sql/session/ann_bookkeeping.h"
#include "sql/session/fk_probe.h"
#include "sql/session/session_internal.h"

namespace quorvel::sql {

CatalogDatabase catalog_database(database::DatabaseCore& db) { return CatalogDatabase::of(db); }

SqlStatus ensure_schema_current_for_read(SessionState& session, database::DatabaseCore& db, txn::ReadTxn& read) {
  // The common case of every autocommit read: the cache was verified at this
  // snapshot's commit stamp by this manager. Decided here without taking the
  // handle references the full check works with.
  const SchemaCache& cache = session.schema();
  const auto& manager = db.manager();
  if (manager && &read.manager() == manager.get() && cache.loaded_from == manager->manager_id() && cache.verified &&
      cache.verified->stamp == read.generation() && cache.verified->verified_generation == cache.generation)
    return {};
  return session.schema().ensure_current(catalog_database(db), read);
}

SqlResult<std::optional<SchemaSnapshot>> ensure_schema_current_for_write(SessionState& session,
                                                                         database::DatabaseCore& db,
                                                                         txn::WriteTxn& write) {
  return session.schema().ensure_current_for_write(catalog_database(db), write);
}

SqlStatus record_catalog_versions(SessionState& session, txn::WriteTxn& write) {
  auto versions = catalog_tree_versions(write);
  if (!versions) return sql_fail(SqlError(std::move(versions.error())));
  SchemaCache& cache = session.schema();
  CatalogVerification record;
  if (cache.verified) record = *cache.verified;
  record.catalog_versions = *versions;
  record.verified_generation = cache.generation;
  cache.verified = record;
  return {};
}

SqlStatus run_deferred_fk_checks(txn::WriteTxn& write, SessionState& session) {
  return run_deferred_fk_checks(write, session.schema());
}

SqlResult<std::uint64_t> commit_with_ann_bookkeeping(std::unique_ptr<txn::WriteTxn> write, SessionState& session,
                                                     database::DatabaseCore& db) {
  auto committed = commit_with_ann_markers(std::move(write), session, db.ann_cache());
  if (!committed) return sql_fail(SqlError(std::move(committed.error())));
  return *committed;
}

void note_commit_stamp(SessionState& session, database::DatabaseCore& db, std::uint64_t commit_generation) {
  SchemaCache& cache = session.schema();
  if (cache.loaded_from == db.manager()->manager_id() && cache.verified &&
      cache.verified->verified_generation == cache.generation)
    cache.verified->stamp = commit_generation;
}

}  // namespace quorvel::sql
