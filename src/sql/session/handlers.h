#pragma once
// The dispatcher's view of the executors. The session layer sits below the
// executors: it declares one handler slot per statement kind, the executors
// fill them from their own `register_..._handlers()` functions (called once
// by `register_sql_engine()`), and one-statement execution calls the handler
// of the statement's kind. A kind without a handler fails with
// Unsupported "<KIND> is not supported yet".
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sql/parser/statement.h"
#include "sql/session/result.h"
#include "sql/session/statement_context.h"
#include "sql/session/statement_kind.h"
#include "sql/values/sql_error.h"
#include "txn/read_txn.h"

namespace quorvel::sql {

class SchemaCache;
class SessionState;
class StatementMemo;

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

// ---- name check ----
//
// Run on a user statement once its schema is current and before any row is
// read (once per statement-cache entry and schema generation): a column or
// function name that cannot exist where it stands fails there, with the error
// its evaluation would give. The executors register it; none registered
// passes every statement.
using StatementNameCheck = SqlStatus (*)(const SchemaCache& schema, const Statement& stmt);
void register_statement_name_check(StatementNameCheck check) noexcept;
SqlStatus run_statement_name_check(const SchemaCache& schema, const Statement& stmt);

// ---- operand check ----
//
// Run on every execution of a user statement, before any row is read, with
// the statement's parameter values: an operator that every row would refuse
// for the types of its operands fails there, with the error the first row
// would give. The executors register it; none registered passes every
// statement. A statement run from the statement cache runs its memo's
// prepared form instead (statement_memo.h), which gives the same answer.
using StatementOperandCheck = SqlStatus (*)(const SchemaCache& schema, const Statement& stmt,
                                            std::span<const Value> params);
void register_statement_operand_check(StatementOperandCheck check) noexcept;
SqlStatus run_statement_operand_check(const SchemaCache& schema, const Statement& stmt,
                                      std::span<const Value> params);

// ---- statement memo ----
//
// Made once per statement-cache entry and schema generation (statement_memo.h):
// the executors register the builder, which prepares the operand check and
// lists the statement's query nodes. Without one, the memo keeps nothing and
// the full operand check runs on every execution.
using StatementMemoBuilder = std::shared_ptr<StatementMemo> (*)(const SchemaCache& schema,
                                                                std::shared_ptr<const Statement> stmt);
void register_statement_memo_builder(StatementMemoBuilder builder) noexcept;
std::shared_ptr<StatementMemo> build_statement_memo(const SchemaCache& schema, std::shared_ptr<const Statement> stmt);

// ---- compiled statements ----
//
// A prepared statement (`PreparedStatement`, session_state.h) may carry one
// shared `CompiledStatement`: a plan object built once by `compile_statement`
// for the statement's kind and reused by every later execution of the same SQL
// text while the statement-cache entry lives.
//
// Invalidation: the cache entry records the schema cache's generation when the
// object was compiled; an entry looked up under another generation is parsed
// and compiled again, so a compiled object never meets a schema other than the
// one it was built against and need not check it. Anything a compiled object
// caches about table DATA must be keyed by what changes it: the read
// snapshot's commit generation together with the transaction manager's
// identity (`compiled_data_key`), never used inside the write transaction nor
// over a snapshot that carries a write transaction's overlay.

// Rows of a streaming read, one at a time, owning its read snapshot.
class RowStream {
 public:
  virtual ~RowStream() = default;
  // The next row in output order; none at the end (and ever after).
  virtual SqlResult<std::optional<std::vector<Value>>> next_row() = 0;
  virtual const std::vector<std::string>& columns() const = 0;
};

// What `open_row_stream` gives: a stream, or the snapshot handed back when the
// statement does not stream.
using RowStreamOpening = std::variant<std::unique_ptr<RowStream>, std::unique_ptr<txn::ReadTxn>>;

class CompiledStatement {
 public:
  virtual ~CompiledStatement() = default;
  // Runs the statement in the context's transaction: `ctx.read_txn` (a read
  // snapshot) or `ctx.write_txn` (the session's write transaction), with
  // `ctx.params` as `$1..$N`.
  virtual SqlResult<ExecutionResult> execute(StatementContext& ctx, const Statement& stmt) = 0;
  // Turns an owned read snapshot into a row stream, or hands it back
  // unchanged (the default: the statement does not stream).
  virtual SqlResult<RowStreamOpening> open_row_stream(SessionState& session, const Statement& stmt,
                                                      std::unique_ptr<txn::ReadTxn> snapshot) {
    (void)session;
    (void)stmt;
    return RowStreamOpening(std::move(snapshot));
  }
  // Runs against the read snapshot the session admitted for the statement;
  // none means not handled and the session continues with `execute` (the default).
  virtual SqlResult<std::optional<ExecutionResult>> execute_in_snapshot(StatementContext& ctx, const Statement& stmt) {
    (void)ctx;
    (void)stmt;
    return std::optional<ExecutionResult>();
  }
  // The parameters must be published to the thread while `execute` runs.
  virtual bool binds_parameters() const = 0;
  // Needs neither the session time zone nor the clocks: the outcome depends
  // only on the committed data and the parameters.
  virtual bool is_context_free() const = 0;
  // The per-thread statement clock must be set (consulted when not context-free).
  virtual bool uses_statement_clock() const = 0;
};
using CompiledStatementPtr = std::shared_ptr<CompiledStatement>;

// What a compiled object's data caches are keyed by: the manager that owns the
// snapshot's file and the snapshot's commit generation. Two databases never
// share a key; none for a snapshot that carries a write transaction's overlay
// (nothing may be cached or served then).
struct CompiledDataKey {
  std::uint64_t manager_id = 0;
  std::uint64_t commit_generation = 0;
  bool operator==(const CompiledDataKey&) const = default;
};
std::optional<CompiledDataKey> compiled_data_key(const txn::ReadTxn& snapshot) noexcept;

// Builds the compiled object of one statement kind, or returns null (the
// statement then runs through the handlers). The executors register one
// builder per kind they compile (SELECT, INSERT, UPDATE, DELETE).
using CompiledStatementBuilder = CompiledStatementPtr (*)(SessionState& session, const Statement& stmt);
void register_compiled_statement_builder(StatementKind kind, CompiledStatementBuilder builder) noexcept;
CompiledStatementBuilder compiled_statement_builder(StatementKind kind) noexcept;
// The compile step: the registered builder of the statement's kind, or null.
CompiledStatementPtr compile_statement(SessionState& session, const Statement& stmt);

}  // namespace quorvel::sql
