#include "sql/session/handlers.h"

#include <array>
#include <atomic>
#include <string>

namespace quorvel::sql {

namespace {

std::array<std::atomic<StatementHandler>, kStatementKindCount> g_handlers{};
std::atomic<CompiledStatementBuilder> g_compiled_builder{nullptr};

}  // namespace

void register_statement_handler(StatementKind kind, StatementHandler handler) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  if (i < g_handlers.size()) g_handlers[i].store(handler, std::memory_order_release);
}

StatementHandler statement_handler(StatementKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < g_handlers.size() ? g_handlers[i].load(std::memory_order_acquire) : nullptr;
}

SqlResult<ExecutionResult> dispatch_statement(StatementContext& ctx, const Statement& stmt) {
  const auto kind = statement_kind(stmt);
  const StatementHandler h = statement_handler(kind);
  if (h == nullptr) return sql_fail(SqlError::unsupported(std::string(statement_kind_label(kind)) + " is not supported yet"));
  return h(ctx, stmt);
}

void register_compiled_statement_builder(CompiledStatementBuilder builder) noexcept {
  g_compiled_builder.store(builder, std::memory_order_release);
}

CompiledStatementPtr build_compiled_statement(SessionState& session, const Statement& stmt) {
  const CompiledStatementBuilder b = g_compiled_builder.load(std::memory_order_acquire);
  return b != nullptr ? b(session, stmt) : nullptr;
}

}  // namespace quorvel::sql
