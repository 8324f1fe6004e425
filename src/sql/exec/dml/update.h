#pragma once
// UPDATE and DELETE: one statement inside the write transaction. The target
// rows are collected and filtered by WHERE, every NEW row is computed before
// the first write, the rows are written with their constraints, index
// entries and referential actions, NO ACTION keys are re-checked, and
// RETURNING is evaluated. A statement that fails leaves the transaction as
// it was before it.
#include "sql/parser/expr.h"
#include "sql/session/result.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

struct StatementContext;

SqlResult<ExecutionResult> execute_update(StatementContext& ctx, const UpdateStmt& stmt);
SqlResult<ExecutionResult> execute_delete(StatementContext& ctx, const DeleteStmt& stmt);

// Installs the UPDATE and DELETE statement handlers.
void register_update_delete_handlers() noexcept;

}  // namespace quorvel::sql
