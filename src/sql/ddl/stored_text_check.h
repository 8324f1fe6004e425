#pragma once
// Stored SQL texts (DEFAULT, CHECK and generation expressions, index keys
// and predicates, trigger conditions and bodies) are parsed again whenever
// the catalog is loaded or a trigger fires. Before one is stored it is read
// back once, the same way, and must give the tree it was made from: a text
// that reads back differently would leave a catalog that cannot be loaded or
// a trigger that does something else (or nothing).
#include <string_view>
#include <vector>

#include "sql/parser/expr.h"
#include "sql/parser/statement.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// `what` names the text in the refusal ("CHECK constraint", "DEFAULT", ...).
SqlStatus check_stored_expr_text(std::string_view what, std::string_view sql, const Expr& expected);

// A trigger body: the statements joined with ";" as the catalog keeps them.
SqlStatus check_stored_body_text(std::string_view body_sql, const std::vector<Statement>& expected);

}  // namespace quorvel::sql
