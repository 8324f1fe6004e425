// EXPLAIN and EXPLAIN ANALYZE through a connection: the lines of each
// statement kind, CTEs, set operations, views and joins, the access-path
// lines with their literals, and the measured figures of ANALYZE.
#include <regex>

#include "sql/exec/scan/ann_topk.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

// Checks the text EXPLAIN and EXPLAIN ANALYZE return for SQL sent through a live connection. The
// constructor fills a three-row table t, which is where the rows=3 and "of 3 rows" figures come
// from, and plan() turns a result or an error into one string, so plans and refusals are compared
// alike. Tables, indexes and views that a test adds first decide which access path its expected
// lines name. Plain EXPLAIN cases compare exact text, while most ANALYZE cases use regular
// expressions because the elapsed time varies between runs.
class ExplainTest : public SqlConnFixture {
 protected:
  ExplainTest() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    ok("INSERT INTO t VALUES (1, 10, 'x'), (2, 20, 'y'), (3, 30, 'z')");
  }
  // The plan lines joined by "\n", or "error: ...".
  std::string plan(std::string_view sql) {
    // A failed query becomes ordinary text here, so a case table can hold an expected error beside
    // expected plans without a separate helper.
    auto r = conn_->query(sql, {});
    if (!r) return "error: " + r.error().text();
    // This check does not stop the helper: with another column name the test is marked failed, but
    // the rows are still joined and returned. It also means that plan() suits EXPLAIN statements,
    // or statements expected to fail, and not a SELECT that succeeds.
    EXPECT_EQ(r->columns, std::vector<std::string>{"plan"});
    std::vector<std::string> lines;
    for (const auto& row : r->rows) lines.emplace_back(row[0].as_text());
    return fmt::format("{}", fmt::join(lines, "\n"));
  }
};

// One case for each statement kind and access path. The plans describe without executing: the
// UPDATE case still reports 3 rows after two EXPLAIN INSERT cases, and the VALUES case is planned
// although its rows give one value for a table of three columns.
TEST_F(ExplainTest, LinesPerStatementKind) {
  // The tables u, f and j stay empty, so their lines end in 0 rows. Their key types differ in
  // order to show how a text, a REAL and an integer literal are printed in a search line.
  ok("CREATE TABLE u (k TEXT PRIMARY KEY, r REAL)");
  ok("CREATE TABLE f (r REAL PRIMARY KEY)");
  ok("CREATE TABLE j (id INTEGER PRIMARY KEY, t_id INTEGER)");
  // This index turns a = 10 from a filtered scan into a search. Selecting id and a is COVERING,
  // while SELECT * also needs b, which the index does not hold, and loses that word.
  ok("CREATE INDEX t_a ON t (a)");
  struct Case {
    const char* sql;
    const char* lines;
  };
  // Lines follow the order of evaluation: access path, filter, grouping, sort, offset, limit.
  // Table names and aliases are printed in lower case and an alias equal to the table name is
  // dropped, so "t AS T" prints as t and "t AS X" as "t AS x". The ALTER TABLE line and the
  // not-found error keep the spelling of the statement.
  const Case cases[] = {
      {"EXPLAIN SELECT 1", "CONSTANT ROW"},
      {"EXPLAIN SELECT * FROM T WHERE id = 5", "SEARCH TABLE t USING PRIMARY KEY (id = 5) of 3 rows"},
      {"EXPLAIN SELECT * FROM t AS T", "SCAN TABLE t rows=3"},
      {"EXPLAIN SELECT * FROM t AS X", "SCAN TABLE t AS x rows=3"},
      {"EXPLAIN SELECT * FROM t WHERE b > 'q'", "SCAN TABLE t rows=3\nFILTER"},
      {"EXPLAIN SELECT id, a FROM t WHERE a = 10", "SEARCH TABLE t USING INDEX t_a (a = ?) of 3 rows COVERING"},
      {"EXPLAIN SELECT * FROM t WHERE a = 10", "SEARCH TABLE t USING INDEX t_a (a = ?) of 3 rows"},
      {"EXPLAIN SELECT * FROM u WHERE k = 'it''s'", "SEARCH TABLE u USING PRIMARY KEY (k = 'it's') of 0 rows"},
      {"EXPLAIN SELECT * FROM f WHERE r = 1.5", "SEARCH TABLE f USING PRIMARY KEY (r = 1.5) of 0 rows"},
      {"EXPLAIN SELECT * FROM f WHERE r = 3", "SEARCH TABLE f USING PRIMARY KEY (r = 3) of 0 rows"},
      {"EXPLAIN SELECT * FROM f WHERE r >= 0 AND r < 0.1",
       "SEARCH TABLE f USING PRIMARY KEY RANGE (r >= -0, r < 0.1) of 0 rows"},
      {"EXPLAIN SELECT * FROM t ORDER BY a + 0 LIMIT 10 OFFSET 5", "SCAN TABLE t rows=3\nSORT\nOFFSET 5\nLIMIT 10"},
      {"EXPLAIN SELECT * FROM t LIMIT 'x'", "SCAN TABLE t rows=3\nLIMIT"},
      {"EXPLAIN SELECT DISTINCT a, COUNT(*) FROM t GROUP BY a", "SCAN TABLE t rows=3\nGROUP BY\nDISTINCT"},
      {"EXPLAIN SELECT id, ROW_NUMBER() OVER (ORDER BY a) FROM t", "SCAN TABLE t rows=3\nWINDOW"},
      {"EXPLAIN SELECT * FROM t WHERE a IN (SELECT t_id FROM j) AND EXISTS (SELECT 1 FROM j)",
       "SCAN TABLE t rows=3\nFILTER\nSUBQUERY\nSUBQUERY"},
      {"EXPLAIN SELECT * FROM t JOIN j ON t.id = j.t_id LEFT JOIN u AS U2 ON u2.k = t.b",
       "SCAN TABLE t rows=3\nSCAN TABLE j rows=0\nSCAN TABLE u AS u2 rows=0\nLEFT JOIN"},
      {"EXPLAIN SELECT * FROM t CROSS JOIN j WHERE t.a = (SELECT MAX(t_id) FROM j)",
       "SCAN TABLE t rows=3\nSCAN TABLE j rows=0\nCROSS JOIN\nSUBQUERY\nSUBQUERY"},
      {"EXPLAIN SELECT * FROM missing", "error: table 'missing' not found"},
      {"EXPLAIN INSERT INTO T VALUES (1), (2), (3)", "INSERT INTO t (3 rows)"},
      {"EXPLAIN INSERT INTO T WITH s AS (SELECT * FROM t) SELECT * FROM s",
       "INSERT INTO t ... SELECT\n  WITH s AS\n    SCAN TABLE t rows=3\nSCAN CTE s"},
      {"EXPLAIN UPDATE t SET a = 1 WHERE id = 2", "UPDATE SEARCH TABLE t USING PRIMARY KEY (id = 2) of 3 rows"},
      {"EXPLAIN DELETE FROM t WHERE a = 10", "DELETE FROM SEARCH TABLE t USING INDEX t_a (a = ?) of 3 rows"},
      {"EXPLAIN DELETE FROM t", "DELETE FROM SCAN TABLE t rows=3"},
      {"EXPLAIN DELETE FROM Missing", "error: table 'Missing' not found"},
      {"EXPLAIN CREATE VIEW Vw AS SELECT 1", "CREATE VIEW vw"},
      {"EXPLAIN DROP VIEW Vw", "DROP VIEW vw"},
      {"EXPLAIN ALTER TABLE T ADD COLUMN c INTEGER", "ALTER TABLE T ADD COLUMN c"},
      {"EXPLAIN ALTER TABLE t RENAME COLUMN a TO aa", "ALTER TABLE t RENAME COLUMN a TO aa"},
      {"EXPLAIN ALTER TABLE t DISABLE TRIGGER ALL", "ALTER TABLE t DISABLE TRIGGER ALL"},
      {"EXPLAIN CREATE TABLE z (id INTEGER PRIMARY KEY)", "error: unsupported: EXPLAIN for this statement type"},
      {"EXPLAIN BEGIN", "error: unsupported: EXPLAIN for this statement type"},
  };
  // The SQL is streamed into the failure message because the cases share this one line, and EXPECT
  // lets the remaining cases run after a mismatch.
  for (const Case& c : cases) EXPECT_EQ(plan(c.sql), c.lines) << c.sql;
}

// Covers nesting: the body of a CTE and the arms of a set operation are indented two spaces
// further than the line that owns them, so the indentation is part of what is compared.
TEST_F(ExplainTest, CtesSetOperationsAndViews) {
  EXPECT_EQ(plan("EXPLAIN WITH a AS (SELECT * FROM t), b AS (SELECT id FROM t WHERE id = 1) "
                 "SELECT * FROM a JOIN b ON a.id = b.id ORDER BY 1 LIMIT 2"),
            "WITH a AS\n  SCAN TABLE t rows=3\nWITH b AS\n  SEARCH TABLE t USING PRIMARY KEY (id = 1) of 3 rows\n"
            "SCAN CTE a\nSCAN CTE b\nNESTED LOOP\nSORT\nLIMIT");
  // Set operations group from the left, so the first UNION is an operand of the UNION ALL. Its two
  // searches therefore sit four spaces deep, and the third arm, which reads no table, sits two
  // deep.
  EXPECT_EQ(plan("EXPLAIN SELECT id FROM t WHERE id = 1 UNION SELECT id FROM t WHERE id = 2 "
                 "UNION ALL SELECT 3"),
            "UNION ALL\n  UNION\n    SEARCH TABLE t USING PRIMARY KEY (id = 1) of 3 rows\n"
            "    SEARCH TABLE t USING PRIMARY KEY (id = 2) of 3 rows\n  CONSTANT ROW");
  // FILTER belongs to the second arm only; its place after the second scan is what tells the arms
  // apart.
  EXPECT_EQ(plan("EXPLAIN SELECT a FROM t EXCEPT SELECT a FROM t WHERE a > 10"),
            "EXCEPT\n  SCAN TABLE t rows=3\n  SCAN TABLE t rows=3\n  FILTER");
  // The two views differ in one clause that matters: v only filters, so its query is merged into
  // the outer one and the plan names t, whereas vo has an ORDER BY and is read as a unit, SCAN
  // VIEW vo.
  ok("CREATE VIEW v AS SELECT * FROM t WHERE a > 1");
  ok("CREATE VIEW vo AS SELECT * FROM t ORDER BY a");
  // The outer condition on id reaches the primary key of t through the view. The search line
  // stands alone: the view's own a > 1 adds no FILTER line here, though it does in the scan below.
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM v WHERE id = 2"),
            "SEARCH TABLE t AS v USING PRIMARY KEY (id = 2) of 3 rows");
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM V AS w"), "SCAN TABLE t AS w rows=3\nFILTER");
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM vo ORDER BY id LIMIT 1"), "SCAN VIEW vo\nSORT\nLIMIT");
  // A derived table is read as the rows its query produced.
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM (SELECT a FROM t) AS D"), "SCAN SUBQUERY d");
  // Grouping, sorting and limiting come after the join line, since they work on joined rows. The
  // limit is printed without its count here, unlike the single-table pipeline plans that print
  // LIMIT 10.
  EXPECT_EQ(plan("EXPLAIN SELECT d.a, count(*) FROM (SELECT a FROM t) AS d JOIN t ON t.a = d.a GROUP BY d.a "
                 "ORDER BY 1 LIMIT 2"),
            "SCAN SUBQUERY d\nSCAN TABLE t rows=3\nNESTED LOOP\nGROUP BY\nSORT\nLIMIT");
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM t LEFT JOIN (SELECT a FROM t) AS d ON d.a = t.a"),
            "SCAN TABLE t rows=3\nSCAN SUBQUERY d\nLEFT JOIN");
  // The CTE is listed once at statement level even though only the derived table reads it; the
  // derived table's inner plan is not expanded.
  EXPECT_EQ(plan("EXPLAIN WITH c AS (SELECT * FROM t) SELECT * FROM (SELECT * FROM c) d"),
            "WITH c AS\n  SCAN TABLE t rows=3\nSCAN SUBQUERY d");
  // A LATERAL item has no ON condition and is listed as a CROSS JOIN, although its query reads t.a
  // from the row on its left.
  EXPECT_EQ(plan("EXPLAIN SELECT d.x FROM t, LATERAL (SELECT t.a + 1 AS x) d"),
            "SCAN TABLE t rows=3\nSCAN SUBQUERY d\nCROSS JOIN");
}

// A derived table whose query fails fails the EXPLAIN with the statement's
// own error; a FROM function is not a table EXPLAIN knows.
TEST_F(ExplainTest, FailingDerivedTables) {
  for (const char* sql : {"SELECT * FROM (SELECT * FROM nosuch) a", "SELECT * FROM (SELECT nosuchcol FROM t) a",
                          "SELECT * FROM t JOIN (SELECT * FROM nosuch) a ON true",
                          "SELECT * FROM (SELECT * FROM (SELECT nosuchcol FROM t) b) a",
                          "WITH c AS (SELECT 1 AS k) SELECT * FROM (SELECT k FROM c JOIN nosuch ON true) a",
                          "SELECT * FROM t, LATERAL (SELECT nosuchcol FROM t AS u) a"}) {
    auto run = conn_->query(sql, {});
    // Stops the test if the statement succeeds, because the next line reads its error. The
    // expected text is taken from this real run, so the check is that both routes report the same
    // error, whatever its wording.
    ASSERT_FALSE(run) << sql;
    EXPECT_EQ(plan(std::string("EXPLAIN ") + sql), "error: " + run.error().text()) << sql;
  }
  // The function name is looked up as a table name, both directly in FROM and inside a derived
  // table, which gives the same error at either depth.
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM generate_series(1, 3)"), "error: table 'generate_series' not found");
  EXPECT_EQ(plan("EXPLAIN SELECT * FROM (SELECT * FROM generate_series(1, 3)) a"),
            "error: table 'generate_series' not found");
}

// The label of the fused operator the dispatcher would run, over the access
// line; everything else shows the pipeline's lines.
TEST_F(ExplainTest, FusedShapeLabels) {
  // In this test t has no secondary index, so conditions on a leave it to the fused scans; k has
  // the same columns plus an index on a, to show the index path being chosen instead.
  ok("CREATE TABLE vt (id INTEGER PRIMARY KEY, v VECTOR(3), n INTEGER)");
  ok("CREATE TABLE k (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  ok("CREATE INDEX k_a ON k (a)");
  struct Case {
    const char* sql;
    const char* lines;
  };
  // A fused label absorbs its filter, so no FILTER line follows it, and a LIMIT after it has no
  // count. Near misses mark the borders: the top-k scan takes a single BETWEEN condition but not
  // two conditions joined by AND, and a vector ordering must be ascending with a positive limit.
  const Case cases[] = {
      {"SELECT COUNT(*) AS n FROM t", "COUNT(*) FROM CATALOG over SCAN TABLE t rows=3"},
      {"SELECT COUNT(*) FROM t LIMIT 1 OFFSET 0", "COUNT(*) FROM CATALOG over SCAN TABLE t rows=3\nLIMIT"},
      {"SELECT COUNT(*) FROM t WHERE a > 10", "STREAM AGGREGATE (fused scan+aggregate) over SCAN TABLE t rows=3"},
      {"SELECT SUM(a), MIN(b), AVG(id) FROM t", "STREAM AGGREGATE (fused scan+aggregate) over SCAN TABLE t rows=3"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a ORDER BY a DESC",
       "STREAM GROUP BY (fused scan+group) over SCAN TABLE t rows=3"},
      {"SELECT * FROM vt ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 2 OFFSET 1",
       "VECTOR TOP-K (exact, streaming) over SCAN TABLE vt rows=0\nLIMIT"},
      {"SELECT id FROM vt WHERE n > 1 ORDER BY v <=> CAST('[1, 0, 0]' AS VECTOR(3)) LIMIT 2",
       "VECTOR TOP-K (exact, streaming) over SCAN TABLE vt rows=0\nLIMIT"},
      {"SELECT * FROM t ORDER BY b DESC LIMIT 2",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=3\nLIMIT"},
      {"SELECT b FROM t AS x WHERE a BETWEEN 1 AND 20 ORDER BY id LIMIT 1",
       "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t AS x rows=3\nLIMIT"},
      // Shapes the fused operators do not take.
      {"SELECT COUNT(*), a FROM t", "SCAN TABLE t rows=3"},
      {"SELECT a, COUNT(*) FROM t GROUP BY a LIMIT 5", "SCAN TABLE t rows=3\nGROUP BY\nLIMIT 5"},
      {"SELECT * FROM vt ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) DESC LIMIT 2",
       "SCAN TABLE vt rows=0\nSORT\nLIMIT 2"},
      // A LIMIT of 0 or below keeps no row: not a top-k.
      {"SELECT * FROM vt ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 0",
       "SCAN TABLE vt rows=0\nSORT\nLIMIT 0"},
      {"SELECT id FROM vt ORDER BY v <=> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT -1 OFFSET 1",
       "SCAN TABLE vt rows=0\nSORT\nOFFSET 1\nLIMIT -1"},
      {"SELECT * FROM t ORDER BY b LIMIT 2 + a", "SCAN TABLE t rows=3\nSORT\nLIMIT"},
      {"SELECT * FROM t WHERE a > 1 AND b < 'z' ORDER BY b LIMIT 2", "SCAN TABLE t rows=3\nFILTER\nSORT\nLIMIT 2"},
      {"SELECT COUNT(*) FROM t WHERE a > (SELECT 1)", "SCAN TABLE t rows=3\nFILTER\nSUBQUERY"},
      // Unlabelled fused paths and the projection scan show the pipeline.
      {"SELECT DISTINCT b FROM t", "SCAN TABLE t rows=3\nDISTINCT"},
      {"SELECT id, b FROM t WHERE a = 10", "SCAN TABLE t rows=3\nFILTER"},
      // A key or index path wins over the fused scans.
      {"SELECT * FROM t WHERE id = 2 ORDER BY b LIMIT 1",
       "SEARCH TABLE t USING PRIMARY KEY (id = 2) of 3 rows\nSORT\nLIMIT 1"},
      {"SELECT COUNT(*) FROM k WHERE a = 1", "SEARCH TABLE k USING INDEX k_a (a = ?) of 0 rows"},
      {"SELECT COUNT(*) FROM k", "COUNT(*) FROM CATALOG over SCAN TABLE k rows=0"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(fmt::format("EXPLAIN {}", c.sql)), c.lines) << c.sql;

  // An ANN index of the column's metric takes the distance ordering, also
  // when its filter columns have a B-tree index; not inside the write
  // transaction, whose rows the index does not see.
  ok("CREATE TABLE av (id INTEGER PRIMARY KEY, v VECTOR(3), g INTEGER, note TEXT)");
  // Listing g in filters is what lets the g = 4 case keep the ANN operator. The note column is not
  // listed, so its LIKE condition falls back to the exact vector scan.
  ok("CREATE INDEX av_ann ON av USING ann (v) WITH (metric = 'l2', filters = 'g')");
  // With this index the g = 4 case names av_g in its access line, while the label in front remains
  // ANN TOP-K.
  ok("CREATE INDEX av_g ON av (g)");
  // The last case fails already at EXPLAIN: a query vector of 2 dimensions is checked against the
  // column's 3 while the plan is being made.
  const Case ann_cases[] = {
      {"SELECT id FROM av ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 2",
       "ANN TOP-K (approximate index) over SCAN TABLE av rows=0\nLIMIT"},
      {"SELECT id FROM av WHERE g = 4 ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 2",
       "ANN TOP-K (approximate index) over SEARCH TABLE av USING INDEX av_g (g = ?) of 0 rows\nLIMIT"},
      {"SELECT id FROM av WHERE note LIKE 'x%' ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 2",
       "VECTOR TOP-K (exact, streaming) over SCAN TABLE av rows=0\nLIMIT"},
      // Another metric than the index's.
      {"SELECT id FROM av ORDER BY v <=> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 2",
       "VECTOR TOP-K (exact, streaming) over SCAN TABLE av rows=0\nLIMIT"},
      {"SELECT COUNT(*) FROM av", "COUNT(*) FROM CATALOG over SCAN TABLE av rows=0"},
      {"SELECT id FROM av ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 0", "SCAN TABLE av rows=0\nSORT\nLIMIT 0"},
      {"SELECT id FROM av ORDER BY v <-> CAST('[1, 2]' AS VECTOR(2)) LIMIT 2",
       "error: invalid value: ANN query vector dim 2 does not match column dim 3 (column av.v)"},
  };
  for (const Case& c : ann_cases) EXPECT_EQ(plan(fmt::format("EXPLAIN {}", c.sql)), c.lines) << c.sql;
  ok("BEGIN");
  EXPECT_EQ(plan("EXPLAIN SELECT id FROM av ORDER BY v <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 2"),
            "VECTOR TOP-K (exact, streaming) over SCAN TABLE av rows=0\nLIMIT");
  ok("ROLLBACK");

  // ANALYZE appends the figures to the labelled line.
  const std::string analyzed = plan("EXPLAIN ANALYZE SELECT SUM(a) FROM t");
  // regex_match must cover the whole string and a dot does not match a newline, so this also
  // proves that the plan is a single line. The gap before emitted leaves room for other figures;
  // SUM without GROUP BY yields one row, hence emitted=1.
  EXPECT_TRUE(std::regex_match(analyzed, std::regex(R"(STREAM AGGREGATE \(fused scan\+aggregate\) over SCAN TABLE t )"
                                                    R"(rows=3 \(actual time=\d+\.\d{3}ms.* emitted=1\))")))
      << analyzed;
}

// ANALYZE executes the statement, so this test checks both the printed figures and what is left in
// the table afterwards.
TEST_F(ExplainTest, Analyze) {
  // Of the a values 10, 20 and 30, the condition a > 10 keeps two: three rows scanned, two
  // emitted. This pattern is searched for, not matched whole, so further plan lines may follow.
  const std::regex scanned(R"(SCAN TABLE t rows=3 \(actual time=\d+\.\d{3}ms scanned=3 emitted=2\))");
  const std::string line = plan("EXPLAIN ANALYZE SELECT * FROM t WHERE a > 10");
  EXPECT_TRUE(std::regex_search(line, scanned)) << line;
  const std::string none = plan("EXPLAIN ANALYZE SELECT 1");
  EXPECT_TRUE(std::regex_match(none, std::regex(R"(CONSTANT ROW \(actual time=\d+\.\d{3}ms emitted=1\))"))) << none;

  // A mutation really runs: committed in autocommit, undone by ROLLBACK.
  const std::string ins = plan("EXPLAIN ANALYZE INSERT INTO t VALUES (4, 40, 'w')");
  EXPECT_TRUE(std::regex_match(ins, std::regex(R"(INSERT INTO t \(1 rows\) \(actual time=\d+\.\d{3}ms.* emitted=1\))")))
      << ins;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(4)\n");
  ok("BEGIN");
  // Called only for its effect. The count goes from 4 to 5 inside the transaction and returns to 4
  // after the rollback.
  plan("EXPLAIN ANALYZE INSERT INTO t VALUES (5, 50, 'v')");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(5)\n");
  ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(4)\n");

  // Refusals come before anything runs.
  EXPECT_EQ(plan("EXPLAIN ANALYZE CREATE TABLE z (id INTEGER PRIMARY KEY)"),
            "error: unsupported: EXPLAIN for this statement type");
  // Shows that the refused CREATE TABLE left no table behind: reading z still fails.
  EXPECT_EQ(plan("SELECT * FROM z"), "error: table 'z' not found");
  // Only the prefix is compared, so the wording of this error is left open; a successful plan
  // would start with INSERT.
  EXPECT_EQ(plan("EXPLAIN ANALYZE INSERT INTO missing VALUES (1)").substr(0, 6), "error:");
  ok("BEGIN READ ONLY");
  EXPECT_EQ(plan("EXPLAIN ANALYZE INSERT INTO t VALUES (6, 60, 'u')"),
            "error: unsupported: cannot execute mutating statement inside a read-only transaction");
  // The same insert without ANALYZE is allowed in a read-only transaction, because it is described
  // and not run.
  EXPECT_EQ(plan("EXPLAIN INSERT INTO t VALUES (6, 60, 'u')"), "INSERT INTO t (1 rows)");
  ok("ROLLBACK");
  // Still the three initial rows plus the one committed insert, so neither the refused nor the
  // merely explained insert added a row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(4)\n");
}

}  // namespace
}  // namespace quorvel::sql
