// libFuzzer target for the statement conversion over deep and long trees.
// The first input byte picks how the rest is read: as SQL text, or as a
// recipe that nests and chains expression shapes (operator chains, casts,
// parentheses, NOT, CASE, calls, subqueries, set operations) thousands of
// levels deep. Every statement must convert or fail with an error value, and
// whatever converts must render to text that converts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/parser/parse.h"
#include "sql/parser/parser.h"

using namespace quorvel::sql;

namespace {

// One wrapping step: the text before and after what it wraps; `k` picks
// the shape.
std::pair<const char*, const char*> wrap(std::uint8_t k) {
  switch (k % 16) {
    case 0: return {"", " + 1"};
    case 1: return {"", " || 'x'"};
    case 2: return {"", " AND TRUE"};
    case 3: return {"", " OR x = 1"};
    case 4: return {"", "::INTEGER"};
    case 5: return {"", " IS NULL"};
    case 6: return {"(", ")"};
    case 7: return {"NOT ", ""};
    case 8: return {"- ", ""};
    case 9: return {"CASE WHEN ", " THEN 1 ELSE 0 END"};
    case 10: return {"abs(", ")"};
    case 11: return {"(SELECT ", ")"};
    case 12: return {"", "[1]"};
    case 13: return {"coalesce(", ", 1)"};
    case 14: return {"", " BETWEEN 1 AND 2"};
    default: return {"EXISTS (SELECT ", ")"};
  }
}

// Each (shape, count) byte pair repeats one shape up to 254 times; a count
// byte of 255 repeats it 20,000 times, past any nesting limit. The text is
// built in linear time: openings collected innermost first, closings in order.
std::string build_expression(std::string_view recipe) {
  std::vector<const char*> openings;
  std::string closings;
  for (std::size_t i = 0; i + 1 < recipe.size() && openings.size() < 25000; i += 2) {
    const auto [open, close] = wrap(static_cast<std::uint8_t>(recipe[i]));
    const auto c = static_cast<std::uint8_t>(recipe[i + 1]);
    for (int n = 0, count = c == 255 ? 20000 : c; n < count && openings.size() < 25000; ++n) {
      openings.push_back(open);
      closings += close;
    }
  }
  std::string e;
  for (auto it = openings.rbegin(); it != openings.rend(); ++it) e += *it;
  return e + "x" + closings;
}

void check(std::string_view sql) {
  auto st = parse_statement(sql, false);
  if (!st) return;
  (void)st->debug();
  // The parsed tree renders to text that reads back to a statement again.
  auto trees = parse_with_fallback(sql);
  if (!trees || trees->size() != 1) std::abort();
  const std::string text = ast::to_sql((*trees)[0]);
  if (!parse_statement(text, false)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check(rest); break;
    case 1: check("SELECT " + build_expression(rest) + " FROM t"); break;
    case 2: check("SELECT a FROM t WHERE " + build_expression(rest) + " ORDER BY a LIMIT 1"); break;
    default: {
      const auto c = rest.empty() ? 1 : static_cast<std::uint8_t>(rest[0]);
      const std::string operand = " EXCEPT SELECT " + build_expression(rest.substr(rest.empty() ? 0 : 1)).substr(0, 512);
      // 1,500 links pass the tree depth limit of 1,000 while keeping the text
      // (up to 512 bytes an operand) small enough to tokenize within the
      // time-out under the sanitizers.
      std::string sql = "SELECT 1";
      for (int i = 0, links = c == 255 ? 1500 : c; i < links; ++i) sql += i % 2 ? " UNION SELECT 1" : operand;
      check(sql);
    }
  }
  return 0;
}
