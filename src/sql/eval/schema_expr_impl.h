#pragma once
// Stored expressions (DEFAULT, CHECK, generated columns, index expressions
// and predicates) over parsed expression trees, and the registration of the
// evaluator with the layers below it.
#include <optional>
#include <span>

#include "sql/parser/expr.h"
#include "sql/values/schema_expr.h"
#include "sql/values/eval_context.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// The stored-expression object of a parsed tree; it binds itself to each row
// shape it is evaluated on, once.
SqlResult<SchemaExprPtr> make_schema_expr(Expr&& expr);

// The kind of every value other than NULL that a stored expression gives
// over any row of `columns`, whose column `i` holds NULL or a value of
// `types[i]`, when no such row can make its evaluation fail; none when some
// row might (an overflow, a division, a conversion), when that cannot be
// told, or for an expression `make_schema_expr` did not make.
std::optional<ValueKind> infallible_kind(const SchemaExpr& expr, const ColumnMap& columns,
                                         std::span<const DataType> types);

// Registers `make_schema_expr` as the catalog's stored-expression factory.
// Call once at start-up, before any catalog is loaded; repeated calls are harmless.
void register_eval_support() noexcept;

}  // namespace quorvel::sql
