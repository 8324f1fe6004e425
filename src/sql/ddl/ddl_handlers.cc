/*
 * Connects parsed DDL statements to the functions that carry them out. `register_ddl_handlers`
 * puts one handler per statement kind into the session's slots; a handler takes its statement out
 * of the variant, checks the name where a new table or index is being created, and calls the
 * executor. Most go through `run_atomic`, which gives the executor the statement's write
 * transaction and schema cache under a savepoint. Creating or refreshing a materialized view and
 * REINDEX call their executors directly. The handlers keep no state of their own.
 */
#include "sql/ddl/concurrent_services.h"
#include "sql/ddl/ddl_handlers.h"

#include <utility>

#include <fmt/format.h>

#include "sql/catalog/catalog_records.h"
#include "sql/catalog/internal_names.h"
#include "sql/catalog/schema_cache.h"
#include "sql/ddl/alter_table.h"
#include "sql/ddl/atomic.h"
#include "sql/ddl/create_index.h"
#include "sql/ddl/create_table.h"
#include "sql/ddl/drop.h"
#include "sql/ddl/matview.h"
#include "sql/ddl/matview_refresh.h"
#include "sql/ddl/reindex.h"
#include "sql/ddl/triggers.h"
#include "sql/ddl/views.h"
#include "sql/session/handlers.h"
#include "sql/session/session_state.h"
#include "txn/write_txn.h"

namespace quorvel::sql {

namespace {

// Runs one executor atomically in the statement's write transaction.
template <class F>
SqlResult<ExecutionResult> run_atomic(StatementContext& ctx, F&& executor) {
  // The transaction has to be opened before dispatch. A null one is reported as an internal error
  // rather than dereferenced, and the same transaction and cache go to both the savepoint and the
  // executor.
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: DDL statement without a write transaction");
  return run_with_savepoint(*ctx.write_txn, ctx.schema, [&] { return executor(*ctx.write_txn, ctx.schema); });
}

// User-written table names may not take the internal "__" form; the
// connection's own TEMP tables, which the session renames into that form
// before dispatching, are its exception. A catalog tree's name is refused
// too: a user table in its place would later receive catalog records (or
// be read as them).
SqlStatus check_table_name(StatementContext& ctx, std::string_view name) {
  // Checks run on the lower-cased name, while the messages show it as the user wrote it.
  const std::string lowered = ascii_lowercase(name);
  // The prefix is built from this connection's id and an empty table name, so it matches only this
  // connection's TEMP tables. A name carrying another connection's id falls through to the checks
  // below. The test must come first, as the last check refuses the internal form.
  if (lowered.starts_with(temp_table_name(ctx.session.connection_id(), ""))) return {};
  for (std::string_view tree : kCatalogTrees) {
    // Only an exact match is reserved; a longer name that merely begins like a catalog tree goes
    // on to the general check.
    if (lowered == tree) {
      return sql_fail(SqlError::unsupported(fmt::format("table name '{}' is reserved for the catalog", name)));
    }
  }
  return check_user_object_name("table", name);
}

// The result of `get_if` is used untested here and in the other handlers, so each may be
// registered only for its own statement kind. The name is checked before the savepoint is taken.
SqlResult<ExecutionResult> handle_create_table(StatementContext& ctx, const Statement& st) {
  const CreateTableStmt& stmt = st.get_if<Statement::CreateTable>()->stmt;
  if (auto n = check_table_name(ctx, stmt.name); !n) return std::unexpected(std::move(n.error()));
  // The lambda refers to `stmt`, which lives inside `st`, so it must not be kept beyond this call.
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_create_table(txn, cache, stmt); });
}

// Index names take the general check directly, without the TEMP table exception that
// `check_table_name` makes.
SqlResult<ExecutionResult> handle_create_index(StatementContext& ctx, const Statement& st) {
  const CreateIndexStmt& stmt = st.get_if<Statement::CreateIndex>()->stmt;
  if (auto n = check_user_object_name("index", stmt.index_name); !n) return std::unexpected(std::move(n.error()));
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_create_index(txn, cache, stmt); });
}

// No name check is needed to drop: the executor looks the name up and reports one it cannot find.
SqlResult<ExecutionResult> handle_drop_table(StatementContext& ctx, const Statement& st) {
  const DropTableStmt& stmt = st.get_if<Statement::DropTable>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_drop_table(txn, cache, stmt); });
}

SqlResult<ExecutionResult> handle_drop_index(StatementContext& ctx, const Statement& st) {
  const DropIndexStmt& stmt = st.get_if<Statement::DropIndex>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_drop_index(txn, cache, stmt); });
}

// The whole list goes to the executor in one call, because whether a referenced table may be
// emptied depends on which other tables are listed. One savepoint covers them all.
SqlResult<ExecutionResult> handle_truncate(StatementContext& ctx, const Statement& st) {
  const TruncateStmt& stmt = st.get_if<Statement::Truncate>()->stmt;
  return run_atomic(ctx,
                    [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_truncate(txn, cache, stmt.tables); });
}

SqlResult<ExecutionResult> handle_create_view(StatementContext& ctx, const Statement& st) {
  const CreateViewStmt& stmt = st.get_if<Statement::CreateView>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_create_view(txn, cache, stmt); });
}

SqlResult<ExecutionResult> handle_drop_view(StatementContext& ctx, const Statement& st) {
  const DropViewStmt& stmt = st.get_if<Statement::DropView>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_drop_view(txn, cache, stmt); });
}

SqlResult<ExecutionResult> handle_create_trigger(StatementContext& ctx, const Statement& st) {
  const CreateTriggerStmt& stmt = st.get_if<Statement::CreateTrigger>()->stmt;
  return run_atomic(ctx,
                    [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_create_trigger(txn, cache, stmt); });
}

SqlResult<ExecutionResult> handle_drop_trigger(StatementContext& ctx, const Statement& st) {
  const DropTriggerStmt& stmt = st.get_if<Statement::DropTrigger>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_drop_trigger(txn, cache, stmt); });
}

SqlResult<ExecutionResult> handle_alter_table(StatementContext& ctx, const Statement& st) {
  const AlterTableStmt& stmt = st.get_if<Statement::AlterTable>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_alter_table(txn, cache, stmt); });
}

// CREATE MATERIALIZED VIEW, REFRESH and REINDEX take their own savepoint and
// schema snapshot.
SqlResult<ExecutionResult> handle_create_matview(StatementContext& ctx, const Statement& st) {
  // The statement is held through a pointer that can be empty, so it is tested before the name is
  // read from it.
  const auto& stmt = st.get_if<Statement::CreateMaterializedView>()->stmt;
  if (!stmt) return fail_invalid("internal error: empty CREATE MATERIALIZED VIEW");
  // The backing table takes the view's name: the same name rules apply.
  if (auto n = check_table_name(ctx, stmt->name); !n) return std::unexpected(std::move(n.error()));
  // Gets the whole context rather than just the transaction and cache.
  return create_materialized_view(ctx, *stmt);
}

SqlResult<ExecutionResult> handle_refresh_matview(StatementContext& ctx, const Statement& st) {
  return refresh_materialized_view(ctx, st.get_if<Statement::RefreshMaterializedView>()->stmt);
}

// Unlike CREATE and REFRESH, the drop runs under the savepoint taken by `run_atomic`.
SqlResult<ExecutionResult> handle_drop_matview(StatementContext& ctx, const Statement& st) {
  const DropMatviewStmt& stmt = st.get_if<Statement::DropMaterializedView>()->stmt;
  return run_atomic(ctx, [&](txn::WriteTxn& txn, SchemaCache& cache) { return execute_drop_matview(txn, cache, stmt); });
}

SqlResult<ExecutionResult> handle_reindex(StatementContext& ctx, const Statement& st) {
  // Repeats the test from `run_atomic`, which this handler bypasses, since the transaction is
  // dereferenced on the next line.
  if (ctx.write_txn == nullptr) return fail_invalid("internal error: DDL statement without a write transaction");
  return execute_reindex(*ctx.write_txn, ctx.schema, st.get_if<Statement::Reindex>()->target);
}

}  // namespace

// The handlers are local to this file and are reached only through these slots, so a new one takes
// effect only once it is registered here.
void register_ddl_handlers() noexcept {
  register_concurrent_ddl();
  register_create_table_handler(&handle_create_table);
  register_create_index_handler(&handle_create_index);
  register_drop_table_handler(&handle_drop_table);
  register_drop_index_handler(&handle_drop_index);
  register_truncate_handler(&handle_truncate);
  register_create_view_handler(&handle_create_view);
  register_drop_view_handler(&handle_drop_view);
  register_create_trigger_handler(&handle_create_trigger);
  register_drop_trigger_handler(&handle_drop_trigger);
  register_alter_table_handler(&handle_alter_table);
  register_create_matview_handler(&handle_create_matview);
  register_refresh_matview_handler(&handle_refresh_matview);
  register_drop_matview_handler(&handle_drop_matview);
  register_reindex_handler(&handle_reindex);
}

}  // namespace quorvel::sql
