#pragma once
// Stored expressions (DEFAULT, CHECK, generated columns, index expressions
// and predicates) over parsed expression trees, and the registration of the
// evaluator with the layers below it.
#include "sql/parser/expr.h"
#include "sql/values/schema_expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The stored-expression object of a parsed tree; it binds itself to each row
// shape it is evaluated on, once.
SqlResult<SchemaExprPtr> make_schema_expr(Expr&& expr);

// Registers `make_schema_expr` as the catalog's stored-expression factory.
// Call once at start-up, before any catalog is loaded; repeated calls are harmless.
void register_eval_support() noexcept;

}  // namespace quorvel::sql
