#pragma once
// Whether an expression, or any query nested in it, evaluates a JSON path in a
// way that depends on the session time zone. The walks share one flag: it is
// set and never cleared; once set, nodes are still visited but not tested.
#include <cstdint>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"

namespace quorvel::sql {

void walk_expr_for_session_tz(const Expr& expr, std::uint8_t& flag);
void walk_select_for_session_tz(const SelectStmt& select, std::uint8_t& flag);
void walk_query_for_session_tz(const SelectQuery& query, std::uint8_t& flag);
void walk_query_body_for_session_tz(const SelectBody& body, std::uint8_t& flag);
void walk_statement_for_session_tz(const Statement& statement, std::uint8_t& flag);

// Convenience: the flag of one expression walked from a clear start.
bool expr_depends_on_session_tz(const Expr& expr);

}  // namespace quorvel::sql
