// Statements a careless or hostile caller may send: nesting of every shape up
// to and past the parser's limit through conversion, rendering, binding and
// evaluation; negative LIMIT and OFFSET on every SELECT path; a full-text
// index over a row with a very long token.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/fts/index_entries.h"
#include "sql_session/session_fixture.h"

namespace quorvel::sql::session_test {
namespace {

using Strings = std::vector<std::string>;

class HostileStatements : public MemoryConnectionTest {
 protected:
  // "ok" or the error text.
  std::string run(const std::string& sql) {
    auto r = conn->execute(sql);
    return r ? "ok" : r.error().text();
  }
};

constexpr const char* kTooDeep = "parse error: sql parser error: recursion limit exceeded";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every nesting shape the grammar has, as an expression of depth n that
// evaluates to a non-NULL value.
struct Shape {
  const char* name;
  std::function<std::string(int)> expr;
  bool subquery = false;  // CHECK constraints refuse subqueries
};
const Shape kShapes[] = {
    {"+ chain", [](int n) { return "1" + repeat(" + 1", n); }},
    {"|| chain", [](int n) { return "'a'" + repeat(" || 'a'", n); }},
    {"AND chain", [](int n) { return "TRUE" + repeat(" AND TRUE", n); }},
    {"OR of comparisons", [](int n) { return "1 = 0" + repeat(" OR 1 = 1", n); }},
    {"cast chain", [](int n) { return "1" + repeat("::INTEGER", n); }},
    {"IS NOT NULL chain", [](int n) { return "1" + repeat(" IS NOT NULL", n); }},
    {"parentheses", [](int n) { return repeat("(", n) + "1" + repeat(")", n); }},
    {"NOT chain", [](int n) { return repeat("NOT ", n) + "TRUE"; }},
    {"unary minus", [](int n) { return repeat("- ", n) + "1"; }},  // blanks: "--" starts a comment
    {"CASE", [](int n) { return repeat("CASE WHEN TRUE THEN ", n) + "1" + repeat(" END", n); }},
    {"function calls", [](int n) { return repeat("abs(", n) + "1" + repeat(")", n); }},
    {"scalar subqueries", [](int n) { return repeat("(SELECT ", n) + "1" + repeat(")", n); }, true},
    {"IN subqueries", [](int n) { return repeat("1 IN (SELECT ", n) + "1" + repeat(")", n); }, true},
};

// The largest n for which `make(n)` does not hit a depth limit (every shape
// reaches one before 2000), by bisection: acceptance falls off once.
int deepest_accepted(const std::function<std::string(int)>& make, const std::function<std::string(const std::string&)>& run) {
  int lo = 1, hi = 2000;  // make(lo) accepted, make(hi) refused
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    (run(make(mid)) == kTooDeep ? hi : lo) = mid;
  }
  return lo;
}

TEST_F(HostileStatements, EveryNestingShapeRunsAtTheLimitAndIsRefusedPastIt) {
  ASSERT_EQ(run("CREATE TABLE one (id INTEGER PRIMARY KEY)"), "ok");
  ASSERT_EQ(run("INSERT INTO one VALUES (1)"), "ok");
  int k = 0;
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    // Each statement form walks the tree in its own way: a constant SELECT,
    // a filter over stored rows, a view (rendered to text, read back and
    // expanded) and a CHECK constraint (stored, re-read and evaluated).
    ++k;
    const std::string view = "v" + std::to_string(k), table = "c" + std::to_string(k);
    const std::function<std::string(int)> forms[] = {
        [&](int n) { return "SELECT " + shape.expr(n); },
        [&](int n) { return "SELECT id FROM one WHERE (" + shape.expr(n) + ") IS NOT NULL"; },
        [&](int n) { return "CREATE VIEW " + view + " AS SELECT " + shape.expr(n) + " AS c"; },
        [&](int n) { return "CREATE TABLE " + table + " (x INTEGER PRIMARY KEY CHECK ((" + shape.expr(n) + ") IS NOT NULL))"; },
    };
    for (const auto& form : forms) {
      if (shape.subquery && &form == &forms[3]) continue;
      const auto try_run = [&](const std::string& sql) {
        const std::string r = run(sql);
        // Created objects are dropped again so the next attempt can make them.
        if (r == "ok") {
          (void)run("DROP VIEW IF EXISTS " + view);
          (void)run("DROP TABLE IF EXISTS " + table);
        }
        return r;
      };
      const int n = deepest_accepted(form, try_run);
      ASSERT_LT(n, 1999) << form(1);
      EXPECT_EQ(run(form(n + 1)), kTooDeep);
      EXPECT_EQ(run(form(12000)), kTooDeep);
      // The deepest accepted form runs through every walk.
      ASSERT_EQ(run(form(n)), "ok") << form(n);
      if (run("SELECT * FROM " + view) == "ok") {
        auto rows = conn->query("SELECT * FROM " + view);
        ASSERT_TRUE(rows.has_value()) << rows.error().text();
        EXPECT_EQ(rows->rows.size(), 1u);
      }
      if (run("INSERT INTO " + table + " VALUES (1)") == "ok") {
        auto rows = conn->query("SELECT x FROM " + table);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->rows.size(), 1u);
      }
      (void)run("DROP VIEW IF EXISTS " + view);
      (void)run("DROP TABLE IF EXISTS " + table);
    }
  }
  // Set operations chain the same way.
  const auto unions = [](int n) { return "SELECT 1" + repeat(" UNION ALL SELECT 1", n); };
  const int n = deepest_accepted(unions, [&](const std::string& sql) { return run(sql); });
  auto rows = conn->query(unions(n));
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ(rows->rows.size(), static_cast<std::size_t>(n + 1));
  EXPECT_EQ(run(unions(12000)), kTooDeep);
  // Wide lists are not nesting.
  EXPECT_EQ(run("SELECT 1 IN (" + repeat("2, ", 5000) + "1)"), "ok");
  EXPECT_EQ(run("SELECT abs(1)" + repeat(", 1", 5000)), "ok");
}

TEST_F(HostileStatements, NegativeLimitGivesNoRowsAndNegativeOffsetCountsAsZero) {
  ASSERT_EQ(run("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, v VECTOR(2))"), "ok");
  ASSERT_EQ(run("CREATE TABLE u (id INTEGER PRIMARY KEY)"), "ok");
  ASSERT_EQ(run("INSERT INTO t VALUES (1, 1, CAST('[1, 0]' AS VECTOR(2))), (2, 0, CAST('[2, 0]' AS VECTOR(2))), "
                "(3, 1, CAST('[3, 0]' AS VECTOR(2))), (4, 0, CAST('[4, 0]' AS VECTOR(2)))"),
            "ok");
  ASSERT_EQ(run("INSERT INTO u VALUES (1), (2), (3), (4)"), "ok");
  struct Path {
    const char* sql;  // {} takes the LIMIT/OFFSET clause
    std::size_t all;  // rows without any clause
  };
  const Path paths[] = {
      {"SELECT id FROM t {}", 4},
      {"SELECT id FROM t ORDER BY id DESC {}", 4},
      {"SELECT id FROM t WHERE id = 3 {}", 1},
      {"SELECT id FROM t WHERE id > 1 {}", 3},
      {"SELECT count(*) FROM t {}", 1},
      {"SELECT g, count(*) FROM t GROUP BY g {}", 2},
      {"SELECT DISTINCT g FROM t {}", 2},
      {"SELECT id FROM t UNION SELECT id FROM u {}", 4},
      {"SELECT * FROM (SELECT id FROM t {}) s", 4},
      {"WITH c AS (SELECT id FROM t) SELECT id FROM c {}", 4},
      {"SELECT t.id FROM t JOIN u ON t.id = u.id {}", 4},
      {"SELECT id FROM t ORDER BY v <-> CAST('[0, 0]' AS VECTOR(2)) {}", 4},
      {"SELECT id, row_number() OVER (ORDER BY id) FROM t {}", 4},
      {"SELECT id FROM t WHERE id IN (SELECT id FROM u {})", 4},
      {"SELECT 1 {}", 1},
  };
  for (const Path& p : paths) {
    const auto count = [&](const std::string& clause) -> std::size_t {
      std::string sql = p.sql;
      sql.replace(sql.find("{}"), 2, clause);
      auto r = conn->query(sql);
      EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().text();
      return r ? r->rows.size() : 999;
    };
    SCOPED_TRACE(p.sql);
    constexpr std::size_t none = 0;
    EXPECT_EQ(count("LIMIT -1"), none);
    EXPECT_EQ(count("LIMIT -9223372036854775808"), none);
    EXPECT_EQ(count("OFFSET -1"), p.all);
    EXPECT_EQ(count("LIMIT -1 OFFSET -1"), none);
    EXPECT_EQ(count("LIMIT 1 OFFSET -5"), std::min<std::size_t>(p.all, 1));
  }
  // A negative LIMIT through a parameter follows the same rule; NULL is refused.
  const std::vector<Value> minus_one = {Value::integer(-1)};
  auto bound = conn->query("SELECT id FROM t LIMIT $1", minus_one);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_TRUE(bound->rows.empty());
  EXPECT_EQ(run("SELECT id FROM t LIMIT NULL"), "type mismatch: expected INTEGER, got NULL");
}

TEST_F(HostileStatements, FullTextIndexLeavesOutOverlongTokensAndStoresTheRow) {
  ASSERT_EQ(run("CREATE TABLE docs (id INTEGER PRIMARY KEY, body TEXT)"), "ok");
  ASSERT_EQ(run("CREATE INDEX docs_body ON docs USING fts (body)"), "ok");
  const std::string longest(fts::kMaxIndexedLexemeBytes, 'q');
  const std::string too_long(3000, 'z');
  ASSERT_EQ(run("INSERT INTO docs VALUES (1, 'cat " + too_long + " mat'), (2, 'dog " + longest + "'), (3, 'cat')"),
            "ok");
  const auto ids = [&](const std::string& where) {
    Strings out;
    auto r = conn->query("SELECT id FROM docs WHERE " + where + " ORDER BY id");
    EXPECT_TRUE(r.has_value()) << where << ": " << r.error().text();
    if (r)
      for (const auto& row : r->rows) out.push_back(std::to_string(row[0].as_integer()));
    return out;
  };
  // The row is found by its other words through the index, and by the long
  // token itself, which the index does not hold, through the table.
  EXPECT_EQ(ids("body @@ to_tsquery('cat')"), (Strings{"1", "3"}));
  EXPECT_EQ(ids("body @@ to_tsquery('mat')"), (Strings{"1"}));
  EXPECT_EQ(ids("body @@ to_tsquery('" + too_long + "')"), (Strings{"1"}));
  EXPECT_EQ(ids("body @@ to_tsquery('cat & " + too_long + "')"), (Strings{"1"}));
  EXPECT_EQ(ids("body @@ to_tsquery('" + longest + "')"), (Strings{"2"}));
  // Updates and deletes maintain the index by the same rule.
  ASSERT_EQ(run("UPDATE docs SET body = 'mat " + too_long + "y' WHERE id = 1"), "ok");
  EXPECT_EQ(ids("body @@ to_tsquery('cat')"), (Strings{"3"}));
  EXPECT_EQ(ids("body @@ to_tsquery('mat')"), (Strings{"1"}));
  ASSERT_EQ(run("DELETE FROM docs WHERE id = 1"), "ok");
  EXPECT_EQ(ids("body @@ to_tsquery('mat')"), Strings{});
  // An index built over rows that already hold such tokens.
  ASSERT_EQ(run("INSERT INTO docs VALUES (4, 'owl " + too_long + "')"), "ok");
  ASSERT_EQ(run("DROP INDEX docs_body"), "ok");
  ASSERT_EQ(run("CREATE INDEX docs_body ON docs USING fts (body)"), "ok");
  EXPECT_EQ(ids("body @@ to_tsquery('owl')"), (Strings{"4"}));
  EXPECT_EQ(ids("body @@ to_tsquery('" + too_long + "')"), (Strings{"4"}));
}

}  // namespace
}  // namespace quorvel::sql::session_test
