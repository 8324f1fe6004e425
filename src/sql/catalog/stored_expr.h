#pragma once
// Stored expressions: the SQL texts of DEFAULT, CHECK and generation
// expressions, partial-index predicates and index expression keys are parsed
// back into expressions whenever a definition is read.
#include <expected>
#include <string_view>

#include "sql/parser/ast.h"
#include "sql/parser/expr.h"
#include "sql/parser/tokenizer.h"
#include "sql/values/schema_expr.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql {

// One expression from the start of the text: the engine dialect first, then
// the generic dialect; when both fail, Parse "sql parser error: {}" with the
// first attempt's message ("recursion limit exceeded" past 50 levels of
// nesting). Text after a complete expression is not examined.
SqlResult<Expr> parse_expr_text(std::string_view sql);
// The syntax tree of that expression, with the first attempt's error.
std::expected<ast::Expr, ParserError> parse_stored_expr_tree(std::string_view sql);

// Turns a parsed stored expression into the form schema objects hold. The
// expression layer registers it at start-up (once, before any statement);
// until then stored expressions keep their text and a null expression.
using SchemaExprFactory = SqlResult<SchemaExprPtr> (*)(Expr&& expr);
void register_schema_expr_factory(SchemaExprFactory factory) noexcept;
SchemaExprFactory schema_expr_factory() noexcept;

// parse_expr_text, then the registered factory (null without one).
SqlResult<SchemaExprPtr> parse_stored_expr(std::string_view sql);

}  // namespace quorvel::sql
