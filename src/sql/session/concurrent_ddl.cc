/*
 * Splits a long DDL statement over two transactions, so that its costly computation is done before
 * the write transaction begins. A callback computes an opaque result in a read snapshot; a second
 * callback then applies it in the write transaction, and the commit follows. Both phases make the
 * session's schema cache current, and the second may leave uncommitted changes in it, so an exit
 * that does not commit puts the cache back. A call made before the callbacks are registered fails
 * with a plan error.
 */
#include "sql/session/concurrent_ddl.h"

#include <atomic>

#include "database/database.h"
#include "sql/catalog/catalog_records.h"
#include "sql/session/session_internal.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

std::atomic<const ConcurrentDdlServices*> g_services{nullptr};

// The catalog key of a table: the cached table's stored name, else the
// session's mapped name (TEMP alias), else the name itself; lower-cased.
std::string physical_table_key(const SchemaCache& cache, const std::string& lowered) {
  if (const TableSchema* t = cache.get_table(lowered)) return ascii_lowercase(t->name());
  if (auto it = cache.name_map.find(lowered); it != cache.name_map.end()) return ascii_lowercase(it->second);
  return lowered;
}

// Keeps absence apart from failure: a missing schema tree or key gives an empty optional, while
// any other storage error or an undecodable record gives an error. Callers report the empty
// optional as table not found.
SqlResult<std::optional<TableSchema>> decode_record(const core::DbResult<std::optional<std::vector<std::uint8_t>>>& r) {
  if (!r) {
    if (r.error().is(core::DbError::Kind::TableNotFound)) return std::optional<TableSchema>();
    return sql_fail(SqlError::storage(r.error()));
  }
  if (!r->has_value()) return std::optional<TableSchema>();
  auto t = decode_table_schema(**r);
  if (!t) return std::unexpected(std::move(t.error()));
  return std::optional<TableSchema>(std::move(*t));
}

SqlStatus recovery_check(const SessionState& session) {
  if (const auto& finding = session.schema().findings.volatile_expression) return sql_fail(recovery_error(*finding));
  return {};
}

// Phase two's write transaction with the cache made current for it, and
// what puts the cache back when the phase ends without committing.
struct WritePhase {
  std::unique_ptr<txn::WriteTxn> write;
  std::optional<SchemaSnapshot> restore_point;
  std::optional<GuardedSets> guarded;

  // Serves a failure before the commit, where the reset ends the transaction, and a failed commit,
  // where write is already null. The full snapshot takes precedence over the guarded sets.
  void abandon(SessionState& session) {
    write.reset();
    if (restore_point) {
      session.schema().restore(std::move(*restore_point));
    } else if (guarded) {
      (void)session.schema().restore_guarded_sets(std::move(*guarded));
    }
    restore_point.reset();
    guarded.reset();
  }
};

// On success the caller must either commit the open transaction or put the cache back. The guarded
// sets are saved only when no full snapshot came back to restore from.
SqlResult<WritePhase> begin_write_phase(SessionState& session, database::DatabaseCore& db) {
  auto begun = db.begin_write();
  if (!begun) return sql_fail(SqlError(std::move(begun.error())));
  WritePhase w;
  w.write = std::move(*begun);
  auto refreshed = ensure_schema_current_for_write(session, db, *w.write);
  if (!refreshed) return std::unexpected(std::move(refreshed.error()));
  w.restore_point = std::move(*refreshed);
  if (!w.restore_point) {
    if (auto saved = session.schema().save_guarded_sets()) w.guarded = std::move(*saved);
  }
  return w;
}

// Deferred checks, then the commit with its ANN bookkeeping.
SqlStatus commit_write_phase(SessionState& session, database::DatabaseCore& db, WritePhase& w) {
  // The versions and the deferred checks need the transaction before the commit consumes it. The
  // verified_generation recorded here must still equal the cache's generation when
  // note_commit_stamp runs, or the stamp stays unset, so callers update the cache before calling
  // this.
  if (auto r = record_catalog_versions(session, *w.write); !r) return r;
  if (auto checked = run_deferred_fk_checks(*w.write, session); !checked) return checked;
  auto committed = commit_with_ann_bookkeeping(std::move(w.write), session, db);
  if (!committed) return std::unexpected(std::move(committed.error()));
  note_commit_stamp(session, db, *committed);
  return {};
}

}  // namespace

void register_concurrent_ddl_services(const ConcurrentDdlServices* services) noexcept {
  g_services.store(services, std::memory_order_release);
}

const ConcurrentDdlServices* concurrent_ddl_services() noexcept {
  return g_services.load(std::memory_order_acquire);
}

SqlResult<ExecutionResult> create_index_concurrently(SessionState& session, database::DatabaseCore& db,
                                                     const CreateIndexStmt& stmt) {
  const ConcurrentDdlServices* services = concurrent_ddl_services();
  if (!services || !services->prebuild_index || !services->install_index) {
    return sql_fail(SqlError::plan("concurrent index builds are not registered"));
  }
  const std::string table_name = ascii_lowercase(stmt.table_name);
  const std::string index_name = ascii_lowercase(stmt.index_name);

  // Phase one: the entries, in a read snapshot.
  std::shared_ptr<void> prebuilt;
  core::TxnId marker = 0;
  {
    txn::ReadTxn read = db.begin_read();
    if (auto ok = ensure_schema_current_for_read(session, db, read); !ok) return std::unexpected(ok.error());
    if (auto ok = recovery_check(session); !ok) return std::unexpected(ok.error());
    const std::string key = physical_table_key(session.schema(), table_name);
    auto table = decode_record(read.get(kSchemaTree, Value::as_bytes(key)));
    if (!table) return std::unexpected(table.error());
    if (!*table) return sql_fail(SqlError::table_not_found(stmt.table_name));
    // An index that already exists needs no entries, but the verdict waits for phase two, since
    // another writer may create or drop it in between. If it is dropped by then, prebuilt is null
    // and install_index fills the tree from the rows.
    if ((*table)->find_index(index_name) == nullptr) {
      auto built = services->prebuild_index(read, **table, stmt);
      if (!built) return std::unexpected(built.error());
      prebuilt = std::move(*built);
      marker = read.committed().txn_id;
    }
  }

  // Phase two: check and write in the write transaction.
  auto phase = begin_write_phase(session, db);
  if (!phase) return std::unexpected(phase.error());
  WritePhase& w = *phase;
  auto result = [&]() -> SqlResult<ExecutionResult> {
    if (auto ok = recovery_check(session); !ok) return std::unexpected(ok.error());
    const std::string key = physical_table_key(session.schema(), table_name);
    auto table = decode_record(w.write->get(kSchemaTree, Value::as_bytes(key)));
    if (!table) return std::unexpected(table.error());
    if (!*table) return sql_fail(SqlError::table_not_found(stmt.table_name));
    if ((*table)->find_index(index_name) != nullptr) {
      if (!stmt.if_not_exists) return sql_fail(SqlError::index_already_exists(stmt.index_name));
      session.schema().put_table(std::move(**table));
      return ExecutionResult::ok();
    }
    // Entries computed before another writer committed are stale.
    if (prebuilt && w.write->committed->txn_id != marker) prebuilt.reset();
    // With a marker of 41, entries survive only if the write transaction also starts from commit
    // 41. If it starts from 42, they are discarded even when that commit touched an unrelated
    // table, and install_index reads the rows again.
    auto updated = services->install_index(*w.write, **table, stmt, std::move(prebuilt));
    if (!updated) return std::unexpected(updated.error());
    // The cache takes the new definition before the commit, so that the generation recorded with
    // the catalog versions is the one that goes with it.
    session.schema().put_table(std::move(*updated));
    if (auto c = commit_write_phase(session, db, w); !c) return std::unexpected(c.error());
    return ExecutionResult::ok();
  }();
  // Whatever did not commit (a failure, or IF NOT EXISTS on an existing
  // index) leaves no write behind; a reloaded cache is put back.
  if (!result) {
    w.abandon(session);
  } else if (w.write) {
    // A success that still holds its transaction took the IF NOT EXISTS path, as a commit would
    // have moved it out.
    w.write.reset();
    if (w.restore_point) session.schema().restore(std::move(*w.restore_point));
  }
  return result;
}

SqlResult<ExecutionResult> refresh_matview_concurrently(SessionState& session, database::DatabaseCore& db,
                                                        const RefreshMatviewStmt& stmt) {
  const ConcurrentDdlServices* services = concurrent_ddl_services();
  if (!services || !services->read_refresh || !services->finish_refresh) {
    return sql_fail(SqlError::plan("concurrent refreshes are not registered"));
  }
  std::shared_ptr<void> input;
  {
    txn::ReadTxn read = db.begin_read();
    if (auto ok = ensure_schema_current_for_read(session, db, read); !ok) return std::unexpected(ok.error());
    if (auto ok = recovery_check(session); !ok) return std::unexpected(ok.error());
    StatementContext ctx = make_statement_context(session, db, nullptr, &read, {});
    auto r = services->read_refresh(ctx, stmt);
    if (!r) return std::unexpected(r.error());
    input = std::move(*r);
  }
  auto phase = begin_write_phase(session, db);
  if (!phase) return std::unexpected(phase.error());
  WritePhase& w = *phase;
  if (!w.guarded) {
    if (auto saved = session.schema().save_guarded_sets()) w.guarded = std::move(*saved);
  }
  // finish_refresh is handed the live cache as well as the transaction, so its failure needs the
  // same cleanup as a failed commit. A commit error therefore replaces the result, and one check
  // below covers both.
  auto result = services->finish_refresh(*w.write, session.schema(), stmt, std::move(input));
  if (result) {
    if (auto c = commit_write_phase(session, db, w); !c) result = std::unexpected(c.error());
  }
  if (!result) w.abandon(session);
  return result;
}

}  // namespace quorvel::sql
