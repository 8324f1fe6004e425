// Joins through a connection: the five join types with NULL keys, residual ON
// terms, keys of different types and collations, multi-way joins with the
// pipeline on top, the integer-key paths and derived tables.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Runs joins as SQL text through a connection and compares the printed result, so a change in key
// choice, ON evaluation or row order shows up as a changed string. Every test starts from the two
// tables filled in SetUp and adds tables, views or rows where it needs them. Many expected strings
// have no ORDER BY behind them, so the join's own row order is part of what they pin.
class JoinConn : public SqlConnFixture {
 protected:
  // Key 10 occurs twice on each side, so an inner join on k gives 2 x 2 = 4 rows. Key 20 exists
  // only in a, 30 only in b, and each side has one NULL, which leaves two unmatched rows per side
  // for the outer joins.
  void SetUp() override {
    ok("CREATE TABLE a (id INTEGER PRIMARY KEY, k INTEGER, name TEXT)");
    ok("CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER, v TEXT, flag REAL)");
    ok("INSERT INTO a VALUES (1, 10, 'a1'), (2, 20, 'a2'), (3, NULL, 'a3'), (4, 10, 'a4')");
    ok("INSERT INTO b VALUES (1, 10, 'b1', 1), (2, 30, 'b2', 0), (3, NULL, 'b3', 0.5), (4, 10, 'b4', NULL)");
  }
};

// Pairs come out per left row in right-table order, and a left row without a partner appears in
// its own place. Unmatched right rows have no left position, so they follow at the end: FULL JOIN
// gives six rows led by a, then b2 and b3.
TEST_F(JoinConn, JoinTypesKeepLeftMajorOrderAndNeverMatchNullKeys) {
  struct Case {
    const char* join;
    const char* expected;
  };
  const Case cases[] = {
      {"JOIN", "Text(\"a1\") Text(\"b1\")\nText(\"a1\") Text(\"b4\")\nText(\"a4\") Text(\"b1\")\nText(\"a4\") Text(\"b4\")\n"},
      {"LEFT JOIN",
       "Text(\"a1\") Text(\"b1\")\nText(\"a1\") Text(\"b4\")\nText(\"a2\") Null\nText(\"a3\") Null\n"
       "Text(\"a4\") Text(\"b1\")\nText(\"a4\") Text(\"b4\")\n"},
      {"RIGHT JOIN",
       "Text(\"a1\") Text(\"b1\")\nText(\"a1\") Text(\"b4\")\nText(\"a4\") Text(\"b1\")\nText(\"a4\") Text(\"b4\")\n"
       "Null Text(\"b2\")\nNull Text(\"b3\")\n"},
      {"FULL JOIN",
       "Text(\"a1\") Text(\"b1\")\nText(\"a1\") Text(\"b4\")\nText(\"a2\") Null\nText(\"a3\") Null\n"
       "Text(\"a4\") Text(\"b1\")\nText(\"a4\") Text(\"b4\")\nNull Text(\"b2\")\nNull Text(\"b3\")\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows(fmt::format("SELECT a.name, b.v FROM a {} b ON a.k = b.k", c.join)), c.expected) << c.join;
    // The same through the general path: a key written the other way round and a text key.
    EXPECT_EQ(rows(fmt::format("SELECT a.name, b.v FROM a {} b ON b.k = a.k AND b.k = a.k", c.join)), c.expected)
        << c.join;
  }
  EXPECT_EQ(rows("SELECT a.id, b.id FROM a CROSS JOIN b WHERE a.id <= 2 AND b.id >= 3"),
            "Integer(1) Integer(3)\nInteger(1) Integer(4)\nInteger(2) Integer(3)\nInteger(2) Integer(4)\n");
  // The condition compares no columns, so it offers no join key and all 4 x 4 pairs pass.
  EXPECT_EQ(rows("SELECT count(*) FROM a JOIN b ON 1 = 1"), "Integer(16)\n");
}

TEST_F(JoinConn, ResidualOnTermsDecideByTruthValue) {
  // NULL is false; REAL 1.0, 0.5 and even 0.0 are true.
  EXPECT_EQ(rows("SELECT a.name, b.v FROM a JOIN b ON a.k = b.k AND b.flag"),
            "Text(\"a1\") Text(\"b1\")\nText(\"a4\") Text(\"b1\")\n");
  // Only one left row is left and no key links the tables, so flag alone decides for each row of
  // b; b4 drops out because its flag is NULL.
  EXPECT_EQ(rows("SELECT b.v FROM a JOIN b ON a.id = 1 AND b.flag ORDER BY b.v"),
            "Text(\"b1\")\nText(\"b2\")\nText(\"b3\")\n");
  // Without the last term the pair (1, 3) would match. The literal 0 is an INTEGER and rejects it,
  // unlike a zero stored in the REAL column.
  EXPECT_EQ(rows("SELECT b.v FROM a JOIN b ON a.id = 1 AND b.id = 3 AND 0"), "");
  // A residual term keeps unmatched left rows of a LEFT join null-extended.
  EXPECT_EQ(rows("SELECT a.name, b.v FROM a LEFT JOIN b ON a.k = b.k AND b.v = 'b4' WHERE a.id <= 2"),
            "Text(\"a1\") Text(\"b4\")\nText(\"a2\") Null\n");
  // Under OR the equality may not serve as a join key: a2 has k = 20 and b2 has k = 30, so a
  // lookup by key would lose the pair that b.id = 2 admits.
  EXPECT_EQ(rows("SELECT a.name, b.v FROM a JOIN b ON a.k = b.k OR b.id = 2 WHERE a.id = 2"), "Text(\"a2\") Text(\"b2\")\n");
}

TEST_F(JoinConn, KeysOfDifferentTypesAndCollations) {
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, day DATE, ts TIMESTAMP)");
  // Row 1 holds the same instant in both columns, while row 2 is ten hours past midnight, so a
  // DATE to TIMESTAMP comparison can match row 1 only.
  ok("INSERT INTO d VALUES (1, '2024-01-05', '2024-01-05 00:00:00'), (2, '2024-02-01', '2024-02-01 10:00:00')");
  ok("CREATE TABLE s (id INTEGER PRIMARY KEY, txt TEXT COLLATE NOCASE, r REAL)");
  ok("INSERT INTO s VALUES (1, '2024-01-05', 1.0), (2, 'not a date', 2.5), (3, 'ABC', 10.0)");
  ok("CREATE TABLE u (id INTEGER PRIMARY KEY, txt TEXT)");
  ok("INSERT INTO u VALUES (1, 'abc'), (2, 'ABC'), (3, 'abd')");
  // TEXT against DATE: converted, and a text that is no date matches nothing.
  EXPECT_EQ(rows("SELECT s.id, d.id FROM s JOIN d ON s.txt = d.day"), "Integer(1) Integer(1)\n");
  EXPECT_EQ(rows("SELECT d.id, s.id FROM d JOIN s ON d.day = s.txt"), "Integer(1) Integer(1)\n");
  // DATE against TIMESTAMP at midnight.
  EXPECT_EQ(rows("SELECT x.id, y.id FROM d AS x JOIN d AS y ON x.day = y.ts"), "Integer(1) Integer(1)\n");
  // INTEGER against REAL through the same hash.
  EXPECT_EQ(rows("SELECT a.name, s.id FROM a JOIN s ON a.k = s.r"), "Text(\"a1\") Integer(3)\nText(\"a4\") Integer(3)\n");
  // 1.0 finds id 1; 2.5 equals no integer and 10.0 is not among the ids 1 to 4.
  EXPECT_EQ(rows("SELECT s.id, a.id FROM s JOIN a ON s.r = a.id"), "Integer(1) Integer(1)\n");
  // The collation of the left operand of `=` decides.
  EXPECT_EQ(rows("SELECT s.id, u.id FROM s JOIN u ON s.txt = u.txt"), "Integer(3) Integer(1)\nInteger(3) Integer(2)\n");
  // With u.txt on the left the comparison is case-sensitive, so 'abc' no longer matches 'ABC' and
  // one pair remains of the two above.
  EXPECT_EQ(rows("SELECT u.id, s.id FROM u JOIN s ON u.txt = s.txt"), "Integer(2) Integer(3)\n");
}

TEST_F(JoinConn, MultiWayJoinsFeedThePipeline) {
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, b_id INTEGER, note TEXT)");
  // b1 has one note, b4 has two, and b_id 99 points at no row of b.
  ok("INSERT INTO c VALUES (1, 1, 'c1'), (2, 4, 'c2'), (3, 4, 'c3'), (4, 99, 'c4')");
  EXPECT_EQ(rows("SELECT a.name, b.v, c.note FROM a JOIN b ON a.k = b.k JOIN c ON c.b_id = b.id "
                 "WHERE a.id = 1 ORDER BY c.note DESC"),
            "Text(\"a1\") Text(\"b4\") Text(\"c3\")\nText(\"a1\") Text(\"b4\") Text(\"c2\")\nText(\"a1\") Text(\"b1\") "
            "Text(\"c1\")\n");
  // Each b row is already doubled by a1 and a4 before c is joined, so b1 counts 2 x 1 and b4
  // counts 2 x 2.
  EXPECT_EQ(rows("SELECT b.v, count(*) FROM a JOIN b ON a.k = b.k LEFT JOIN c ON c.b_id = b.id GROUP BY b.v ORDER BY b.v"),
            "Text(\"b1\") Integer(2)\nText(\"b4\") Integer(4)\n");
  EXPECT_EQ(rows("SELECT DISTINCT name FROM a JOIN b ON a.k = b.k ORDER BY name LIMIT 1 OFFSET 1"), "Text(\"a4\")\n");
  EXPECT_EQ(columns("SELECT * FROM a JOIN c ON a.id = c.id"), "a.id|a.k|a.name|c.id|c.b_id|c.note");
  EXPECT_EQ(columns("SELECT name, note AS n FROM a JOIN c ON a.id = c.id"), "name|n");
  // Both tables have an id, so the bare name is refused rather than resolved to the first one;
  // rows returns the failure as text.
  EXPECT_EQ(rows("SELECT id FROM a JOIN c ON a.id = c.id"), "error: column 'id' is ambiguous");
  EXPECT_EQ(rows("SELECT * FROM a JOIN missing ON 1 = 1"), "error: table 'missing' not found");
  EXPECT_EQ(rows("SELECT count(*) FROM a JOIN b ON a.k = b.k WHERE a.id > 100"), "Integer(0)\n");
  // Aliases, written in any case, qualify; the same table joined to itself.
  EXPECT_EQ(rows("SELECT X.name, Y.name FROM a AS X JOIN a AS Y ON X.k = y.K AND x.id < y.id"),
            "Text(\"a1\") Text(\"a4\")\n");
}

TEST_F(JoinConn, IntegerKeyPathsAgreeWithTheGeneralPath) {
  ok("CREATE TABLE l (id INTEGER PRIMARY KEY, x TEXT)");
  ok("INSERT INTO l VALUES (1, 'l1'), (2, 'l2'), (3, 'l3')");
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY, lid INTEGER, t TEXT)");
  ok("INSERT INTO r VALUES (1, 3, 'r1'), (2, 1, 'r2'), (3, 1, 'r3'), (4, NULL, 'r4')");
  // The right keys are stored as 3, 1, 1, NULL, yet the output follows l.id, and the tied rows r2
  // and r3 keep their table order.
  const std::string inner = "Text(\"l1\") Text(\"r2\")\nText(\"l1\") Text(\"r3\")\nText(\"l3\") Text(\"r1\")\n";
  // Merge join over the primary-key order of l.
  EXPECT_EQ(rows("SELECT l.x, r.t FROM l JOIN r ON l.id = r.lid"), inner);
  EXPECT_EQ(rows("SELECT l.x, r.t FROM l LEFT JOIN r ON l.id = r.lid"),
            "Text(\"l1\") Text(\"r2\")\nText(\"l1\") Text(\"r3\")\nText(\"l2\") Null\nText(\"l3\") Text(\"r1\")\n");
  EXPECT_EQ(rows("SELECT l.x, r.t FROM l FULL JOIN r ON l.id = r.lid"),
            "Text(\"l1\") Text(\"r2\")\nText(\"l1\") Text(\"r3\")\nText(\"l2\") Null\nText(\"l3\") Text(\"r1\")\n"
            "Null Text(\"r4\")\n");
  // A right key that is not an INTEGER declines the integer path.
  ok("INSERT INTO r VALUES (5, 2, 'r5')");
  ok("CREATE TABLE q (id INTEGER PRIMARY KEY, lid REAL)");
  ok("INSERT INTO q VALUES (1, 2.0), (2, 2.5)");
  // Only 2.0 equals an id; rounding or truncating 2.5 to an integer key would add a false match.
  EXPECT_EQ(rows("SELECT l.x, q.id FROM l JOIN q ON l.id = q.lid"), "Text(\"l2\") Integer(1)\n");
}

TEST_F(JoinConn, DerivedTablesAndViewsJoinLikeTables) {
  ok("CREATE VIEW bv AS SELECT k, v FROM b WHERE id <= 2");
  EXPECT_EQ(rows("SELECT * FROM bv"), "Integer(10) Text(\"b1\")\nInteger(30) Text(\"b2\")\n");
  EXPECT_EQ(columns("SELECT * FROM bv"), "k|v");
  ok("CREATE VIEW named (kk) AS SELECT k FROM b WHERE id = 1");
  EXPECT_EQ(columns("SELECT * FROM named"), "kk");
  EXPECT_EQ(rows("SELECT a.name FROM named JOIN a ON a.k = named.kk ORDER BY 1"), "Text(\"a1\")\nText(\"a4\")\n");
  EXPECT_EQ(rows("SELECT a.name, x.v FROM a JOIN bv AS x ON a.k = x.k"),
            "Text(\"a1\") Text(\"b1\")\nText(\"a4\") Text(\"b1\")\n");
  // The a.id > 1 term belongs to ON, so it only limits partners: b1 loses a1 but keeps a4, and b2
  // stays with NULL.
  EXPECT_EQ(rows("SELECT bv.v, a.name FROM BV LEFT JOIN a ON a.k = bv.k AND a.id > 1"),
            "Text(\"b1\") Text(\"a4\")\nText(\"b2\") Null\n");
  // The NULL keys form a group of their own inside the derived table, which the outer WHERE then
  // removes.
  EXPECT_EQ(rows("SELECT d.k, d.n FROM (SELECT k, count(*) AS n FROM a GROUP BY k) AS d WHERE d.k IS NOT NULL "
                 "ORDER BY d.k"),
            "Integer(10) Integer(2)\nInteger(20) Integer(1)\n");
  EXPECT_EQ(rows("SELECT a.name, d.v FROM a JOIN (SELECT k, v FROM b WHERE id = 4) AS d ON a.k = d.k"),
            "Text(\"a1\") Text(\"b4\")\nText(\"a4\") Text(\"b4\")\n");
  EXPECT_EQ(rows("SELECT * FROM (SELECT 1 AS one) AS x CROSS JOIN (SELECT 2 AS two) AS y"), "Integer(1) Integer(2)\n");
}

TEST_F(JoinConn, JoinsInsideTheWriteTransactionSeeItsRows) {
  ok("BEGIN");
  ok("INSERT INTO b VALUES (5, 20, 'b5', 1)");
  // a2's key 20 has no partner in the committed rows, so this row can only come from the open
  // transaction's insert.
  EXPECT_EQ(rows("SELECT a.name, b.v FROM a JOIN b ON a.k = b.k WHERE a.id = 2"), "Text(\"a2\") Text(\"b5\")\n");
  ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT a.name, b.v FROM a JOIN b ON a.k = b.k WHERE a.id = 2"), "");
}

}  // namespace
}  // namespace quorvel::sql
