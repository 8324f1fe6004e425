// WITH queries through a connection: materialised and recursive CTEs, their
// errors, the iteration limit, shadowing of tables, and views that nest too
// deep.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class CteConn : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
    ok("INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z'), (4, 'y')");
  }
};

struct CteCase {
  const char* sql;
  const char* expected;
};

TEST_F(CteConn, MaterialisedAndRecursiveQueries) {
  const CteCase cases[] = {
      {"WITH c AS (SELECT a, b FROM t) SELECT b FROM c WHERE a > 2", "Text(\"z\")\nText(\"y\")\n"},
      {"WITH c AS (SELECT a, b FROM t ORDER BY a DESC LIMIT 2) SELECT a FROM c", "Integer(4)\nInteger(3)\n"},
      {"WITH c(n, s) AS (SELECT a, b FROM t), d AS (SELECT n FROM c WHERE s = 'y') SELECT COUNT(*), SUM(n) FROM d",
       "Integer(2) Integer(6)\n"},
      // A single simple CTE is read through its table: qualifiers, the CTE's
      // column list, WHERE terms of both levels, fused aggregates.
      {"WITH c AS (SELECT * FROM t WHERE a > 1) SELECT c.b FROM c WHERE c.a < 4", "Text(\"y\")\nText(\"z\")\n"},
      {"WITH c AS (SELECT b, a FROM t WHERE b = 'y') SELECT * FROM c ORDER BY a DESC",
       "Text(\"y\") Integer(4)\nText(\"y\") Integer(2)\n"},
      {"WITH t AS (SELECT * FROM t WHERE a > 1) SELECT COUNT(*), MAX(b) FROM t", "Integer(3) Text(\"z\")\n"},
      {"WITH c AS (SELECT a FROM t) SELECT b FROM c", "error: column 'b' not found"},
      // A CTE shadows the table of its name; joins and subqueries read it too.
      {"WITH t AS (SELECT 7 AS a) SELECT a FROM t", "Integer(7)\n"},
      {"WITH c AS (SELECT a FROM t WHERE a <= 2) SELECT t.b FROM t JOIN c ON c.a = t.a ORDER BY t.b",
       "Text(\"x\")\nText(\"y\")\n"},
      {"WITH c AS (SELECT 3 AS v) SELECT a FROM t WHERE a IN (SELECT v FROM c)", "Integer(3)\n"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r",
       "Integer(1)\nInteger(2)\nInteger(3)\nInteger(4)\nInteger(5)\n"},
      // UNION stops once no new value comes; duplicates of the anchor go too.
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT (n + 1) % 3 FROM r) SELECT n FROM r",
       "Integer(1)\nInteger(2)\nInteger(0)\n"},
      {"WITH RECURSIVE r(n) AS (SELECT a % 2 FROM t UNION SELECT n FROM r) SELECT n FROM r",
       "Integer(1)\nInteger(0)\n"},
      // The compound's LIMIT does not bound the CTE.
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100 LIMIT 3) SELECT COUNT(*) FROM r",
       "Integer(100)\n"},
      // A WHERE of TEXT keeps the row, 0 drops it.
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE CASE WHEN n < 3 THEN 'x' ELSE 0 END) "
       "SELECT COUNT(*) FROM r",
       "Integer(3)\n"},
      {"WITH RECURSIVE r(n) AS (SELECT a FROM t WHERE a > 10 UNION ALL SELECT n + 1 FROM r) SELECT COUNT(*) FROM r",
       "Integer(0)\n"},
      // A recursive term joining the CTE with a table.
      {"WITH RECURSIVE r(n, s) AS (SELECT 1, 'x' UNION ALL SELECT t.a, t.b FROM r JOIN t ON t.a = r.n + 1) "
       "SELECT s FROM r",
       "Text(\"x\")\nText(\"y\")\nText(\"z\")\nText(\"y\")\n"},
  };
  for (const CteCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(columns("WITH c(p, q) AS (SELECT a, b FROM t) SELECT * FROM c"), "p|q");
}

TEST_F(CteConn, Errors) {
  const CteCase cases[] = {
      {"WITH c(x) AS (SELECT a, b FROM t) SELECT * FROM c",
       "error: CTE 'c' column alias count mismatch: expected 1, got 2"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n FROM r",
       "error: recursive CTE 'r' exceeded maximum iterations (10000)"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 INTERSECT SELECT n FROM r) SELECT n FROM r",
       "error: recursive CTE 'r' requires UNION or UNION ALL"},
      {"WITH RECURSIVE r(n) AS (SELECT n FROM r) SELECT n FROM r",
       "error: recursive CTE 'r' requires UNION or UNION ALL"},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n, n FROM r) SELECT n FROM r",
       "error: compound column count mismatch: left has 1, right has 2"},
      // The term reads the CTE directly, so its width is checked even with no anchor row.
      {"WITH RECURSIVE r(n) AS (SELECT a FROM t WHERE a > 10 UNION ALL SELECT n, n FROM r) SELECT n FROM r",
       "error: compound column count mismatch: left has 1, right has 2"},
      // A DELETE inside WITH does not see the statement's other CTEs.
      {"WITH d AS (DELETE FROM t WHERE a = 1 RETURNING a), e AS (DELETE FROM d RETURNING *) SELECT * FROM e",
       "error: table 'd' not found"},
      {"WITH RECURSIVE d AS (DELETE FROM t RETURNING a) SELECT * FROM d",
       "error: unsupported: Recursive self-references in data-modifying statements are not allowed"},
      // Without RECURSIVE a CTE does not see itself.
      {"WITH q AS (SELECT * FROM q) SELECT * FROM q", "error: table 'q' not found"},
  };
  for (const CteCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

TEST_F(CteConn, ViewsSeeStoredRelationsAndNestAtMost32Deep) {
  ok("CREATE VIEW v0 AS SELECT a FROM t WHERE a < 3");
  // The CTE named t does not leak into the view's own SELECT.
  EXPECT_EQ(rows("WITH t AS (SELECT 9 AS a) SELECT a FROM v0"), "Integer(1)\nInteger(2)\n");
  for (int i = 1; i <= 33; ++i) ok(fmt::format("CREATE VIEW v{} AS SELECT a FROM v{}", i, i - 1));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM v31"), "Integer(2)\n");
  EXPECT_NE(rows("SELECT COUNT(*) FROM v33").rfind("error:", 0), std::string::npos);
}

}  // namespace
}  // namespace quorvel::sql
