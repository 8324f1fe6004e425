// libFuzzer target for the SQL front end. Every input must parse or fail
// cleanly; whatever parses must render to text that parses again to a tree
// with the same rendering, in the dialect that read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/parser/parse.h"
#include "sql/parser/parser.h"

using namespace quorvel::sql;

namespace {
void check_round_trip(const Dialect& d, std::string_view sql) {
  auto first = Parser::parse_sql(d, sql);
  if (!first) return;
  for (const ast::Statement& st : *first) {
    std::string text = ast::to_sql(st);
    auto again = Parser::parse_sql(d, text);
    // A tree whose rendering does not read back, or reads back differently,
    // would corrupt stored view and trigger texts.
    if (!again || again->size() != 1 || ast::to_sql((*again)[0]) != text) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  check_round_trip(quorvel_dialect(), sql);
  check_round_trip(generic_dialect(), sql);
  if (auto st = parse_statement(sql, false)) (void)st->debug();
  if (auto sc = parse_script(sql, true))
    for (const Statement& s : *sc) (void)s.debug();
  (void)split_script(sql);
  (void)prescan_matview_no_data(sql);
  (void)Parser::parse_expr_text(quorvel_dialect(), sql);
  return 0;
}
