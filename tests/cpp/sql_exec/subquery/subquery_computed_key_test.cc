// Correlated subqueries keyed by a value computed from the outer row
// (`i.k = o.k + 1`) on a column that is not the inner table's key: scalar,
// EXISTS and IN forms answered by probes against the same statements run
// row by row, over NULL keys, duplicate keys, collations and mixed INTEGER,
// REAL and TEXT keys.
#include "sql_exec/keyed_pair_fixture.h"

namespace quorvel::sql {
namespace {

using ComputedKey = KeyedPairFixture;

TEST_F(ComputedKey, ProbesAgreeWithRowByRow) {
  const char* const cases[] = {
      // Aggregates: NULL keys and keys without inner rows take the value over no row.
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k * 2 - 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT coalesce(sum(v), -1) FROM i WHERE o.k + 1 = i.k{}) FROM o ORDER BY id",
      "SELECT sum((SELECT count(*) FROM i WHERE i.k = o.k + 1{})) FROM o",
      // One row per key, and several (an error for the rows that meet them).
      "SELECT id, (SELECT v FROM i WHERE i.k = o.k * 2{}) FROM o ORDER BY id",
      "SELECT id, (SELECT v FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      // INTEGER against REAL, both ways, and TEXT against numbers.
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = o.r * 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.rk = o.k + 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.rk = o.r + 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = o.t || ''{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.name = o.k + 1{}) FROM o ORDER BY id",
      // Collations: a binary inner column, a NOCASE outer value, an explicit COLLATE.
      "SELECT id, (SELECT count(*) FROM i WHERE i.name = o.name || ''{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE lower(o.name) = i.name{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.name = o.name || '' COLLATE NOCASE{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.name COLLATE RTRIM = lower(o.name){}) FROM o ORDER BY id",
      "SELECT id, (SELECT max(n) FROM i WHERE (o.name || '') COLLATE NOCASE = i.name{}) FROM o ORDER BY id",
      // EXISTS and IN, negated, with an inner-only term, a NULL value and a plain key beside the computed one.
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k + 1{}) ORDER BY id",
      "SELECT id FROM o WHERE NOT EXISTS (SELECT 1 FROM i WHERE i.k = o.k + 1 AND i.v > 15{}) ORDER BY id",
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k + 1 AND i.name = o.name{}) ORDER BY id",
      "SELECT id FROM o WHERE o.id * 10 IN (SELECT v FROM i WHERE i.k = o.k + 1{}) ORDER BY id",
      "SELECT id, o.id * 10 NOT IN (SELECT v FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      "SELECT id, o.name IN (SELECT name FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      // Outer rows from a join.
      "SELECT o.id, (SELECT count(*) FROM i WHERE i.k = o.k + p.k{}) FROM o JOIN o AS p ON p.id = o.id ORDER BY 1",
      // A key that fails for one outer row.
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = 10 / o.k{}) FROM o ORDER BY id",
  };
  for (const char* sql : cases) {
    const std::string got = rows(keyed(sql));
    EXPECT_EQ(got, rows(row_by_row(sql))) << sql;
    // Only the key 10 / o.k fails (for o.k = 0), and o.k + 1 meets several rows of i.
    const bool fails = std::string_view(sql).find("10 / o.k") != std::string_view::npos ||
                       std::string_view(sql).find("SELECT id, (SELECT v FROM i WHERE i.k = o.k + 1{})") != std::string_view::npos;
    EXPECT_EQ(got.starts_with("error"), fails) << sql << ": " << got;
  }
  // Spot checks of the answers themselves.
  EXPECT_EQ(rows("SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k + 1) FROM o ORDER BY id"),
            "Integer(1) Integer(1)\nInteger(2) Integer(3)\nInteger(3) Integer(0)\nInteger(4) Integer(1)\n"
            "Integer(5) Integer(3)\nInteger(6) Integer(1)\n");
  EXPECT_EQ(rows("SELECT id FROM o WHERE o.id * 10 IN (SELECT v FROM i WHERE i.k = o.k + 1) ORDER BY id"),
            "Integer(1)\nInteger(2)\n");
  EXPECT_EQ(rows("SELECT id, (SELECT count(*) FROM i WHERE i.k = 10 / o.k) FROM o"), "error: division by zero");
  EXPECT_EQ(rows("SELECT id, (SELECT v FROM i WHERE i.k = o.k + 1) FROM o WHERE id = 2"),
            "error: scalar subquery returned more than one row");
}

// The keyed answer reads each table once where the row-by-row run reads the
// inner table for every outer row.
TEST_F(ComputedKey, InnerTableReadOnce) {
  for (const char* sql : {"SELECT sum((SELECT max(v) FROM i WHERE i.k = o.k + 1{})) FROM o",
                          "SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k + 1{})",
                          "SELECT count(*) FROM o WHERE o.id * 10 IN (SELECT v FROM i WHERE i.k = o.k - 1{})"}) {
    EXPECT_LE(entries_visited(keyed(sql)), 6u + 7u) << sql;
    EXPECT_GT(entries_visited(row_by_row(sql)), 6u * 7u) << sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
