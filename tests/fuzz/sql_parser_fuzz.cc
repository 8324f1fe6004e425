// libFuzzer target for the SQL front end. Every input must parse or fail
// cleanly; whatever parses must render to text that parses again to the same
// tree. Stored texts are read back with the engine dialect first and the
// generic dialect as fallback, so a tree from either reading must survive
// that reader too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/parse.h"
#include "sql/parser/parser.h"

using namespace quorvel::sql;

namespace {

void check_statements(const std::vector<ast::Statement>& trees, const Dialect* d) {
  for (const ast::Statement& st : trees) {
    std::string text = ast::to_sql(st);
    auto again = d ? Parser::parse_sql(*d, text) : parse_with_fallback(text);
    if (!again || again->size() != 1 || !((*again)[0] == st)) std::abort();
  }
}

std::expected<ast::Expr, ParserError> expr_with_fallback(std::string_view sql) {
  auto e = Parser::parse_expr_text(quorvel_dialect(), sql);
  if (e) return e;
  return Parser::parse_expr_text(generic_dialect(), sql);
}

void check_expr(std::string_view sql) {
  auto e = expr_with_fallback(sql);
  if (!e) return;
  auto again = expr_with_fallback(ast::to_sql(*e));
  if (!again || !(*again == *e)) std::abort();
}

// The statement splitter reads a text in two parts as it reads it whole, and
// cuts where the tokenizer reads a semicolon (outside trigger bodies, which
// the tokenizer does not know).
void check_splitter(std::string_view sql) {
  std::vector<StatementSpan> whole, parts;
  std::vector<std::size_t> cuts;
  const StatementSplitter::Ends ends = StatementSplitter::split(sql, &whole, &cuts);
  StatementSplitter s;
  s.feed(sql.substr(0, sql.size() / 2), &parts);
  s.feed(sql.substr(sql.size() / 2), &parts);
  const StatementSplitter::Ends fed = s.ends(&parts);
  if (fed.tail) parts.push_back(*fed.tail);
  if (parts != whole || fed.complete != ends.complete || fed.open != ends.open ||
      fed.has_statement != ends.has_statement || fed.open_comment != ends.open_comment)
    std::abort();
  std::string lower(sql);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower.find("trigger") != std::string::npos) return;
  auto tokens = tokenize(sql, quorvel_dialect());
  if (!tokens) return;
  std::size_t semicolons = 0;
  for (const Token& t : *tokens) semicolons += t.kind == TokKind::Semicolon;
  if (semicolons != cuts.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  for (const Dialect* d : {static_cast<const Dialect*>(&quorvel_dialect()), static_cast<const Dialect*>(&generic_dialect())})
    if (auto trees = Parser::parse_sql(*d, sql)) check_statements(*trees, d);
  if (auto trees = parse_with_fallback(sql)) check_statements(*trees, nullptr);
  check_expr(sql);
  if (auto st = parse_statement(sql, false)) (void)st->debug();
  if (auto sc = parse_script(sql, true))
    for (const Statement& s : *sc) (void)s.debug();
  (void)split_script(sql);
  (void)prescan_matview_no_data(sql);
  check_splitter(sql);
  return 0;
}
