/*
 * Turns SQL text into an expression in stages: tokens, syntax tree, converted expression, then the
 * schema form built by a factory held in one process-wide atomic. Tokenizing and parsing are tried
 * under two dialects; conversion is not retried, so its error is final.
 */
#include "sql/catalog/stored_expr.h"

#include <atomic>

#include "sql/parser/convert_expr.h"
#include "sql/parser/dialect.h"
#include "sql/parser/parser.h"
#include "sql/parser/tokenizer.h"

namespace quorvel::sql {

namespace {

std::atomic<SchemaExprFactory> g_factory{nullptr};

// One expression from the start of the tokens; what follows is not examined.
std::expected<ast::Expr, ParserError> parse_leading_expr(const Dialect& dialect, std::string_view sql) {
  auto toks = tokenize(sql, dialect);
  if (!toks) return std::unexpected(std::move(toks.error()));
  Parser p(dialect, std::move(*toks));
  return p.try_parse_subexpr(0);
}

}  // namespace

std::expected<ast::Expr, ParserError> parse_stored_expr_tree(std::string_view sql) {
  auto first = parse_leading_expr(quorvel_dialect(), sql);
  // Text valid in both dialects takes its meaning from the engine's, as the generic one is tried
  // only after a failure.
  if (first) return first;
  auto second = parse_leading_expr(generic_dialect(), sql);
  if (second) return second;
  return first;
}

SqlResult<Expr> parse_expr_text(std::string_view sql) {
  auto tree = parse_stored_expr_tree(sql);
  if (!tree) return sql_fail(SqlError::parse("sql parser error: " + tree.error().message));
  return convert_expr(*tree);
}

void register_schema_expr_factory(SchemaExprFactory factory) noexcept {
  // Release pairs with the acquire load below: a thread that sees the pointer also sees what was
  // written before registration.
  g_factory.store(factory, std::memory_order_release);
}

SchemaExprFactory schema_expr_factory() noexcept { return g_factory.load(std::memory_order_acquire); }

SqlResult<SchemaExprPtr> parse_stored_expr(std::string_view sql) {
  auto e = parse_expr_text(sql);
  if (!e) return std::unexpected(std::move(e.error()));
  SchemaExprFactory f = schema_expr_factory();
  // Tested after parsing, so malformed text is an error even while no factory is registered.
  if (f == nullptr) return SchemaExprPtr();
  return f(std::move(*e));
}

}  // namespace quorvel::sql
