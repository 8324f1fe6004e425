#pragma once
// REFRESH MATERIALIZED VIEW: plainly (the backing table and its index trees
// emptied and refilled) or CONCURRENTLY (only the rows that differ by primary
// key are written). Both run in one write transaction under their own
// savepoint and schema snapshot.
//
// Outside an explicit transaction the session may split REFRESH ...
// CONCURRENTLY in two: `read_concurrent_refresh` in a read snapshot, then, in
// a fresh write transaction with the catalog made current,
// `finish_concurrent_refresh`, after which the session runs the deferred
// foreign-key checks and commits.
#include <span>
#include <string_view>
#include <vector>

#include "sql/catalog/schema_cache.h"
#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/values/key_encoding.h"
#include "sql/values/schema.h"
#include "sql/values/sql_error.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

SqlResult<ExecutionResult> refresh_materialized_view(StatementContext& ctx, const RefreshMatviewStmt& stmt);

SqlResult<ExecutionResult> apply_matview_refresh(txn::WriteTxn& txn, SchemaCache& cache,
                                                 const RefreshMatviewStmt& stmt, const TableSchema& table,
                                                 const RowTable& rows, MatviewDef def);
SqlStatus apply_matview_diff(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table, const RowTable& rows);
SqlStatus apply_matview_diff_with_savepoint(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table,
                                            const RowTable& rows);
// Before a rewrite: the session's cached entry of the table dropped, and its
// persisted ANN segments when it has an ANN index.
SqlStatus invalidate_rewritten_table(txn::WriteTxn& txn, SchemaCache& cache, const TableSchema& table);

// Removes a stored row's entries from every secondary index of the table.
SqlStatus delete_row_index_entries(txn::WriteTxn& txn, const TableSchema& table, std::span<const Value> row,
                                   std::span<const Value> pk_values);

// What the read phase of a concurrent refresh outside a transaction hands
// to its write phase: the new rows and the two catalog records they were
// computed against.
struct ConcurrentRefreshInput {
  RowTable rows;
  ByteBuffer matview_record;
  ByteBuffer table_record;
};
// The checks of a concurrent refresh and its SELECT, through the context's
// transaction (a read snapshot).
SqlResult<ConcurrentRefreshInput> read_concurrent_refresh(StatementContext& ctx, const RefreshMatviewStmt& stmt);
// The write phase: the view and its backing table must be unchanged since
// the read phase ("materialized view definition changed during concurrent
// refresh" otherwise), then the difference is applied.
SqlResult<ExecutionResult> finish_concurrent_refresh(txn::WriteTxn& txn, SchemaCache& cache,
                                                     const RefreshMatviewStmt& stmt, ConcurrentRefreshInput input);

}  // namespace quorvel::sql
