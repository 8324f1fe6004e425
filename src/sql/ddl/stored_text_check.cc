/*
 * Parses SQL text again before it is stored and refuses it unless the result matches the tree it
 * came from.
 */
#include "sql/ddl/stored_text_check.h"

#include <fmt/format.h>

#include "sql/catalog/stored_expr.h"
#include "sql/parser/parse.h"

namespace quorvel::sql {

namespace {

std::unexpected<SqlError> does_not_read_back(std::string_view what, std::string_view sql) {
  return std::unexpected(
      SqlError::unsupported(fmt::format("{} text does not parse back to the same tree: {}", what, sql)));
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v;") == std::string_view::npos; }

}  // namespace

SqlStatus check_stored_expr_text(std::string_view what, std::string_view sql, const Expr& expected) {
  // The reader the catalog uses when it loads the definition.
  auto again = parse_expr_text(sql);
  // Trees are compared by their debug() text, so a difference that debug() does not print goes
  // unnoticed.
  if (!again || again->debug() != expected.debug()) return does_not_read_back(what, sql);
  return {};
}

SqlStatus check_stored_body_text(std::string_view body_sql, const std::vector<Statement>& expected) {
  // An empty body passes without parsing when its text holds only whitespace and semicolons, such
  // as " ; ".
  if (expected.empty() && blank(body_sql)) return {};
  // The reader the trigger machinery uses when the trigger fires.
  auto again = parse_trigger_body(body_sql);
  // Equal counts are established first, so the loop can index both lists.
  if (!again || again->size() != expected.size()) return does_not_read_back("trigger body", body_sql);
  for (std::size_t i = 0; i < expected.size(); ++i)
    if ((*again)[i].debug() != expected[i].debug()) return does_not_read_back("trigger body", body_sql);
  return {};
}

}  // namespace quorvel::sql
