// LATERAL joins: per-row evaluation of a correlated derived table, LEFT
// padding, ON conditions, uncorrelated LATERAL queries and the refusal of a
// LATERAL first FROM item.
#include "join_fixture.h"

namespace quorvel::sql {
namespace {

// The three rows of t have three, one and no partners in u, so a single data set separates the
// join kinds: for k = 3 an inner or cross join yields nothing, while a LEFT join still yields one
// row.
class LateralJoin : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (k INTEGER PRIMARY KEY, name TEXT)");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
    ok("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    // For k = 1 the x values run 10, 30, 20 in id order, so ORDER BY x DESC LIMIT 2 gives 30, 20
    // only if the sort runs before the limit.
    ok("INSERT INTO u VALUES (1, 1, 10), (2, 1, 30), (3, 1, 20), (4, 2, 5)");
  }
};

TEST_F(LateralJoin, RowsPerLeftRow) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  // COUNT(*) without GROUP BY yields a row even for k = 3, with n = 0, and ON s.n > 0 then drops
  // it. The uncorrelated query repeats all 4 rows of u for each of 3 left rows, hence 12.
  const Case cases[] = {
      {"SELECT t.k, s.x FROM t CROSS JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k ORDER BY x DESC LIMIT 2) AS s",
       "Integer(1) Integer(30)\nInteger(1) Integer(20)\nInteger(2) Integer(5)\n"},
      {"SELECT t.k, s.x FROM t JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k ORDER BY x DESC LIMIT 2) AS s ON TRUE",
       "Integer(1) Integer(30)\nInteger(1) Integer(20)\nInteger(2) Integer(5)\n"},
      {"SELECT t.k, s.x FROM t LEFT JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k ORDER BY x OFFSET 5) AS s ON TRUE",
       "Integer(1) Null\nInteger(2) Null\nInteger(3) Null\n"},
      {"SELECT t.k, s.x FROM t LEFT JOIN LATERAL (SELECT x FROM u WHERE u.k > t.k ORDER BY x LIMIT 1) AS s ON TRUE",
       "Integer(1) Integer(5)\nInteger(2) Null\nInteger(3) Null\n"},
      {"SELECT t.name, s.n FROM t JOIN LATERAL (SELECT COUNT(*) AS n FROM u WHERE u.k = t.k) AS s ON s.n > 0",
       "Text(\"one\") Integer(3)\nText(\"two\") Integer(1)\n"},
      {"SELECT COUNT(*) FROM t CROSS JOIN LATERAL (SELECT x FROM u) AS s", "Integer(12)\n"},
      {"SELECT s.v FROM LATERAL (SELECT 1 AS v) AS s JOIN LATERAL (SELECT 2) AS r ON TRUE",
       "error: unsupported: LATERAL is not allowed as the first FROM item"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace quorvel::sql
