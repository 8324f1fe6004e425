#pragma once
// Statement kinds by position in `Statement::Node`, and the classifications
// the connection makes of a statement before it runs it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "sql/parser/statement.h"

namespace quorvel::sql {

enum class StatementKind : std::uint8_t {
  CreateTable,
  DropTable,
  CreateIndex,
  DropIndex,
  CreateView,
  DropView,
  CreateMaterializedView,
  RefreshMaterializedView,
  DropMaterializedView,
  Reindex,
  CreateTrigger,
  DropTrigger,
  AlterTable,
  Insert,
  Select,
  Update,
  Delete,
  Truncate,
  Begin,
  Commit,
  Rollback,
  Savepoint,
  ReleaseSavepoint,
  RollbackTo,
  SetTimezone,
  SetWorkMemory,
  Explain,
};
inline constexpr std::size_t kStatementKindCount = 27;
static_assert(std::variant_size_v<Statement::Node> == kStatementKindCount);

inline StatementKind statement_kind(const Statement& s) noexcept { return static_cast<StatementKind>(s.node.index()); }
// "CREATE TABLE", "SELECT", "ROLLBACK TO", ... for messages.
std::string_view statement_kind_label(StatementKind k) noexcept;

// EXPLAIN ANALYZE looked through repeatedly; a plain EXPLAIN stops the descent.
const Statement& innermost_analyzed(const Statement& s) noexcept;

// Begin, Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackTo, SetTimezone, SetWorkMemory.
bool is_session_statement(const Statement& s) noexcept;
// Commit, Rollback, Savepoint, ReleaseSavepoint, RollbackTo.
bool is_transaction_end_statement(const Statement& s) noexcept;
// CREATE INDEX ... CONCURRENTLY and REFRESH MATERIALIZED VIEW ... CONCURRENTLY.
bool statement_owns_transaction(const Statement& s) noexcept;
// The first thirteen kinds (CreateTable through AlterTable), through EXPLAIN ANALYZE.
bool is_ddl_statement(const Statement& s) noexcept;
// DDL texts that the statement cache never keeps.
bool is_uncached_statement(const Statement& s) noexcept;
// Whether a query body holds an INSERT, UPDATE or DELETE, through set operations.
bool query_body_modifies_data(const SelectBody& body) noexcept;
// Whether a SELECT's body or any of its CTE bodies modifies data.
bool query_modifies_data(const SelectQuery& q) noexcept;
// Needs the write transaction, and is refused by a read-only transaction.
bool statement_is_mutating(const Statement& s) noexcept;

// Calls `visit` for every expression node of an INSERT, SELECT, UPDATE or
// DELETE (looking through EXPLAIN), a node before its children, subqueries,
// CTE bodies and data-modifying bodies included.
void for_each_statement_expr(const Statement& s, const std::function<void(const Expr&)>& visit);

// The highest `$N` anywhere in the statement (looking through EXPLAIN); 0 when none.
std::uint32_t count_statement_parameters(const Statement& s);

}  // namespace quorvel::sql
