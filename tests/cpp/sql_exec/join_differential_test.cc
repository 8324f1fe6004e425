// Joins of random small tables against a nested-loop reference computed
// here: every join type, integer keys (merge and map paths), INTEGER against
// REAL keys, two-key joins, residual terms and key-less conditions, with
// NULL keys throughout. Row order is part of the comparison.
#include <functional>
#include <optional>
#include <random>

#include "join_fixture.h"

namespace quorvel::sql {
namespace {

// One generated left row. The same values fill the INSERT and feed the reference predicates, and
// an empty optional stands for NULL in both.
struct LRow {
  int id;
  std::optional<int> k;
  std::optional<std::string> k2;
  int v;
};
struct RRow {
  int id;
  // Empty, 2.5 or a whole number from 0 to 5; 2.5 equals no INTEGER key, so such a row never
  // matches l.k = r.k.
  std::optional<double> k;  // REAL column
  std::optional<int> ki;    // INTEGER column
  std::optional<std::string> k2;
  int v;
};

std::string sql_opt(const std::optional<int>& x) { return x ? std::to_string(*x) : "NULL"; }
// One decimal is exact for the values generated here: 2.5 prints as 2.5 and 3 as 3.0.
std::string sql_opt(const std::optional<double>& x) { return x ? fmt::format("{:.1f}", *x) : "NULL"; }
std::string sql_opt(const std::optional<std::string>& x) { return x ? "'" + *x + "'" : "NULL"; }

class JoinDifferential : public SqlConnFixture {};

TEST_F(JoinDifferential, JoinsMatchANestedLoopReference) {
  // The seed is fixed, so each run builds the same tables. Adding, removing or reordering a draw
  // changes the data that follows it.
  std::mt19937 rng(20261213);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  using Pred = std::function<bool(const LRow&, const RRow&)>;
  struct Cond {
    const char* on;
    Pred match;
  };
  // Both sides must hold a value, because two empty optionals compare equal in C++ while NULL =
  // NULL does not match in SQL.
  auto eq_int = [](const std::optional<int>& a, const std::optional<int>& b) { return a && b && *a == *b; };
  const Cond conds[] = {
      {"l.k = r.ki", [&](const LRow& a, const RRow& b) { return eq_int(a.k, b.ki); }},
      {"r.ki = l.id", [&](const LRow& a, const RRow& b) { return eq_int(a.id, b.ki); }},
      {"l.k = r.k", [](const LRow& a, const RRow& b) { return a.k && b.k && *a.k == *b.k; }},
      {"l.k = r.ki AND l.k2 = r.k2",
       [&](const LRow& a, const RRow& b) { return eq_int(a.k, b.ki) && a.k2 && b.k2 && *a.k2 == *b.k2; }},
      {"l.k = r.ki AND r.v > 2", [&](const LRow& a, const RRow& b) { return eq_int(a.k, b.ki) && b.v > 2; }},
      {"r.v > l.v", [](const LRow& a, const RRow& b) { return b.v > a.v; }},
  };
  const char* kinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
  for (int round = 0; round < 4; ++round) {
    ok(fmt::format("CREATE TABLE l{} (id INTEGER PRIMARY KEY, k INTEGER, k2 TEXT, v INTEGER)", round));
    ok(fmt::format("CREATE TABLE r{} (id INTEGER PRIMARY KEY, k REAL, ki INTEGER, k2 TEXT, v INTEGER)", round));
    std::vector<LRow> ls;
    std::vector<RRow> rs;
    const char* texts[] = {"a", "b"};
    // Left keys span 0 to 5 and the random right ki 0 to 7, so right keys 6 and 7 find no partner
    // under l.k = r.ki.
    auto opt_int = [&](int n) { return pick(6) == 0 ? std::nullopt : std::optional<int>(pick(n)); };
    auto opt_text = [&]() { return pick(5) == 0 ? std::nullopt : std::optional<std::string>(texts[pick(2)]); };
    for (int i = 1; i <= 25; ++i) ls.push_back({i, opt_int(6), opt_text(), pick(5)});
    for (int i = 1; i <= 30; ++i) {
      std::optional<double> k;
      if (pick(6) != 0) k = pick(4) == 0 ? 2.5 : static_cast<double>(pick(6));
      // Round 1 keeps the right keys in ascending order without NULLs.
      std::optional<int> ki = round == 1 ? std::optional<int>(i / 2) : opt_int(8);
      // With i / 2 the keys run 0, 1, 1, 2, 2 up to 14, 14, 15, so the ascending round still has
      // ties.
      rs.push_back({i, k, ki, opt_text(), pick(5)});
    }
    for (const LRow& x : ls) {
      ok(fmt::format("INSERT INTO l{} VALUES ({}, {}, {}, {})", round, x.id, sql_opt(x.k), sql_opt(x.k2), x.v));
    }
    for (const RRow& x : rs) {
      ok(fmt::format("INSERT INTO r{} VALUES ({}, {}, {}, {}, {})", round, x.id, sql_opt(x.k), sql_opt(x.ki), sql_opt(x.k2),
                     x.v));
    }
    for (const Cond& c : conds) {
      for (const char* kind : kinds) {
        const std::string_view k(kind);
        std::string expected;
        // Marks are kept per statement and show which right rows still need NULL extension after
        // the left loop.
        std::vector<bool> right_matched(rs.size(), false);
        for (const LRow& a : ls) {
          bool any = false;
          for (std::size_t j = 0; j < rs.size(); ++j) {
            if (!c.match(a, rs[j])) continue;
            any = true;
            right_matched[j] = true;
            expected += fmt::format("Integer({}) Integer({})\n", a.id, rs[j].id);
          }
          // An unmatched left row is written in its own place among the left rows, not gathered at
          // the end.
          if (!any && (k == "LEFT JOIN" || k == "FULL JOIN")) expected += fmt::format("Integer({}) Null\n", a.id);
        }
        // Unmatched right rows follow all left rows, in id order.
        if (k == "RIGHT JOIN" || k == "FULL JOIN") {
          for (std::size_t j = 0; j < rs.size(); ++j) {
            if (!right_matched[j]) expected += fmt::format("Null Integer({})\n", rs[j].id);
          }
        }
        // There is no ORDER BY, so the join's own output order is compared. The fixed aliases let
        // one ON text serve the numbered tables of every round.
        const std::string sql = fmt::format("SELECT l.id, r.id FROM l{0} AS l {1} r{0} AS r ON {2}", round, kind, c.on);
        ASSERT_EQ(rows(sql), expected) << "round " << round << ": " << sql;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::sql
