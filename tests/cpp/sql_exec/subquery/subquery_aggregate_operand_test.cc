// IN, NOT IN and ANY / ALL comparisons whose left operand is an aggregate
// (or a window call) against a correlated subquery: the operand is the
// group's value, the subquery runs for the group's outer values. The
// expected rows are PostgreSQL's answers to the same statements.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class SubqueryAggregateOperand : public SqlConnFixture {
 protected:
  void SetUp() override {
    // Groups by k: k = 1 holds ids 1, 2, 3 (count 3, sum 6), k = 2 id 4.
    // Groups by (k, g): (1, 1) ids 1, 2; (1, 2) id 3; (2, 2) id 4.
    ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER)");
    ok("INSERT INTO o VALUES (1, 1, 1), (2, 1, 1), (3, 1, 2), (4, 2, 2)");
    ok("CREATE TABLE i (id INTEGER PRIMARY KEY, k INTEGER)");
    ok("INSERT INTO i VALUES (1, 1), (2, 2)");
  }
};

TEST_F(SubqueryAggregateOperand, GroupedComparisonsGivePostgresAnswers) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      // k = 1: 3 IN {1}; k = 2: 1 IN {1, 2}.
      {"SELECT k, count(*) IN (SELECT id FROM i WHERE i.k <= o.k) FROM o GROUP BY k ORDER BY k",
       "Integer(1) Boolean(false)\nInteger(2) Boolean(true)\n"},
      {"SELECT k, count(*) NOT IN (SELECT id FROM i WHERE i.k <= o.k) FROM o GROUP BY k ORDER BY k",
       "Integer(1) Boolean(true)\nInteger(2) Boolean(false)\n"},
      // 3 >= ALL {1}; 1 >= ALL {1, 2}.
      {"SELECT k, count(*) >= ALL (SELECT id FROM i WHERE i.k <= o.k) FROM o GROUP BY k ORDER BY k",
       "Integer(1) Boolean(true)\nInteger(2) Boolean(false)\n"},
      // Empty sets: k = 2 has no inner row with i.k > 2 (ANY false, ALL true).
      {"SELECT k, count(*) = ANY (SELECT id FROM i WHERE i.k > o.k), count(*) < ALL (SELECT id FROM i WHERE "
       "i.k > o.k) FROM o GROUP BY k ORDER BY k",
       "Integer(1) Boolean(false) Boolean(false)\nInteger(2) Boolean(false) Boolean(true)\n"},
      // A NULL among the values: 4 NOT IN {1} is true, 2 NOT IN {1, NULL} unknown.
      {"SELECT k, count(*) + 1 NOT IN (SELECT CASE WHEN i.k = 2 THEN NULL ELSE i.id END FROM i WHERE i.k <= o.k) "
       "FROM o GROUP BY k ORDER BY k",
       "Integer(1) Boolean(true)\nInteger(2) Null\n"},
      // Two outer columns: (1, 1) 2 IN {1}; (1, 2) 1 IN {1}; (2, 2) 1 IN {1, 2}.
      {"SELECT k, g, count(*) IN (SELECT id FROM i WHERE i.k <= o.k AND i.id <= o.g) FROM o GROUP BY k, g "
       "ORDER BY k, g",
       "Integer(1) Integer(1) Boolean(false)\nInteger(1) Integer(2) Boolean(true)\n"
       "Integer(2) Integer(2) Boolean(true)\n"},
      // HAVING: only k = 2 keeps its group.
      {"SELECT k FROM o GROUP BY k HAVING count(*) IN (SELECT id FROM i WHERE i.k <= o.k) ORDER BY k",
       "Integer(2)\n"},
      // (1, 1) 3 > ALL {2}; (1, 2) 3 > ALL {2, 4}; (2, 2) 4 > ALL {2, 4}.
      {"SELECT k, g FROM o GROUP BY k, g HAVING sum(id) > ALL (SELECT id * 2 FROM i WHERE i.k <= o.g) "
       "ORDER BY k, g",
       "Integer(1) Integer(1)\n"},
      // (1, 1) 3 NOT IN {2}; (1, 2) 3 NOT IN {2, 3}; (2, 2) 4 NOT IN {2, 3}.
      {"SELECT k, g FROM o GROUP BY k, g HAVING sum(id) NOT IN (SELECT id + 1 FROM i WHERE i.k <= o.g) "
       "ORDER BY k, g",
       "Integer(1) Integer(1)\nInteger(2) Integer(2)\n"},
      // A window call over the groups: 1 IN {1}; 2 IN {1, 2}.
      {"SELECT k, row_number() OVER (ORDER BY k) IN (SELECT id FROM i WHERE i.k <= o.k) FROM o GROUP BY k "
       "ORDER BY k",
       "Integer(1) Boolean(true)\nInteger(2) Boolean(true)\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
    // The cached statement and the script give the same rows.
    EXPECT_EQ(run(c.sql), script(c.sql)) << c.sql;
  }
  // The same subquery without the outer reference still runs once.
  EXPECT_EQ(rows("SELECT k, count(*) IN (SELECT id FROM i) FROM o GROUP BY k ORDER BY k"),
            "Integer(1) Boolean(false)\nInteger(2) Boolean(true)\n");
}

}  // namespace
}  // namespace quorvel::sql
