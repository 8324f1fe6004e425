#pragma once
// The dispatcher's view of the executors. The session layer sits below the
// executors: it declares one handler slot per statement kind, the executors
// fill them from their own `register_..._handlers()` functions (called once
// by `register_sql_engine()`), and one-statement execution calls the handler
// of the statement's kind. A kind without a handler fails with
// Unsupported "<KIND> is not supported yet".
#include <cstdint>
#include <memory>

#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/session/statement_kind.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// Runs one statement of its kind in the context's transaction: `ctx.write_txn`
// for statements run inside the write transaction (every mutating statement,
// and SELECT / EXPLAIN inside an explicit write transaction), `ctx.read_txn`
// for SELECT and EXPLAIN in a read snapshot. The statement is never changed.
using StatementHandler = SqlResult<ExecutionResult> (*)(StatementContext& ctx, const Statement& stmt);

// Installs (or, with nullptr, removes) the handler of one kind. Registration
// happens once at start-up, before statements run; the last one wins.
void register_statement_handler(StatementKind kind, StatementHandler handler) noexcept;
StatementHandler statement_handler(StatementKind kind) noexcept;

// Named forms, one per kind.
inline void register_create_table_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::CreateTable, h);
}
inline void register_drop_table_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::DropTable, h);
}
inline void register_create_index_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::CreateIndex, h);
}
inline void register_drop_index_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::DropIndex, h);
}
inline void register_create_view_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::CreateView, h);
}
inline void register_drop_view_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::DropView, h);
}
inline void register_create_matview_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::CreateMaterializedView, h);
}
inline void register_refresh_matview_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::RefreshMaterializedView, h);
}
inline void register_drop_matview_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::DropMaterializedView, h);
}
inline void register_reindex_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::Reindex, h);
}
inline void register_create_trigger_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::CreateTrigger, h);
}
inline void register_drop_trigger_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::DropTrigger, h);
}
inline void register_alter_table_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::AlterTable, h);
}
inline void register_insert_handler(StatementHandler h) noexcept { register_statement_handler(StatementKind::Insert, h); }
inline void register_select_handler(StatementHandler h) noexcept { register_statement_handler(StatementKind::Select, h); }
inline void register_update_handler(StatementHandler h) noexcept { register_statement_handler(StatementKind::Update, h); }
inline void register_delete_handler(StatementHandler h) noexcept { register_statement_handler(StatementKind::Delete, h); }
inline void register_truncate_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::Truncate, h);
}
inline void register_explain_handler(StatementHandler h) noexcept {
  register_statement_handler(StatementKind::Explain, h);
}

// Calls the registered handler of the statement's kind (Unsupported
// "<KIND> is not supported yet" when there is none). Executors use it for
// statements they run inside another one (trigger bodies, CTE bodies).
SqlResult<ExecutionResult> dispatch_statement(StatementContext& ctx, const Statement& stmt);

// A statement prepared once by the DML drivers and executed many times; kept in
// the statement cache and rebuilt when the catalog generation moves.
class CompiledStatement {
 public:
  virtual ~CompiledStatement() = default;
  // Runs in the context's transaction (write or read), with the context's
  // session, database and parameters.
  virtual SqlResult<ExecutionResult> execute(StatementContext& ctx) = 0;
  // The parameters must also be published to the thread while `execute` runs.
  virtual bool needs_parameter_context() const = 0;
  // Needs neither the session time zone nor the clocks.
  virtual bool context_free() const = 0;
  // The per-thread statement clock must be set.
  virtual bool uses_statement_clock() const = 0;
};
using CompiledStatementPtr = std::shared_ptr<CompiledStatement>;

// Builds a compiled statement for a statement the DML drivers can prepare, or
// returns null (the statement then runs through the handlers).
using CompiledStatementBuilder = CompiledStatementPtr (*)(SessionState& session, const Statement& stmt);
void register_compiled_statement_builder(CompiledStatementBuilder builder) noexcept;
CompiledStatementPtr build_compiled_statement(SessionState& session, const Statement& stmt);

}  // namespace quorvel::sql
