#pragma once
// INSERT: runs one INSERT statement inside the write transaction. Each
// source row is completed (conversion to the column types, defaults,
// generated columns), checked (NOT NULL, CHECK, foreign keys), stored under
// its primary key with its index entries, and collected for RETURNING.
// A statement that fails leaves the table and its indexes as they were.
#include <span>

#include "sql/exec/dml/row_write.h"
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::txn {
class WriteTxn;
}

namespace quorvel::sql {

class SchemaCache;
struct StatementContext;

// `params` are $1..$N; `buffers` the statement's scratch (see LentRowWriteBuffers).
// Without a statement context, sources that run queries (INSERT ... SELECT,
// subqueries in VALUES) are refused.
SqlResult<ExecutionResult> execute_insert(txn::WriteTxn& txn, SchemaCache& schema, const InsertStmt& stmt,
                                          std::span<const Value> params, RowWriteBuffers& buffers);
// In the context's write transaction, schema cache and parameters.
SqlResult<ExecutionResult> execute_insert(StatementContext& ctx, const InsertStmt& stmt, RowWriteBuffers& buffers);
// The same with the statement's shape prepared before (a compiled plan of
// the current catalog generation); the target is the shape's table.
struct InsertShape;
SqlResult<ExecutionResult> execute_insert_with_shape(StatementContext& ctx, const InsertStmt& stmt,
                                                     const InsertShape& shape, RowWriteBuffers& buffers);

// Installs the INSERT statement handler, the foreign-key probe that COMMIT
// uses for deferred checks, and the compilers of INSERT, UPDATE and DELETE plans.
void register_insert_handlers() noexcept;
// Installs the UPDATE and DELETE handlers (sql/exec/update.h).
void register_update_delete_handlers() noexcept;

}  // namespace quorvel::sql
