// Subqueries under CASE and COALESCE run only for the rows whose branch
// reaches them: a branch never taken raises none of its subquery's errors,
// a branch taken raises them, and an uncorrelated one runs at most once.
#include <set>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

constexpr const char* kTooManyRows = "error: scalar subquery returned more than one row";

class SubqueryCase : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
    ok("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  }
  // Rows as run() renders them, without the blank that ends each line.
  static std::string lines(std::string s) {
    for (std::size_t p = s.find(" \n"); p != std::string::npos; p = s.find(" \n", p)) s.erase(p, 1);
    return s;
  }
};

// Each statement has a subquery that fails when it runs (two rows for a
// scalar) on a branch no row takes; its result is that of the plain form.
TEST_F(SubqueryCase, BranchNotTakenRunsNoSubquery) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT CASE WHEN a = 0 THEN (SELECT b FROM t) ELSE b END FROM t ORDER BY a", "Text(\"x\")\nText(\"y\")\n"},
      {"SELECT coalesce(b, (SELECT b FROM t)) FROM t ORDER BY a", "Text(\"x\")\nText(\"y\")\n"},
      {"SELECT a FROM t WHERE CASE WHEN a = 0 THEN (SELECT a FROM t) = 1 ELSE true END ORDER BY a",
       "Integer(1)\nInteger(2)\n"},
      {"SELECT t.a FROM t JOIN t u ON CASE WHEN t.a = 0 THEN (SELECT a FROM t) ELSE t.a END = u.a ORDER BY t.a",
       "Integer(1)\nInteger(2)\n"},
      // The subquery in the ON condition reads the joined row.
      {"SELECT t.a FROM t JOIN t u ON CASE WHEN t.a = 0 THEN (SELECT a FROM t WHERE a = u.a) ELSE t.a END = u.a "
       "ORDER BY t.a",
       "Integer(1)\nInteger(2)\n"},
      {"SELECT t.a, u.a FROM t LEFT JOIN t u ON u.a = coalesce(t.a + 1, (SELECT a FROM t)) ORDER BY t.a",
       "Integer(1) Integer(2)\nInteger(2) Null\n"},
      // A derived table beside the join, and joins next to a LATERAL query.
      {"SELECT d.a FROM (SELECT a FROM t) d JOIN t u ON CASE WHEN d.a = 0 THEN (SELECT a FROM t) ELSE d.a END = u.a "
       "ORDER BY d.a",
       "Integer(1)\nInteger(2)\n"},
      {"SELECT t.a, l.c FROM t JOIN t u ON CASE WHEN t.a = 0 THEN (SELECT a FROM t WHERE a = u.a) ELSE t.a END = u.a "
       "JOIN LATERAL (SELECT x.b AS c FROM t x WHERE x.a = u.a) l ON coalesce(l.c, (SELECT b FROM t)) <> 'q' "
       "ORDER BY t.a",
       "Integer(1) Text(\"x\")\nInteger(2) Text(\"y\")\n"},
      // HAVING, ORDER BY, and an aggregate over the CASE.
      {"SELECT count(*) FROM t HAVING CASE WHEN count(*) = 0 THEN (SELECT a FROM t) > 0 ELSE true END",
       "Integer(2)\n"},
      {"SELECT a FROM t ORDER BY CASE WHEN a = 0 THEN (SELECT a FROM t) ELSE -a END", "Integer(2)\nInteger(1)\n"},
      {"SELECT sum(CASE WHEN a = 0 THEN (SELECT a FROM t) ELSE a END) FROM t", "Integer(3)\n"},
      // No FROM, and a CASE inside the body of another subquery.
      {"SELECT CASE WHEN false THEN (SELECT b FROM t) ELSE 'z' END", "Text(\"z\")\n"},
      {"SELECT a FROM t WHERE a IN (SELECT CASE WHEN a = 0 THEN (SELECT a FROM t) ELSE a END FROM t) ORDER BY a",
       "Integer(1)\nInteger(2)\n"},
      // Other subquery kinds under the branch not taken.
      {"SELECT CASE WHEN a = 0 THEN a IN (SELECT a, b FROM t) ELSE a > 1 END FROM t ORDER BY a",
       "Boolean(false)\nBoolean(true)\n"},
      // Correlated, in the select list.
      {"SELECT CASE WHEN t.a = 2 THEN (SELECT u.b FROM t u WHERE u.a = t.a - 1) ELSE b END FROM t ORDER BY a",
       "Text(\"x\")\nText(\"x\")\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines(run(c.sql)), c.expected) << c.sql;
    EXPECT_EQ(lines(script(c.sql)), c.expected) << c.sql;
  }
}

TEST_F(SubqueryCase, BranchTakenStillFails) {
  const char* const sqls[] = {
      "SELECT CASE WHEN a = 2 THEN (SELECT b FROM t) ELSE b END FROM t",
      "SELECT coalesce(NULL, (SELECT b FROM t))",
      "SELECT a FROM t WHERE CASE WHEN a = 1 THEN (SELECT a FROM t) = 1 ELSE true END",
      "SELECT t.a FROM t JOIN t u ON CASE WHEN t.a = 1 THEN (SELECT a FROM t) ELSE t.a END = u.a",
      "SELECT t.a FROM t JOIN t u ON CASE WHEN t.a = 1 THEN (SELECT a FROM t WHERE a >= u.a) ELSE t.a END = u.a",
  };
  for (const char* sql : sqls) EXPECT_EQ(run(sql), kTooManyRows) << sql;
  EXPECT_EQ(run("SELECT CASE WHEN a = 1 THEN a IN (SELECT a, b FROM t) END FROM t"),
            "error: subquery must return exactly one column");
}

// Writes whose WHERE, SET or VALUES hold a subquery under CASE, in
// autocommit and inside an explicit transaction.
TEST_F(SubqueryCase, WritesRunOnlyTheBranchesTaken) {
  for (bool explicit_txn : {false, true}) {
    SCOPED_TRACE(explicit_txn ? "explicit transaction" : "autocommit");
    ok("DELETE FROM t");
    ok("INSERT INTO t VALUES (1, 'x'), (2, 'y')");
    if (explicit_txn) ok("BEGIN");
    ok("UPDATE t SET b = CASE WHEN a = 0 THEN (SELECT b FROM t) ELSE b || '!' END");
    ok("UPDATE t SET b = upper(b) WHERE CASE WHEN a = 0 THEN (SELECT a FROM t) = 1 ELSE a = 2 END");
    ok("INSERT INTO t VALUES (3, CASE WHEN false THEN (SELECT b FROM t) ELSE 'z' END)");
    ok("INSERT INTO t VALUES (4, coalesce('w', (SELECT b FROM t)))");
    ok("DELETE FROM t WHERE CASE WHEN a = 0 THEN (SELECT a FROM t) = 1 ELSE a = 4 END");
    EXPECT_EQ(run("SELECT t.a FROM t JOIN t u ON CASE WHEN t.a = 0 THEN (SELECT a FROM t WHERE a = u.a) "
                  "ELSE t.a END = u.a ORDER BY t.a"),
              "Integer(1) \nInteger(2) \nInteger(3) \n");
    EXPECT_EQ(run("SELECT a, b FROM t ORDER BY a"),
              "Integer(1) Text(\"x!\") \nInteger(2) Text(\"Y!\") \nInteger(3) Text(\"z\") \n");
    // The branch taken fails and the statement changes nothing.
    auto bad = conn_->execute("UPDATE t SET b = CASE WHEN a = 3 THEN (SELECT b FROM t) ELSE b END");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "scalar subquery returned more than one row");
    auto bad_insert = conn_->execute("INSERT INTO t VALUES (5, CASE WHEN true THEN (SELECT b FROM t) END)");
    ASSERT_FALSE(bad_insert.has_value());
    EXPECT_EQ(bad_insert.error().text(), "scalar subquery returned more than one row");
    EXPECT_EQ(run("SELECT count(*) FROM t WHERE CASE WHEN a > 2 THEN (SELECT b FROM t WHERE a = 3) = b END"),
              "Integer(1) \n");
    if (explicit_txn) ok("COMMIT");
    EXPECT_EQ(run("SELECT count(*) FROM t"), "Integer(3) \n");
  }
}

// An uncorrelated subquery under CASE runs once for all the rows that reach
// it: a random value it returns is the same on every such row.
TEST_F(SubqueryCase, UncorrelatedBranchRunsOnce) {
  ok("CREATE TABLE n (i INTEGER PRIMARY KEY)");
  ok("INSERT INTO n WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 50) SELECT i FROM s");
  const char* const sqls[] = {
      "SELECT CASE WHEN i > 10 THEN (SELECT random()) END FROM n",
      "SELECT n.i, CASE WHEN n.i > 10 THEN (SELECT random()) END FROM n JOIN t ON t.a = 1",
  };
  for (const char* sql : sqls) {
    auto r = conn_->query(sql, {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
    ASSERT_EQ(r->rows.size(), 50u) << sql;
    std::set<std::string> taken;
    std::size_t nulls = 0;
    for (const auto& row : r->rows) {
      if (row.back().is_null()) ++nulls;
      else taken.insert(row.back().debug());
    }
    EXPECT_EQ(nulls, 10u) << sql;
    EXPECT_EQ(taken.size(), 1u) << sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
