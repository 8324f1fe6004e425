// Joins and subqueries inside an open write transaction: every input, inner
// relation and keyed set sees the rows the transaction wrote before the
// SELECT, and none of them after a ROLLBACK.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class JoinWriteTxn : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, g TEXT COLLATE NOCASE)");
    ok("INSERT INTO t VALUES (1, 10, 'p'), (2, 20, 'q')");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, tid INTEGER, y INTEGER, h TEXT)");
    ok("INSERT INTO u VALUES (1, 1, 5, NULL)");
  }
  struct Case {
    const char* sql;
    const char* expected;
  };
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  }
};

TEST_F(JoinWriteTxn, ReadsSeeTheTransactionsOwnRows) {
  ok("BEGIN");
  ok("INSERT INTO t VALUES (3, 30, 'P')");
  ok("INSERT INTO u VALUES (2, 3, 7, 'p'), (3, 2, NULL, 'Q')");
  ok("UPDATE u SET y = 6 WHERE id = 1");
  ok("DELETE FROM t WHERE id = 2");
  const Case cases[] = {
      // Joins on each side of the new rows, projected and whole.
      {"SELECT t.id, u.id FROM t JOIN u ON u.tid = t.id ORDER BY u.id",
       "Integer(1) Integer(1)\nInteger(3) Integer(2)\n"},
      {"SELECT t.id, u.y FROM t LEFT JOIN u ON u.tid = t.id AND u.y > 6 ORDER BY t.id",
       "Integer(1) Null\nInteger(3) Integer(7)\n"},
      {"SELECT u.id, t.x FROM u LEFT JOIN t ON t.id = u.tid ORDER BY u.id",
       "Integer(1) Integer(10)\nInteger(2) Integer(30)\nInteger(3) Null\n"},
      {"SELECT count(*) FROM t, u", "Integer(6)\n"},
      // The key compares under the collation of the column written left of `=`.
      {"SELECT t.id, u.id FROM t JOIN u ON u.h = t.g ORDER BY u.id", "Integer(1) Integer(2)\n"},
      {"SELECT t.id, u.id FROM t JOIN u ON t.g = u.h ORDER BY t.id", "Integer(1) Integer(2)\nInteger(3) Integer(2)\n"},
      // Keyed EXISTS / IN / scalar subqueries and the row-by-row road.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id) ORDER BY id", "Integer(1)\nInteger(3)\n"},
      {"SELECT id FROM u WHERE NOT EXISTS (SELECT 1 FROM t WHERE t.id = u.tid)", "Integer(3)\n"},
      {"SELECT id FROM t WHERE 7 IN (SELECT y FROM u WHERE u.tid = t.id)", "Integer(3)\n"},
      {"SELECT id FROM t WHERE x < (SELECT sum(y) * 2 FROM u WHERE u.tid = t.id) ORDER BY id", "Integer(1)\n"},
      {"SELECT id, (SELECT count(*) FROM u WHERE u.tid = t.id) FROM t ORDER BY id",
       "Integer(1) Integer(1)\nInteger(3) Integer(1)\n"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id AND t.x > u.y * 3)", "Integer(3)\n"},
      {"SELECT id FROM t WHERE id IN (SELECT tid FROM u WHERE y IS NULL)", ""},
      {"SELECT id FROM t WHERE id IN (SELECT tid FROM u) ORDER BY id", "Integer(1)\nInteger(3)\n"},
      // Subqueries over joined rows, and a derived table.
      {"SELECT t.id, u.id FROM t JOIN u ON u.tid = t.id WHERE u.y = (SELECT max(y) FROM u AS m WHERE m.tid = t.id)",
       "Integer(1) Integer(1)\nInteger(3) Integer(2)\n"},
      {"SELECT d.id, d.n FROM (SELECT tid AS id, count(*) AS n FROM u GROUP BY tid) AS d JOIN t ON t.id = d.id "
       "ORDER BY d.id",
       "Integer(1) Integer(1)\nInteger(3) Integer(1)\n"},
  };
  check(cases);
  EXPECT_EQ(rows("SELECT t.id FROM t JOIN nope ON nope.id = t.id"), "error: table 'nope' not found");
  ok("ROLLBACK");
  const Case after[] = {
      {"SELECT t.id, u.id FROM t JOIN u ON u.tid = t.id", "Integer(1) Integer(1)\n"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id AND u.y = 5)", "Integer(1)\n"},
  };
  check(after);
}

TEST_F(JoinWriteTxn, CorrelatedWhereOverTheTransactionsRows) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, k INTEGER)");
  ok("BEGIN");
  ok("INSERT INTO t VALUES (3, 30, 'r'), (4, NULL, 's')");
  ok("INSERT INTO u VALUES (2, 2, 8, NULL), (3, NULL, 1, NULL)");
  ok("INSERT INTO v VALUES (1, 3)");
  const Case cases[] = {
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id) ORDER BY id", "Integer(1)\nInteger(2)\n"},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.tid = t.id) ORDER BY id",
       "Integer(3)\nInteger(4)\n"},
      // The remaining conjunct, and an uncorrelated EXISTS run once beside a keyed one.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id) AND t.x > 15", "Integer(2)\n"},
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u) AND EXISTS (SELECT 1 FROM v WHERE v.k = t.id)", "Integer(3)\n"},
      {"SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE y > 100) AND EXISTS (SELECT 1 FROM v WHERE "
       "v.k = t.id)",
       "Integer(3)\n"},
      // Not keyed: an outer term that is no equality, a subquery inside CASE.
      {"SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid + 1 = t.id + 1 AND u.y > 6)", "Integer(2)\n"},
      {"SELECT id FROM t WHERE CASE WHEN x > 15 THEN EXISTS (SELECT 1 FROM u WHERE u.tid = t.id) ELSE id = 4 END "
       "ORDER BY id",
       "Integer(2)\nInteger(4)\n"},
      {"SELECT id FROM t WHERE id IN (SELECT tid FROM u WHERE u.y > t.x / 10) ORDER BY id", "Integer(1)\nInteger(2)\n"},
      // Grouping over the rows a keyed WHERE keeps.
      {"SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.tid = t.id)", "Integer(2)\n"},
  };
  check(cases);
  ok("ROLLBACK");
}

}  // namespace
}  // namespace quorvel::sql
