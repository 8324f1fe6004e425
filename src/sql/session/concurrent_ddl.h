#pragma once
// CREATE INDEX ... CONCURRENTLY and REFRESH MATERIALIZED VIEW ... CONCURRENTLY
// outside an explicit transaction: the expensive part (the index entries, the
// view's query) is computed in a read snapshot, then a write transaction
// checks that nothing relevant changed and writes the result. The DDL
// executors sit above the session and register the services they offer;
// without them both statements run in one write transaction as usual.
#include <memory>

#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::database {
class DatabaseCore;
}

namespace quorvel::sql {

class SchemaCache;
class SessionState;

struct ConcurrentDdlServices {
  // Phase one of CREATE INDEX: the entries of the index `stmt` defines over
  // `table`, computed in the snapshot (opaque to the session).
  SqlResult<std::shared_ptr<void>> (*prebuild_index)(txn::ReadTxn& snapshot, const TableSchema& table,
                                                     const CreateIndexStmt& stmt) = nullptr;
  // Phase two: the index validated again against `table`, its tree created
  // and filled (from `prebuilt` when given, else from the table's rows), and
  // the new table definition persisted; answers that definition.
  SqlResult<TableSchema> (*install_index)(txn::WriteTxn& txn, const TableSchema& table, const CreateIndexStmt& stmt,
                                          std::shared_ptr<void> prebuilt) = nullptr;
  // REFRESH: the checks and the view's query in the context's read snapshot.
  SqlResult<std::shared_ptr<void>> (*read_refresh)(StatementContext& ctx, const RefreshMatviewStmt& stmt) = nullptr;
  // REFRESH: in the write transaction, the view and its backing table must be
  // unchanged since the read phase; then the difference is applied.
  SqlResult<ExecutionResult> (*finish_refresh)(txn::WriteTxn& txn, SchemaCache& cache, const RefreshMatviewStmt& stmt,
                                               std::shared_ptr<void> input) = nullptr;
};
// The table must outlive every later use (a static); nullptr removes it.
void register_concurrent_ddl_services(const ConcurrentDdlServices* services) noexcept;
const ConcurrentDdlServices* concurrent_ddl_services() noexcept;

SqlResult<ExecutionResult> create_index_concurrently(SessionState& session, database::DatabaseCore& db,
                                                     const CreateIndexStmt& stmt);
SqlResult<ExecutionResult> refresh_matview_concurrently(SessionState& session, database::DatabaseCore& db,
                                                        const RefreshMatviewStmt& stmt);

}  // namespace quorvel::sql
