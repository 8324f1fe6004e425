// Correlated subqueries keyed by a value computed from the outer row
// (`i.k = o.k + 1`) or from the inner row (`i.k + 1 = o.k`) on a column that
// is not the inner table's key: scalar, EXISTS and IN forms, grouped or not,
// answered by probes against the same statements run row by row, over NULL
// keys, duplicate keys, collations and mixed INTEGER, REAL and TEXT keys.
#include "sql_exec/keyed_pair_fixture.h"

namespace quorvel::sql {
namespace {

using ComputedKey = KeyedPairFixture;

TEST_F(ComputedKey, ProbesAgreeWithRowByRow) {
  struct Case {
    Case(const char* s, bool f = false) : sql(s), fails(f) {}  // NOLINT: a bare string is a case that passes
    const char* sql;
    bool fails;
  };
  const Case cases[] = {
      // Aggregates: NULL keys and keys without inner rows take the value over no row.
      "SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k * 2 - 1{}) FROM o ORDER BY id",
      "SELECT id, (SELECT coalesce(sum(v), -1) FROM i WHERE o.k + 1 = i.k{}) FROM o ORDER BY id",
      "SELECT sum((SELECT count(*) FROM i WHERE i.k = o.k + 1{})) FROM o",
      // One row per key, and several (an error for the rows that meet them).
      "SELECT id, (SELECT v FROM i WHERE i.k = o.k * 2{}) FROM o ORDER BY id",
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id", true},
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
      {"SELECT id, (SELECT count(*) FROM i WHERE i.k = 10 / o.k{}) FROM o ORDER BY id", true},
      // Keys computed on the inner side, or on both.
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k + 1 = o.k{}) ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.k * 2 = o.k + 2{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.rk - 1 = o.k{}) FROM o ORDER BY id",
      "SELECT id, (SELECT max(v) FROM i WHERE lower(i.name) = o.name{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE i.name COLLATE RTRIM = o.name{}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM i WHERE o.name = i.name || ''{}) FROM o ORDER BY id",
      "SELECT id, o.id * 10 IN (SELECT v FROM i WHERE i.k - 1 = o.k{}) FROM o ORDER BY id",
      // A key that fails for an inner row: every outer row meets it.
      {"SELECT id, (SELECT count(*) FROM i WHERE 60 / (i.v - 40) = o.k{}) FROM o ORDER BY id", true},
      // IN of a computed value; one that fails only for an inner row no key reaches.
      "SELECT id FROM o WHERE o.id * 10 + 1 IN (SELECT v + 1 FROM i WHERE i.k = o.k + 1{}) ORDER BY id",
      "SELECT id, o.name IN (SELECT upper(name) FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      "SELECT id, o.t IN (SELECT name || '' FROM i WHERE i.k = o.k{}) FROM o ORDER BY id",
      "SELECT id, 5 IN (SELECT 100 / (v - 40) FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      // IN against an aggregate: one per key (the value over no row for a key without rows) ...
      "SELECT id, o.k IN (SELECT count(*) FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      "SELECT id, o.id * 10 NOT IN (SELECT max(v) FROM i WHERE i.k = o.k + 1{}) FROM o ORDER BY id",
      // ... or per group of the key's rows.
      "SELECT id FROM o WHERE o.id * 10 IN (SELECT max(v) FROM i WHERE i.k = o.k + 1{} GROUP BY i.name) ORDER BY id",
      "SELECT id, o.id * 10 NOT IN (SELECT min(v) FROM i WHERE i.k = o.k + 1{} GROUP BY i.rk) FROM o ORDER BY id",
      "SELECT id, 1 IN (SELECT count(*) FROM i WHERE o.name = i.name{} GROUP BY i.k) FROM o ORDER BY id",
      "SELECT id, o.id IN (SELECT count(*) FROM i WHERE i.name = o.k + 1{} GROUP BY i.k) FROM o ORDER BY id",
      "SELECT id, 2 IN (SELECT count(*) FROM i WHERE i.k = o.r{} GROUP BY i.k HAVING sum(v) > 25) FROM o ORDER BY id",
      // Grouped EXISTS and scalar forms: one group, none, or several (an error).
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k + 1{} GROUP BY i.name HAVING count(*) > 0) "
      "ORDER BY id",
      "SELECT id FROM o WHERE NOT EXISTS (SELECT i.name FROM i WHERE i.k = o.k{} GROUP BY i.name HAVING count(v) = 1) "
      "ORDER BY id",
      "SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k + 1{} GROUP BY i.k) FROM o ORDER BY id",
      {"SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k + 1{} GROUP BY i.name) FROM o ORDER BY id", true},
      // A HAVING over the outer row, tested per probed group; without a key
      // term an IN is keyed by its value (a HAVING that may fail is not).
      "SELECT id, o.id * 10 IN (SELECT max(v) FROM i WHERE i.k = o.k + 1{} GROUP BY i.name "
      "HAVING count(*) >= o.id - 4) FROM o ORDER BY id",
      "SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k + 1{} GROUP BY i.rk HAVING count(*) > o.id % 2) "
      "ORDER BY id",
      "SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k{} GROUP BY i.k HAVING count(*) > o.id - 3) FROM o ORDER BY id",
      "SELECT id FROM o WHERE o.k IN (SELECT i.k FROM i WHERE i.n > 0{} GROUP BY i.k HAVING count(*) > o.id % 3) "
      "ORDER BY id",
      "SELECT id, o.k + 1 NOT IN (SELECT k FROM i WHERE i.n > 0{} GROUP BY k HAVING count(v) >= o.id - 3) FROM o "
      "ORDER BY id",
      "SELECT id, o.name IN (SELECT name FROM i WHERE i.n > 0{} GROUP BY name HAVING max(v) > o.id * 5) FROM o "
      "ORDER BY id",
      "SELECT id, o.t IN (SELECT k FROM i WHERE i.n > 0{} GROUP BY k HAVING count(*) >= o.id - o.id) FROM o "
      "ORDER BY id",
      "SELECT id, o.r IN (SELECT k FROM i WHERE i.n > 0{} GROUP BY k HAVING sum(v) > o.id) FROM o ORDER BY id",
      "SELECT id, o.r * 2 IN (SELECT rk + rk FROM i WHERE i.n > 0{} GROUP BY rk HAVING min(n) < o.id) FROM o "
      "ORDER BY id",
      {"SELECT id, o.k IN (SELECT k FROM i WHERE i.n > 0{} GROUP BY k HAVING count(*) > 6 / o.k) FROM o ORDER BY id",
       true},
      // A NOCASE inner value against a BINARY operand (the outer rows are i's here).
      "SELECT n, i.name IN (SELECT name FROM o WHERE o.k = i.k - 1{}) FROM i ORDER BY n",
      "SELECT n, i.name IN (SELECT max(name) FROM o WHERE o.k = i.k{} GROUP BY o.id) FROM i ORDER BY n",
      "SELECT n, i.name IN (SELECT min(name) FROM o WHERE o.k + 1 = i.k{}) FROM i ORDER BY n",
      "SELECT n, i.name || '' IN (SELECT name FROM o WHERE o.id > 0{} GROUP BY name HAVING count(*) >= i.n % 2) "
      "FROM i ORDER BY n",
      "SELECT n, i.name IN (SELECT name FROM o WHERE o.id > 0{} GROUP BY name HAVING count(*) >= i.n % 2) FROM i "
      "ORDER BY n",
      // A grouped item over a column outside the groups stays row by row.
      "SELECT id, (SELECT max(n) FROM i WHERE i.k = o.k{} GROUP BY i.k HAVING v > 0) FROM o ORDER BY id",
  };
  for (const Case& c : cases) {
    const std::string got = rows(keyed(c.sql));
    EXPECT_EQ(got, rows(row_by_row(c.sql))) << c.sql;
    EXPECT_EQ(got.starts_with("error"), c.fails) << c.sql << ": " << got;
  }
  // Without a WHERE the IN is keyed by its value alone; the inner table is read once.
  const std::string no_where =
      "SELECT id, o.k IN (SELECT k FROM i GROUP BY k HAVING count(*) > o.id % 3) FROM o ORDER BY id";
  EXPECT_EQ(rows(no_where), rows("SELECT id, o.k IN (SELECT k FROM i WHERE i.n + o.id IS NOT NULL GROUP BY k "
                                 "HAVING count(*) > o.id % 3) FROM o ORDER BY id"));
  EXPECT_LE(entries_visited(no_where), 6u + 7u);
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
                          "SELECT count(*) FROM o WHERE o.id * 10 IN (SELECT v FROM i WHERE i.k = o.k - 1{})",
                          "SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k + 1 = o.k{})",
                          "SELECT count(*) FROM o WHERE o.id * 10 IN (SELECT max(v) FROM i WHERE i.k = o.k{} "
                          "GROUP BY i.name)",
                          "SELECT count(*) FROM o WHERE o.id IN (SELECT v / 10 FROM i WHERE i.k = o.k{})",
                          "SELECT count(*) FROM o WHERE o.k IN (SELECT i.k FROM i WHERE i.n > 0{} GROUP BY i.k "
                          "HAVING count(*) > o.id % 3)"}) {
    EXPECT_LE(entries_visited(keyed(sql)), 6u + 7u) << sql;
    EXPECT_GT(entries_visited(row_by_row(sql)), 6u * 7u) << sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
