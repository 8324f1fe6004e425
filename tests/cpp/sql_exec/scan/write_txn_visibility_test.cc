// Reads inside an open write transaction see the transaction's own inserts,
// updates and deletes by every access path; after COMMIT the read snapshot
// (with its fused operators) returns the same rows.
#include "sql/exec/fts/fts_register.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Seeds tables that are indexed in several ways, changes them inside one open transaction, and
// compares the rendered rows of many statements with literal text. SetUp commits the starting
// rows; change() then opens the transaction and leaves it open, so the test that calls it decides
// between COMMIT and ROLLBACK. Expected texts are worked out from the state after both steps: t
// holds ids 1, 2 and 4 with a = 10, 25 and 40, and p holds (1,2), (1,3), (2,1) and (3,1). Editing
// a seed row or a change therefore alters expectations throughout the tests. The batch test builds
// its own table and does not call change().
class WriteTxnVisibility : public SqlConnFixture {
 protected:
  // No BEGIN is issued here, so these rows are committed before a test opens its transaction and
  // form the old state its reads must not return.
  void SetUp() override {
    // Other tests of this binary may have taken the inverted-index writer away.
    register_full_text_support();
    // Each column serves a different kind of read: id the primary key, a the ordinary index, doc
    // the gin index, body the fts index and e the vector ordering. b has no index, so a filter on
    // it has to look at the rows.
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, doc JSONB, body TEXT, e VECTOR(2))");
    ok("CREATE INDEX t_a ON t (a)");
    ok("CREATE INDEX t_doc ON t USING gin (doc)");
    ok("CREATE INDEX t_body ON t USING fts (body)");
    // The two-column key lets a condition on k1 alone select several rows by key prefix.
    ok("CREATE TABLE p (k1 INTEGER, k2 INTEGER, val TEXT, PRIMARY KEY (k1, k2))");
    // n is the primary key, so a test that collects values here has to insert distinct ones.
    ok("CREATE TABLE log (n INTEGER PRIMARY KEY)");
    ok("CREATE VIEW big AS SELECT id, a FROM t WHERE a > 15");
    // The words overlap on purpose: 'fox' is in rows 1 and 2 and 'frog' in row 3. After change()
    // 'fox' must find only row 1 and 'frog' only the inserted row 4, so a stale or missing index
    // entry alters a result.
    ok("INSERT INTO t VALUES (1, 10, 'x', CAST('{\"k\": 1}' AS JSONB), 'red fox', CAST('[1, 0]' AS VECTOR(2))), "
       "(2, 20, 'y', CAST('{\"k\": 2}' AS JSONB), 'blue fox', CAST('[2, 0]' AS VECTOR(2))), "
       "(3, 30, 'z', CAST('{\"k\": 3}' AS JSONB), 'green frog', CAST('[3, 0]' AS VECTOR(2)))");
    ok("INSERT INTO p VALUES (1, 1, 'a'), (1, 2, 'b'), (2, 1, 'c'), (3, 1, 'e')");
  }
  // The transaction's changes: one insert, one update (every indexed column), one delete per table.
  void change() {
    ok("BEGIN");
    ok("INSERT INTO t VALUES (4, 40, 'w', CAST('{\"k\": 1}' AS JSONB), 'red frog', CAST('[0, 0]' AS VECTOR(2)))");
    // Moving a from 20 to 25 makes both lookups telling: a = 20 must find nothing and a = 25 must
    // find row 2.
    ok("UPDATE t SET a = 25, b = 'yy', doc = CAST('{\"k\": 9}' AS JSONB), body = 'gray wolf', "
       "e = CAST('[5, 5]' AS VECTOR(2)) WHERE id = 2");
    ok("DELETE FROM t WHERE id = 3");
    // Runs after all three changes to t, so a trigger on this insert reads t in its final state.
    // Moving it earlier would change what the audit trigger records.
    ok("INSERT INTO p VALUES (1, 3, 'd')");
    ok("DELETE FROM p WHERE k1 = 1 AND k2 = 1");
    ok("UPDATE p SET val = 'cc' WHERE k1 = 2");
  }
};

// path only labels a failure message. expected has one line per row, each ending in a newline, and
// is empty when no row is returned.
struct VisibilityCase {
  const char* path;
  const char* sql;
  const char* expected;
};

// Every access path and operator a single SELECT can take.
const VisibilityCase kSelects[] = {
    {"pk point, inserted", "SELECT id, a, b FROM t WHERE id = 4", "Integer(4) Integer(40) Text(\"w\")\n"},
    {"pk point, updated", "SELECT id, a, b FROM t WHERE id = 2", "Integer(2) Integer(25) Text(\"yy\")\n"},
    {"pk point, deleted", "SELECT id FROM t WHERE id = 3", ""},
    {"pk range", "SELECT id, a FROM t WHERE id >= 2 ORDER BY id", "Integer(2) Integer(25)\nInteger(4) Integer(40)\n"},
    {"pk range, limit", "SELECT id FROM t WHERE id > 1 LIMIT 1", "Integer(2)\n"},
    {"pk prefix", "SELECT k2, val FROM p WHERE k1 = 1", "Integer(2) Text(\"b\")\nInteger(3) Text(\"d\")\n"},
    {"pk prefix, updated", "SELECT val FROM p WHERE k1 = 2", "Text(\"cc\")\n"},
    {"index, inserted", "SELECT id FROM t WHERE a = 40", "Integer(4)\n"},
    {"index, old value", "SELECT id FROM t WHERE a = 20", ""},
    {"index, new value", "SELECT id FROM t WHERE a = 25", "Integer(2)\n"},
    {"index, deleted", "SELECT id FROM t WHERE a = 30", ""},
    {"index range", "SELECT id, a FROM t WHERE a > 15 ORDER BY a", "Integer(2) Integer(25)\nInteger(4) Integer(40)\n"},
    {"gin", "SELECT id FROM t WHERE doc @> CAST('{\"k\": 1}' AS JSONB) ORDER BY id", "Integer(1)\nInteger(4)\n"},
    {"gin, old value", "SELECT id FROM t WHERE doc @> CAST('{\"k\": 2}' AS JSONB)", ""},
    {"gin, new value", "SELECT id FROM t WHERE doc @> CAST('{\"k\": 9}' AS JSONB)", "Integer(2)\n"},
    {"fts", "SELECT id FROM t WHERE body @@ to_tsquery('fox') ORDER BY id", "Integer(1)\n"},
    {"fts, inserted", "SELECT id FROM t WHERE body @@ to_tsquery('frog')", "Integer(4)\n"},
    {"fts, updated", "SELECT id FROM t WHERE body @@ to_tsquery('wolf')", "Integer(2)\n"},
    {"full scan", "SELECT id FROM t WHERE b > 'w' ORDER BY id", "Integer(1)\nInteger(2)\n"},
    {"full scan, two columns", "SELECT id FROM t WHERE a + id > 20 ORDER BY id", "Integer(2)\nInteger(4)\n"},
    {"projection", "SELECT id, b FROM t", "Integer(1) Text(\"x\")\nInteger(2) Text(\"yy\")\nInteger(4) Text(\"w\")\n"},
    {"projection, filtered", "SELECT id FROM t WHERE a >= 25", "Integer(2)\nInteger(4)\n"},
    {"count", "SELECT COUNT(*) FROM t", "Integer(3)\n"},
    {"count, composite key", "SELECT COUNT(*) AS n FROM p", "Integer(4)\n"},
    {"aggregate", "SELECT SUM(a), MIN(b), MAX(a), AVG(a) FROM t", "Integer(75) Text(\"w\") Integer(40) Real(25)\n"},
    {"aggregate, filtered", "SELECT COUNT(*), SUM(a) FROM t WHERE a > 15", "Integer(2) Integer(65)\n"},
    {"group by", "SELECT k1, COUNT(*) FROM p GROUP BY k1 ORDER BY k1",
     "Integer(1) Integer(2)\nInteger(2) Integer(1)\nInteger(3) Integer(1)\n"},
    {"top-k", "SELECT id FROM t ORDER BY a DESC LIMIT 2", "Integer(4)\nInteger(2)\n"},
    {"top-k, key order", "SELECT id FROM t ORDER BY id LIMIT 2", "Integer(1)\nInteger(2)\n"},
    {"top-k, filtered", "SELECT b FROM t WHERE id < 5 ORDER BY b LIMIT 2", "Text(\"w\")\nText(\"x\")\n"},
    {"distinct", "SELECT DISTINCT k1 FROM p", "Integer(1)\nInteger(2)\nInteger(3)\n"},
    {"vector top-k", "SELECT id FROM t ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 2", "Integer(4)\nInteger(1)\n"},
    {"view", "SELECT id FROM big ORDER BY id", "Integer(2)\nInteger(4)\n"},
    {"view, aggregate", "SELECT COUNT(*) FROM big", "Integer(2)\n"},
    {"scalar subquery", "SELECT id FROM t WHERE a = (SELECT MAX(a) FROM t)", "Integer(4)\n"},
    {"in subquery", "SELECT id FROM t WHERE id IN (SELECT k1 FROM p) ORDER BY id", "Integer(1)\nInteger(2)\n"},
    {"correlated exists", "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM p WHERE p.k1 = t.id AND p.k2 = 3)",
     "Integer(1)\n"},
    {"correlated scalar", "SELECT id, (SELECT COUNT(*) FROM p WHERE p.k1 = t.id) FROM t ORDER BY id",
     "Integer(1) Integer(2)\nInteger(2) Integer(1)\nInteger(4) Integer(0)\n"},
    {"join", "SELECT t.id, p.val FROM t JOIN p ON p.k1 = t.id ORDER BY t.id, p.k2",
     "Integer(1) Text(\"b\")\nInteger(1) Text(\"d\")\nInteger(2) Text(\"cc\")\n"},
    {"derived table", "SELECT COUNT(*) FROM (SELECT id FROM t WHERE a > 15) AS d", "Integer(2)\n"},
    {"cte", "WITH c AS (SELECT id FROM t WHERE id > 1) SELECT id FROM c ORDER BY id", "Integer(2)\nInteger(4)\n"},
};

TEST_F(WriteTxnVisibility, SelectsSeeTheTransactionsOwnChanges) {
  change();
  // One list serves both passes, so a read that differs between the open transaction and the
  // committed state fails in one of them. Queries without ORDER BY also pin the order in which
  // rows come back.
  for (const VisibilityCase& c : kSelects) EXPECT_EQ(rows(c.sql), c.expected) << "inside, " << c.path << ": " << c.sql;
  ok("COMMIT");
  for (const VisibilityCase& c : kSelects)
    EXPECT_EQ(rows(c.sql), c.expected) << "after commit, " << c.path << ": " << c.sql;
}

// Statements that run SELECTs inside the write transaction: INSERT ... SELECT,
// subqueries of UPDATE and DELETE, and trigger bodies.
TEST_F(WriteTxnVisibility, StatementsReadTheTransactionsOwnChanges) {
  ok("CREATE TABLE audit (n INTEGER PRIMARY KEY, s INTEGER)");
  // Fires on the single-row insert into p within change(), giving one audit row: count 3 and sum
  // 10 + 25 + 40 = 75. The committed rows would have summed to 60.
  ok("CREATE TRIGGER p_ins AFTER INSERT ON p BEGIN INSERT INTO audit SELECT COUNT(*), SUM(a) FROM t; END");
  change();
  EXPECT_EQ(rows("SELECT n, s FROM audit"), "Integer(3) Integer(75)\n");
  // Adds 25 and 40, where the committed rows would have given 20 and 30. The count added next is
  // 3, so the three keys stay distinct.
  ok("INSERT INTO log SELECT a FROM t WHERE a > 15");
  ok("INSERT INTO log SELECT COUNT(*) FROM t");
  EXPECT_EQ(rows("SELECT n FROM log ORDER BY n"), "Integer(3)\nInteger(25)\nInteger(40)\n");
  // Rows 1 and 2 have a below 30, so the subquery gives 2 and only (2,1) is updated.
  ok("UPDATE p SET val = 'top' WHERE k1 = (SELECT MAX(id) FROM t WHERE a < 30)");
  EXPECT_EQ(rows("SELECT k1, k2 FROM p WHERE val = 'top'"), "Integer(2) Integer(1)\n");
  // Only t row 1 has b = 'x', so (1,2) and (1,3) go, the second of them inserted by this same
  // transaction.
  ok("DELETE FROM p WHERE k1 IN (SELECT id FROM t WHERE b = 'x')");
  EXPECT_EQ(rows("SELECT k1, k2 FROM p ORDER BY k1, k2"), "Integer(2) Integer(1)\nInteger(3) Integer(1)\n");
  // Depends on the delete just before: p now has only k1 = 2 and 3, so t rows 1 and 4 go. Had the
  // k1 = 1 rows still been seen, row 1 would have stayed.
  ok("DELETE FROM t WHERE id NOT IN (SELECT k1 FROM p)");
  EXPECT_EQ(rows("SELECT id FROM t"), "Integer(2)\n");
  ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(3)\n");
}

// A limited read through an index whose next key part is the primary key
// fetches rows in batches; rows the transaction inserted, updated or deleted
// across the batch boundaries come out as a whole-table filter gives them.
TEST_F(WriteTxnVisibility, LimitedIndexReadAcrossBatches) {
  ok("CREATE TABLE wide (id INTEGER PRIMARY KEY, a INTEGER, k INTEGER)");
  ok("CREATE INDEX wide_a ON wide (a, id)");
  // Writes ids from..to in one INSERT, with a = id % 2 and k = id % 5; id 7 becomes (7, 1, 2).
  auto fill = [&](int from, int to) {
    std::string v;
    for (int i = from; i <= to; ++i) v += fmt::format("{}({}, {}, {})", i == from ? "" : ", ", i, i % 2, i % 5);
    ok("INSERT INTO wide VALUES " + v);
  };
  // Half the rows are committed and half belong to the transaction, and the DELETE and UPDATE
  // below touch both halves.
  fill(1, 200);
  ok("BEGIN");
  fill(201, 400);
  ok("DELETE FROM wide WHERE id % 7 = 0");
  // k is not in the index, so these entries still match a = 1 and the rows drop out only when k <>
  // 0 is tested on the row itself.
  ok("UPDATE wide SET k = 0 WHERE id % 9 = 0");
  // Of the 400 ids, 121 match. Limit 40 is met at id 129, among the committed rows, while 150 is
  // never met and the read runs to the end of the matching entries.
  for (int limit : {0, 1, 40, 150}) {
    std::string expected;
    int n = 0;
    for (int id = 1; id <= 400 && n < limit; ++id) {
      // Mirrors the statements above: even ids have a = 0, multiples of 7 are deleted, multiples
      // of 9 had k set to 0, and multiples of 5 were filled with k = 0. Ids ascend because the
      // index orders by id within one a, which the query relies on, having no ORDER BY.
      if (id % 2 != 1 || id % 7 == 0 || id % 9 == 0 || id % 5 == 0) continue;
      expected += fmt::format("Integer({})\n", id);
      ++n;
    }
    const std::string sql = fmt::format("SELECT id FROM wide WHERE a = 1 AND k <> 0 LIMIT {}", limit);
    EXPECT_EQ(rows(sql), expected) << sql;
  }
}

// Names inside the write transaction: views over uncommitted rows (with a
// column list, nested at most 32 deep; a bare `SELECT *` over a table read
// alone is no level), CTEs before tables, and the errors that name the
// relation as written.
TEST_F(WriteTxnVisibility, RelationsAndNamesInsideTheWriteTransaction) {
  // Two names for three columns: the third keeps its own name, hence the header x|y|b.
  ok("CREATE VIEW named (x, y) AS SELECT id, a, b FROM t");
  ok("CREATE VIEW v0 AS SELECT id FROM t WHERE a > 15");
  // Naming id instead of * makes each view a level: v31 down to v0 is 32 and passes, while v32
  // makes 33 and the error names v0, where the limit is crossed.
  for (int i = 1; i <= 32; ++i) ok(fmt::format("CREATE VIEW v{} AS SELECT id FROM v{}", i, i - 1));
  ok("CREATE VIEW i0 AS SELECT * FROM t WHERE a > 15");
  // i0 reads t alone and is no level, so i32 down to i1 is 32 and passes. i33 is one too many, and
  // the error names i1.
  for (int i = 1; i <= 33; ++i) ok(fmt::format("CREATE VIEW i{} AS SELECT * FROM i{}", i, i - 1));
  // Joined, i0 is expanded and counts.
  ok("CREATE VIEW j1 AS SELECT i0.id FROM i0 JOIN t ON t.id = i0.id");
  // j31 down to j1 is 31 levels and the joined i0 is the 32nd, so j32 fails at i0.
  for (int i = 2; i <= 32; ++i) ok(fmt::format("CREATE VIEW j{} AS SELECT * FROM j{}", i, i - 1));
  change();
  // Hides the file's struct of the same name within this test; here expected begins with a line of
  // column names, or is the whole error text.
  struct VisibilityCase {
    const char* sql;
    const char* expected;
  };
  const VisibilityCase cases[] = {
      {"SELECT * FROM named WHERE x = 4", "x|y|b\nInteger(4) Integer(40) Text(\"w\")\n"},
      {"SELECT id FROM v31 ORDER BY id", "id\nInteger(2)\nInteger(4)\n"},
      {"SELECT id FROM v32", "error: circular or too deeply nested view reference: 'v0'"},
      {"SELECT count(*) FROM i32", "COUNT(*)\nInteger(2)\n"},
      {"SELECT id FROM i33", "error: circular or too deeply nested view reference: 'i1'"},
      {"SELECT id FROM j31 ORDER BY id", "id\nInteger(2)\nInteger(4)\n"},
      {"SELECT id FROM j32", "error: circular or too deeply nested view reference: 'i0'"},
      {"SELECT COUNT(*) FROM v31", "COUNT(*)\nInteger(2)\n"},
      {"WITH t AS (SELECT 7 AS id) SELECT id FROM t", "id\nInteger(7)\n"},
      {"SELECT * FROM Foo", "error: table 'Foo' not found"},
      {"SELECT * FROM Foo JOIN generate_series(1, 2) ON TRUE",
       "error: unsupported: table function on the right side of JOIN: generate_series"},
  };
  for (const VisibilityCase& c : cases) {
    const std::string r = rows(c.sql);
    // Column names are asked for only when the statement succeeded; an error is compared by
    // itself.
    EXPECT_EQ(r.rfind("error", 0) == 0 ? r : columns(c.sql) + "\n" + r, c.expected) << c.sql;
  }
  // The refused SELECTs above must leave the transaction usable, and a view chain at the full
  // depth must also work as the source of an INSERT.
  ok("INSERT INTO log SELECT id FROM v31");
  EXPECT_EQ(rows("SELECT n FROM log ORDER BY n"), "Integer(2)\nInteger(4)\n");
}

}  // namespace
}  // namespace quorvel::sql
