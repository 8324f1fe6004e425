// One non-session statement in the transaction the session holds: routing,
// the refusals of read-only and latched transactions, dispatch by kind,
// autocommit, and the latch after a failed change.
#include "database/database.h"
#include "sql/session/concurrent_ddl.h"
#include "sql/session/handlers.h"
#include "sql/session/session_internal.h"
#include "sql/session/statement_kind.h"
#include "sql/session/temp_tables.h"

namespace quorvel::sql {

namespace {

// INSERT's row-encoding scratch area, reused by the statements of a thread;
// an INSERT inside an INSERT takes a fresh one.
struct RowScratch {
  std::vector<std::uint8_t> buffer;
  // Set while an INSERT of this thread holds the buffer; a nested INSERT reads it to know that the
  // bytes are still in use.
  bool in_use = false;
};
thread_local RowScratch t_row_scratch;
// The largest capacity a thread keeps between statements, so that one very wide row does not hold
// its memory for the life of the thread.
constexpr std::size_t kRetainedScratchBytes = 1920;

SqlError mutating_in_read_only() {
  return SqlError::unsupported("cannot execute mutating statement inside a read-only transaction");
}

bool is_create_temp_table(const Statement& stmt) {
  const auto* c = stmt.get_if<Statement::CreateTable>();
  return c != nullptr && c->stmt.temporary;
}

// The order decides which error the user sees: a catalog in recovery comes first, then a
// transaction already latched by an earlier failure, and only then a fresh cancellation. None of
// these refusals changes the transaction's status.
SqlStatus write_checks(const SessionState& session, const txn::WriteTxn& write, const Statement& stmt) {
  if (auto refusal = recovery_refusal(session, stmt)) return sql_fail(std::move(*refusal));
  if (auto refusal = health_refusal(write)) return sql_fail(std::move(*refusal));
  if (core::cancelled(write.cancel.get())) return sql_fail(SqlError::interrupted());
  return {};
}

}  // namespace

SqlError recovery_error(const std::string& description) {
  return SqlError::unsupported("legacy catalog recovery required: " + description +
                               "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every "
                               "volatile persisted expression is removed");
}

// Besides the statements that can remove an offending expression, COMMIT and ROLLBACK pass so that
// an open transaction can still be ended. The two SET kinds pass as well.
bool recovery_allowed(const Statement& stmt) noexcept {
  switch (statement_kind(stmt)) {
    case StatementKind::DropTable:
    case StatementKind::DropIndex:
    case StatementKind::Commit:
    case StatementKind::Rollback:
    case StatementKind::SetTimezone:
    case StatementKind::SetWorkMemory:
      return true;
    case StatementKind::AlterTable:
      // ALTER TABLE is judged by its operation: DROP COLUMN passes, while every other form is
      // refused.
      return std::holds_alternative<AlterTableOp::DropColumn>(stmt.get_if<Statement::AlterTable>()->stmt.op.node);
    default:
      return false;
  }
}

std::optional<SqlError> recovery_refusal(const SessionState& session, const Statement& stmt) {
  const auto& finding = session.schema().findings.volatile_expression;
  if (!finding || recovery_allowed(stmt)) return std::nullopt;
  return recovery_error(*finding);
}

// Turns the latched status into the error that later statements receive. at_commit only affects
// the interrupted case; any status without a case of its own reports a failed transaction.
std::optional<SqlError> health_refusal(const txn::WriteTxn& write, bool at_commit) {
  switch (write.status) {
    case txn::kStatusHealthy:
      return std::nullopt;
    case txn::kStatusInterrupted:
      return SqlError(core::DbError::interrupted_earlier(at_commit));
    case txn::kStatusTxnIdExhausted:
      return SqlError(core::DbError::txn_id_exhausted());
    default:
      return SqlError(core::DbError::transaction_failed());
  }
}

// Taken before a statement and compared after it, to tell whether it left a trace in the
// transaction. Going from 3 mutations to 5 counts as a change, and so does a newly queued
// foreign-key check or a catalog that turned dirty while the mutation count stayed the same.
TxnChangeMarker txn_change_marker(const txn::WriteTxn& write) noexcept {
  return TxnChangeMarker{write.mutation_count, write.deferred_fk_checks.size(), write.catalog_dirty};
}

void mark_failed_statement(txn::WriteTxn& write, const SqlError& error) noexcept {
  // The first failure wins: a transaction already latched keeps its status, so a later error
  // cannot turn an interrupted one into a failed one.
  if (write.status != txn::kStatusHealthy) return;
  write.status = error.is_interrupted() ? txn::kStatusInterrupted : txn::kStatusFailed;
}

// Picks the path by the transaction the session holds: write, read or none. TEMP table creation
// branches off first, and an INSERT in an open write transaction skips the general classification.
SqlResult<ExecutionResult> route_statement(SessionState& session, database::DatabaseCore& db, const Statement& stmt,
                                           std::span<const Value> params) {
  if (is_create_temp_table(stmt))
    return create_temp_table(session, db, stmt.get_if<Statement::CreateTable>()->stmt, params);
  if (txn::WriteTxn* w = session.txn.write(); w != nullptr && stmt.is<Statement::Insert>()) {
    // Pending savepoints must be captured before the statement changes anything, or they would
    // record a state that already includes its changes.
    if (auto ok = capture_pending_savepoints(session); !ok) return sql_fail(std::move(ok.error()));
    return execute_insert_statement(session, db, *w, stmt, params);
  }
  const bool mutating = statement_is_mutating(stmt);
  // Refused here, before any dispatch, so the read transaction stays as it was and can go on
  // serving reads.
  if (session.txn.is_read() && mutating) return sql_fail(mutating_in_read_only());
  if (session.txn.is_write() && mutating) {
    if (auto ok = capture_pending_savepoints(session); !ok) return sql_fail(std::move(ok.error()));
  }
  SqlResult<ExecutionResult> result = [&]() -> SqlResult<ExecutionResult> {
    if (txn::WriteTxn* w = session.txn.write()) return execute_in_write_transaction(session, db, *w, stmt, params);
    if (txn::ReadTxn* r = session.txn.read()) return execute_in_read_transaction(session, db, *r, stmt, params);
    return execute_autocommit(session, db, stmt, params);
  }();
  if (result) {
    // Done only after the drop succeeded, since a failed DROP TABLE leaves the table and its alias
    // in use. The outcome of forgetting is ignored and does not alter the statement's result.
    if (const auto* drop = stmt.get_if<Statement::DropTable>()) (void)forget_temp_alias(session, drop->stmt.name);
  }
  return result;
}

SqlResult<ExecutionResult> execute_in_write_transaction(SessionState& session, database::DatabaseCore& db,
                                                        txn::WriteTxn& write, const Statement& stmt,
                                                        std::span<const Value> params) {
  if (stmt.is<Statement::Insert>()) return execute_insert_statement(session, db, write, stmt, params);
  if (auto ok = write_checks(session, write, stmt); !ok) return sql_fail(std::move(ok.error()));
  const TxnChangeMarker counter = txn_change_marker(write);

  SqlResult<ExecutionResult> result = [&]() -> SqlResult<ExecutionResult> {
    if (is_session_statement(stmt)) return sql_fail(SqlError::unsupported("nested transaction control"));
    StatementContext ctx = make_statement_context(session, db, &write, nullptr, params);
    return dispatch_statement(ctx, stmt);
  }();

  // Runs before the latch test below, so a failure to record the versions counts as a failure of
  // the DDL statement itself.
  if (result && is_ddl_statement(stmt)) {
    if (auto ok = record_catalog_versions(session, write); !ok) result = sql_fail(std::move(ok.error()));
  }
  // A handler may finish although cancellation arrived meanwhile; its success is then replaced by
  // an interruption, which the next test can latch.
  if (result && core::cancelled(write.cancel.get())) result = sql_fail(SqlError::interrupted());
  // Only a failure that left changes behind latches the transaction. An UPDATE that fails before
  // touching a row leaves the marker equal, and the transaction stays usable; one that fails after
  // its second row leaves half a statement applied, so later work is refused.
  if (!result && statement_is_mutating(stmt) && txn_change_marker(write) != counter)
    mark_failed_statement(write, result.error());
  return result;
}

SqlResult<ExecutionResult> execute_insert_statement(SessionState& session, database::DatabaseCore& db,
                                                    txn::WriteTxn& write, const Statement& stmt,
                                                    std::span<const Value> params) {
  // INSERT is not among the statements allowed in recovery, so the finding alone is enough to
  // refuse it.
  if (const auto& finding = session.schema().findings.volatile_expression) return sql_fail(recovery_error(*finding));
  if (auto ok = write_checks(session, write, stmt); !ok) return sql_fail(std::move(ok.error()));
  const TxnChangeMarker counter = txn_change_marker(write);

  StatementContext ctx = make_statement_context(session, db, &write, nullptr, params);
  SqlResult<ExecutionResult> result = [&]() -> SqlResult<ExecutionResult> {
    // A trigger body, for example, can run an INSERT while the outer one is still encoding into
    // the thread's buffer. The inner one gets a local vector, which outlives its dispatch and is
    // freed on return.
    if (t_row_scratch.in_use) {
      std::vector<std::uint8_t> fresh;
      ctx.row_scratch = &fresh;
      return dispatch_statement(ctx, stmt);
    }
    t_row_scratch.in_use = true;
    ctx.row_scratch = &t_row_scratch.buffer;
    auto r = dispatch_statement(ctx, stmt);
    t_row_scratch.buffer.clear();
    // clear() keeps the capacity, so the test is on that: a buffer grown to 4000 bytes is offered
    // back, while one of 1500 stays for the next INSERT.
    if (t_row_scratch.buffer.capacity() > kRetainedScratchBytes) t_row_scratch.buffer.shrink_to_fit();
    t_row_scratch.in_use = false;
    return r;
  }();

  // The same latch rule as for other statements: both an interruption and an ordinary failure mark
  // the transaction only when the marker moved.
  if (result && core::cancelled(write.cancel.get())) {
    result = sql_fail(SqlError::interrupted());
    if (txn_change_marker(write) != counter) mark_failed_statement(write, result.error());
  } else if (!result && txn_change_marker(write) != counter) {
    mark_failed_statement(write, result.error());
  }
  return result;
}

SqlResult<ExecutionResult> execute_in_read_transaction(SessionState& session, database::DatabaseCore& db,
                                                       txn::ReadTxn& read, const Statement& stmt,
                                                       std::span<const Value> params) {
  if (auto refusal = recovery_refusal(session, stmt)) return sql_fail(std::move(*refusal));
  if (core::cancelled(read.cancel.get())) return sql_fail(SqlError::interrupted());
  StatementContext ctx = make_statement_context(session, db, nullptr, &read, params);
  if (const auto* sel = stmt.get_if<Statement::Select>()) {
    // execute_query_read_only
    if (sel->query) {
      // A SELECT can carry a CTE whose body is an INSERT, UPDATE or DELETE, so being a SELECT is
      // not enough to run in a snapshot.
      for (const CteDefinition& cte : sel->query->ctes)
        if (query_body_modifies_data(cte.body))
          return sql_fail(SqlError::unsupported("DML CTE bodies require an active write transaction"));
    }
    return dispatch_statement(ctx, stmt);
  }
  if (const auto* ex = stmt.get_if<Statement::Explain>()) {
    // ANALYZE executes the statement it explains, so a mutating one is refused here; without
    // ANALYZE it goes to the handler.
    if (ex->analyze && statement_is_mutating(stmt))
      return sql_fail(SqlError::unsupported("EXPLAIN ANALYZE of a mutating statement inside a read-only transaction"));
    return dispatch_statement(ctx, stmt);
  }
  if (is_session_statement(stmt))
    return sql_fail(SqlError::unsupported("transaction / session control handled by Connection"));
  return sql_fail(mutating_in_read_only());
}

// Gives the statement a transaction of its own. Reads use a snapshot that ends on return; writes
// go through begin, schema refresh, execution, deferred checks and commit, and any failure from
// execution onward puts the cached schema back.
SqlResult<ExecutionResult> execute_autocommit(SessionState& session, database::DatabaseCore& db,
                                              const Statement& stmt, std::span<const Value> params) {
  // Checked before a transaction begins, so a cancelled caller does not go on to ask for the
  // single write transaction.
  if (auto token = db.active_cancel_token(); token && token->is_cancelled()) return sql_fail(SqlError::interrupted());
  // Statements that own their transaction (CREATE INDEX CONCURRENTLY, REFRESH
  // MATERIALIZED VIEW CONCURRENTLY) compute in a read snapshot and write in a
  // short write transaction when the DDL layer offers the two phases; else
  // they run here as ordinary statements in a transaction of their own.
  if (statement_owns_transaction(stmt) && concurrent_ddl_services() != nullptr) {
    if (const auto* ci = stmt.get_if<Statement::CreateIndex>()) return create_index_concurrently(session, db, ci->stmt);
    if (const auto* rm = stmt.get_if<Statement::RefreshMaterializedView>())
      return refresh_matview_concurrently(session, db, rm->stmt);
  }
  if (!statement_is_mutating(stmt)) {
    txn::ReadTxn read = db.begin_read();
    // The schema is matched to the very snapshot the statement will read, so names are resolved
    // against the catalog that belongs to its rows.
    if (auto ok = ensure_schema_current_for_read(session, db, read); !ok) return sql_fail(std::move(ok.error()));
    return execute_in_read_transaction(session, db, read, stmt, params);
  }
  auto begun = db.begin_write();
  if (!begun) return sql_fail(SqlError(std::move(begun.error())));
  std::unique_ptr<txn::WriteTxn> write = std::move(*begun);
  auto refreshed = ensure_schema_current_for_write(session, db, *write);
  if (!refreshed) return sql_fail(std::move(refreshed.error()));
  std::optional<SchemaSnapshot> restore_point = std::move(*refreshed);
  // DDL edits the cached schema while it runs, so a full copy is taken beforehand unless the
  // refresh already returned one.
  if (!restore_point && is_ddl_statement(stmt)) restore_point = session.schema().snapshot();
  std::optional<GuardedSets> guarded;
  // With no full restore point, only the guarded sets are saved; exactly one of the two restores
  // is used on failure.
  if (!restore_point) {
    if (auto saved = session.schema().save_guarded_sets()) guarded = std::move(*saved);
  }

  auto result = execute_in_write_transaction(session, db, *write, stmt, params);
  if (result) {
    // Must precede the commit: the checks read through the live write transaction, and a violation
    // has to be able to stop it.
    if (auto checked = run_deferred_fk_checks(*write, session); !checked) {
      result = sql_fail(std::move(checked.error()));
    } else if (auto committed = commit_with_ann_bookkeeping(std::move(write), session, db); !committed) {
      result = sql_fail(std::move(committed.error()));
    } else {
      note_commit_stamp(session, db, *committed);
    }
  }
  if (!result) {
    // The transaction is let go before the cached schema is restored, and both happen for a failed
    // statement, a failed check and a failed commit alike.
    write.reset();
    if (restore_point)
      session.schema().restore(std::move(*restore_point));
    else if (guarded)
      (void)session.schema().restore_guarded_sets(std::move(*guarded));
  }
  return result;
}

}  // namespace quorvel::sql
