#pragma once
// The session's internal roads between the statement guard, the session
// statements, one-statement execution and the catalog and commit services.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/session_state.h"
#include "sql/values/sql_error.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sql {

// ---- session statements ----
SqlResult<ExecutionResult> execute_session_statement(SessionState& session, database::DatabaseCore& db,
                                                     const Statement& stmt, std::span<const Value> params);
SqlStatus capture_pending_savepoints(SessionState& session);
void begin_transaction_zones(SessionState& session);
void end_transaction_zones(SessionState& session, bool committed);
// A fresh cache from the committed catalog (its own read snapshot).
SqlResult<std::unique_ptr<SchemaCache>> reload_schema_cache(database::DatabaseCore& db);
// Installs a reloaded cache after a COMMIT or ROLLBACK: the name map carried
// over and the generation kept above the old one.
void install_reloaded_schema(SessionState& session, std::unique_ptr<SchemaCache> fresh);

// ---- one-statement execution ----
SqlResult<ExecutionResult> route_statement(SessionState& session, database::DatabaseCore& db, const Statement& stmt,
                                           std::span<const Value> params);
SqlResult<ExecutionResult> execute_in_write_transaction(SessionState& session, database::DatabaseCore& db,
                                                        txn::WriteTxn& write, const Statement& stmt,
                                                        std::span<const Value> params);
SqlResult<ExecutionResult> execute_in_read_transaction(SessionState& session, database::DatabaseCore& db,
                                                       txn::ReadTxn& read, const Statement& stmt,
                                                       std::span<const Value> params);
SqlResult<ExecutionResult> execute_insert_statement(SessionState& session, database::DatabaseCore& db,
                                                    txn::WriteTxn& write, const Statement& stmt,
                                                    std::span<const Value> params);
SqlResult<ExecutionResult> execute_autocommit(SessionState& session, database::DatabaseCore& db,
                                              const Statement& stmt, std::span<const Value> params);

// ---- legacy catalog recovery ----
// DropTable, DropIndex, Commit, Rollback, SetTimezone, ALTER TABLE ... DROP COLUMN.
bool recovery_allowed(const Statement& stmt) noexcept;
// The recovery refusal when the session is in recovery mode and the statement
// is not allowed; none otherwise.
std::optional<SqlError> recovery_refusal(const SessionState& session, const Statement& stmt);
SqlError recovery_error(const std::string& description);

// ---- write-transaction health ----
// The refusal of a latched transaction, or none when it is healthy;
// `at_commit` for the COMMIT that ends it.
std::optional<SqlError> health_refusal(const txn::WriteTxn& write, bool at_commit = false);
// What a statement may change in the write transaction: its mutation counter,
// which every completed write moves (a write that fails half-way latches
// the transaction itself), the deferred checks it queued and the catalog
// flag. Equal markers: nothing changed. Page copies are not counted: a
// statement that took its writes out again (INSERT's undo, which puts the
// counter back) leaves copies of unchanged pages behind, most of all after
// a savepoint, when every first touch of a page copies it.
struct TxnChangeMarker {
  std::uint64_t mutations = 0;
  std::size_t deferred_checks = 0;
  bool catalog_dirty = false;
  bool operator==(const TxnChangeMarker&) const = default;
};
TxnChangeMarker txn_change_marker(const txn::WriteTxn& write) noexcept;
// Latches a healthy transaction after a failed statement that changed it.
void mark_failed_statement(txn::WriteTxn& write, const SqlError& error) noexcept;

// ---- catalog, commit and deferred work ----
// The manager identity and shared ANN cache the schema cache works with.
CatalogDatabase catalog_database(database::DatabaseCore& db);
SqlStatus ensure_schema_current_for_read(SessionState& session, database::DatabaseCore& db, txn::ReadTxn& read);
SqlResult<std::optional<SchemaSnapshot>> ensure_schema_current_for_write(SessionState& session,
                                                                         database::DatabaseCore& db,
                                                                         txn::WriteTxn& write);
// After DDL inside the write transaction: the cache counts as current for the
// catalog the transaction now holds.
SqlStatus record_catalog_versions(SessionState& session, txn::WriteTxn& write);
// Deferred foreign-key checks of the transaction (taken out whole).
SqlStatus run_deferred_fk_checks(txn::WriteTxn& write, SessionState& session);
// The durable commit with the connection's ANN bookkeeping; the commit generation.
SqlResult<std::uint64_t> commit_with_ann_bookkeeping(std::unique_ptr<txn::WriteTxn> write, SessionState& session,
                                                     database::DatabaseCore& db);
// After a successful commit: the cache's verification record takes the new stamp.
void note_commit_stamp(SessionState& session, database::DatabaseCore& db, std::uint64_t commit_generation);
// The database's deferred TEMP-table drops.
void run_deferred_temp_drops(database::DatabaseCore& db);

// ---- per-statement context ----
// The context a handler receives, built from the running statement's clocks.
StatementContext make_statement_context(SessionState& session, database::DatabaseCore& db, txn::WriteTxn* write,
                                        txn::ReadTxn* read, std::span<const Value> params);

}  // namespace quorvel::sql
