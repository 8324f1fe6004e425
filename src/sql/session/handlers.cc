/*
 * Keeps the process-wide slots of function pointers through which the session layer reaches the
 * executors above it. Each slot is stored with release and loaded with acquire order, so a thread
 * that sees a pointer also sees what the registering thread wrote before it. An empty slot has a
 * settled outcome: dispatch fails with Unsupported, the name and operand checks pass, compilation
 * gives null, and the memo is built without nodes.
 */
#include "sql/session/handlers.h"

#include <array>
#include <atomic>
#include <string>

#include "sql/session/statement_memo.h"
#include "txn/manager.h"

namespace quorvel::sql {

namespace {

// Indexed by the numeric value of StatementKind; the empty braces start every slot at null.
std::array<std::atomic<StatementHandler>, kStatementKindCount> g_handlers{};
std::array<std::atomic<CompiledStatementBuilder>, kStatementKindCount> g_compiled_builders{};
std::atomic<StatementNameCheck> g_name_check{nullptr};
std::atomic<StatementOperandCheck> g_operand_check{nullptr};
std::atomic<StatementMemoBuilder> g_memo_builder{nullptr};

}  // namespace

void register_statement_handler(StatementKind kind, StatementHandler handler) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  // A kind outside the table is ignored, as this noexcept function returns nothing to report it
  // with.
  if (i < g_handlers.size()) g_handlers[i].store(handler, std::memory_order_release);
}

StatementHandler statement_handler(StatementKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < g_handlers.size() ? g_handlers[i].load(std::memory_order_acquire) : nullptr;
}

SqlResult<ExecutionResult> dispatch_statement(StatementContext& ctx, const Statement& stmt) {
  const auto kind = statement_kind(stmt);
  // Loaded once into a local, so the null test and the call use the same pointer even if the slot
  // changes in between.
  const StatementHandler h = statement_handler(kind);
  if (h == nullptr) return sql_fail(SqlError::unsupported(std::string(statement_kind_label(kind)) + " is not supported yet"));
  return h(ctx, stmt);
}

void register_statement_name_check(StatementNameCheck check) noexcept {
  g_name_check.store(check, std::memory_order_release);
}

SqlStatus run_statement_name_check(const SchemaCache& schema, const Statement& stmt) {
  const StatementNameCheck check = g_name_check.load(std::memory_order_acquire);
  return check != nullptr ? check(schema, stmt) : SqlStatus{};
}

void register_statement_operand_check(StatementOperandCheck check) noexcept {
  g_operand_check.store(check, std::memory_order_release);
}

SqlStatus run_statement_operand_check(const SchemaCache& schema, const Statement& stmt,
                                      std::span<const Value> params) {
  const StatementOperandCheck check = g_operand_check.load(std::memory_order_acquire);
  return check != nullptr ? check(schema, stmt, params) : SqlStatus{};
}

void register_statement_memo_builder(StatementMemoBuilder builder) noexcept {
  g_memo_builder.store(builder, std::memory_order_release);
}

std::shared_ptr<StatementMemo> build_statement_memo(const SchemaCache& schema, std::shared_ptr<const Statement> stmt) {
  const StatementMemoBuilder builder = g_memo_builder.load(std::memory_order_acquire);
  if (builder != nullptr) return builder(schema, std::move(stmt));
  // The bare memo still takes ownership of the statement, so callers get a usable object whether
  // or not a builder is registered.
  return std::make_shared<StatementMemo>(std::move(stmt), std::span<const StatementMemo::Node>(), nullptr);
}

void register_compiled_statement_builder(StatementKind kind, CompiledStatementBuilder builder) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  if (i < g_compiled_builders.size()) g_compiled_builders[i].store(builder, std::memory_order_release);
}

CompiledStatementBuilder compiled_statement_builder(StatementKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < g_compiled_builders.size() ? g_compiled_builders[i].load(std::memory_order_acquire) : nullptr;
}

CompiledStatementPtr compile_statement(SessionState& session, const Statement& stmt) {
  const auto i = static_cast<std::size_t>(statement_kind(stmt));
  if (i >= g_compiled_builders.size()) return nullptr;
  const CompiledStatementBuilder b = g_compiled_builders[i].load(std::memory_order_acquire);
  return b != nullptr ? b(session, stmt) : nullptr;
}

std::optional<CompiledDataKey> compiled_data_key(const txn::ReadTxn& snapshot) noexcept {
  // An overlay shows writes that are not committed, and the commit generation does not reflect
  // them, so a key made here could pass them off as committed data.
  if (snapshot.overlay) return std::nullopt;
  // Generations of two databases can coincide: both may stand at 7, and only the manager id keeps
  // their keys apart.
  return CompiledDataKey{snapshot.manager().manager_id(), snapshot.generation()};
}

}  // namespace quorvel::sql
