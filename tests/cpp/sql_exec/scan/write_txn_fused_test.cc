// The fused operators inside the write transaction (COUNT(*) from the entry
// count, stream aggregate and group-by, top-k, exact vector top-k and plain
// projection) give the rows of the general path over the same uncommitted
// data; "WHERE TRUE" keeps every fused operator away from the twin query.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class WriteTxnFused : public SqlConnFixture {
 protected:
  void SetUp() override {
    // g, n, r and s repeat (groups, aggregates); u, w and the distances to
    // the query vectors below are distinct, so ordered results have no ties.
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, n INTEGER, r REAL, s TEXT COLLATE NOCASE, u INTEGER, "
       "w TEXT COLLATE NOCASE, e VECTOR(2))");
    std::string values;
    for (int i = 1; i <= 300; ++i) {
      values += fmt::format("{}({}, {}, {}, {}, '{}', {}, '{}{:04}', CAST('[{}, 0]' AS VECTOR(2)))", i == 1 ? "" : ", ",
                            i, i % 7 == 0 ? "NULL" : std::to_string(i % 5),
                            i % 11 == 0 ? "NULL" : std::to_string(i * 3 % 17),
                            i % 4 == 0 ? "NULL" : fmt::format("{}.5", i % 9), i % 2 ? "Ab" : "aB",
                            i == 150 ? "NULL" : std::to_string(i * 37 % 1009), i % 2 ? "k" : "K", i * 53 % 1009, i);
    }
    ok("INSERT INTO t VALUES " + values);
    // Uncommitted changes: new rows past the end and in the middle, updates, deletes.
    ok("BEGIN");
    ok("INSERT INTO t VALUES (301, 9, 100, 0.25, 'zz', 2000, 'A', CAST('[0.25, 0]' AS VECTOR(2))), "
       "(1000, NULL, NULL, NULL, 'A', -5, 'b', NULL)");
    ok("UPDATE t SET g = 8, n = -4, s = 'mid', u = u + 5000, w = 'Z' || w WHERE id BETWEEN 100 AND 120");
    ok("DELETE FROM t WHERE id % 10 = 3");
  }
};

TEST_F(WriteTxnFused, FusedOperatorsAgreeWithTheGeneralPath) {
  struct Pair {
    const char* fused;
    const char* general;
  };
  const Pair pairs[] = {
      {"SELECT COUNT(*) FROM t", "SELECT COUNT(*) FROM t WHERE TRUE"},
      {"SELECT COUNT(*), COUNT(n), SUM(n), AVG(n), MIN(s), MAX(r) FROM t",
       "SELECT COUNT(*), COUNT(n), SUM(n), AVG(n), MIN(s), MAX(r) FROM t WHERE TRUE"},
      {"SELECT SUM(r), MIN(n) FROM t WHERE n > 5", "SELECT SUM(r), MIN(n) FROM t WHERE n > 5 AND TRUE"},
      {"SELECT COUNT(*) FROM t WHERE n BETWEEN 2 AND 9", "SELECT COUNT(*) FROM t WHERE n BETWEEN 2 AND 9 AND TRUE"},
      {"SELECT g, COUNT(*), SUM(n), MAX(s) FROM t GROUP BY g ORDER BY g",
       "SELECT g, COUNT(*), SUM(n), MAX(s) FROM t WHERE TRUE GROUP BY g ORDER BY g"},
      {"SELECT g, AVG(r) FROM t GROUP BY g ORDER BY g DESC",
       "SELECT g, AVG(r) FROM t WHERE TRUE GROUP BY g ORDER BY g DESC"},
      {"SELECT g, COUNT(*) FROM t WHERE r < 4 GROUP BY g ORDER BY g",
       "SELECT g, COUNT(*) FROM t WHERE r < 4 AND TRUE GROUP BY g ORDER BY g"},
      {"SELECT id, u FROM t ORDER BY u DESC LIMIT 7", "SELECT id, u FROM t WHERE TRUE ORDER BY u DESC LIMIT 7"},
      {"SELECT id, u FROM t ORDER BY u LIMIT 4", "SELECT id, u FROM t WHERE TRUE ORDER BY u LIMIT 4"},
      {"SELECT id FROM t ORDER BY w LIMIT 5 OFFSET 3", "SELECT id FROM t WHERE TRUE ORDER BY w LIMIT 5 OFFSET 3"},
      {"SELECT w FROM t ORDER BY w DESC LIMIT 3", "SELECT w FROM t WHERE TRUE ORDER BY w DESC LIMIT 3"},
      {"SELECT id, u FROM t WHERE n < 3 ORDER BY u DESC NULLS FIRST LIMIT 9",
       "SELECT id, u FROM t WHERE n < 3 AND TRUE ORDER BY u DESC NULLS FIRST LIMIT 9"},
      {"SELECT id FROM t ORDER BY id LIMIT 4 OFFSET 2", "SELECT id FROM t WHERE TRUE ORDER BY id LIMIT 4 OFFSET 2"},
      {"SELECT id FROM t WHERE g = 8 ORDER BY id LIMIT 3", "SELECT id FROM t WHERE g = 8 AND TRUE ORDER BY id LIMIT 3"},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 3", "SELECT id FROM t WHERE TRUE ORDER BY id DESC LIMIT 3"},
      {"SELECT id FROM t ORDER BY n LIMIT 0", "SELECT id FROM t WHERE TRUE ORDER BY n LIMIT 0"},
      // The vector operator takes any WHERE: "+ 0" keeps it away instead.
      {"SELECT id FROM t WHERE e IS NOT NULL ORDER BY e <-> CAST('[1.4, 1]' AS VECTOR(2)) LIMIT 6",
       "SELECT id FROM t WHERE e IS NOT NULL ORDER BY (e <-> CAST('[1.4, 1]' AS VECTOR(2))) + 0 LIMIT 6"},
      {"SELECT id FROM t WHERE g = 1 ORDER BY e <-> CAST('[110.3, 0]' AS VECTOR(2)) LIMIT 4 OFFSET 1",
       "SELECT id FROM t WHERE g = 1 ORDER BY (e <-> CAST('[110.3, 0]' AS VECTOR(2))) + 0 LIMIT 4 OFFSET 1"},
      {"SELECT id, s, n FROM t", "SELECT id, s, n FROM t WHERE TRUE"},
      {"SELECT * FROM t WHERE n >= 10", "SELECT * FROM t WHERE n >= 10 AND TRUE"},
  };
  for (const Pair& p : pairs) {
    const std::string fused = rows(p.fused);
    EXPECT_EQ(fused, rows(p.general)) << p.fused;
    EXPECT_EQ(fused.rfind("error", 0), std::string::npos) << p.fused << ": " << fused;
  }
  // The same answers once committed, from the read snapshot's operators.
  std::vector<std::string> inside;
  for (const Pair& p : pairs) inside.push_back(rows(p.fused));
  ok("COMMIT");
  for (std::size_t i = 0; i < std::size(pairs); ++i) EXPECT_EQ(rows(pairs[i].fused), inside[i]) << pairs[i].fused;
}

// COUNT(*) from the transaction's current entry count: its name, OFFSET and
// LIMIT on the one row; shapes that are not a bare COUNT(*) go on down the chain.
TEST_F(WriteTxnFused, CountStarFromTheEntryCount) {
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) AS n FROM t", "n\nInteger(272)\n"},
      {"SELECT COUNT(*) FROM t", "COUNT(*)\nInteger(272)\n"},
      {"SELECT DISTINCT COUNT(*) FROM t", "COUNT(*)\nInteger(272)\n"},
      {"SELECT COUNT(*) + 0 FROM t", "COUNT(*) + 0\nInteger(272)\n"},
      {"SELECT COUNT(*) FROM t OFFSET 1", "COUNT(*)\n"},
      {"SELECT COUNT(*) FROM t LIMIT 0", "COUNT(*)\n"},
      {"SELECT COUNT(*) FROM t LIMIT -1", "COUNT(*)\n"},
      {"SELECT COUNT(*) FROM t WHERE id > 290", "COUNT(*)\nInteger(11)\n"},
      {"SELECT SUM(n) FROM t OFFSET 1", "SUM(n)\n"},
      {"SELECT SUM(n), MAX(s) FROM t LIMIT 0", "SUM(n)|MAX(s)\n"},
      {"SELECT COUNT(*), SUM(n) FROM t WHERE id < 0", "COUNT(*)|SUM(n)\nInteger(0) Null\n"},
  };
  for (const Case& c : cases) {
    std::string got = columns(c.sql) + "\n" + rows(c.sql);
    EXPECT_EQ(got, c.expected) << c.sql;
  }
  // Without ORDER BY the NULL group comes first.
  EXPECT_EQ(rows("SELECT g, COUNT(*) FROM t GROUP BY g").rfind("Null Integer(", 0), 0u);
  // Rows of the same statement's earlier steps are counted too.
  ok("CREATE TABLE counts (k INTEGER PRIMARY KEY, n INTEGER)");
  ok("INSERT INTO counts SELECT 1, COUNT(*) FROM t");
  ok("INSERT INTO t SELECT id + 5000, g, n, r, s, u, w, e FROM t WHERE id <= 10");
  ok("INSERT INTO counts SELECT 2, COUNT(*) FROM t");
  EXPECT_EQ(rows("SELECT n FROM counts ORDER BY k"), "Integer(272)\nInteger(281)\n");
}

// Errors of the fused folds are those of the general path, but for the
// type of a non-number, which the fused folds do not name.
TEST_F(WriteTxnFused, FoldErrorsMatchTheGeneralPath) {
  ok("INSERT INTO t VALUES (2000, 1, 9223372036854775807, NULL, 'x', 1, 'x', NULL)");
  EXPECT_EQ(rows("SELECT SUM(n) FROM t"), "error: integer overflow");
  EXPECT_EQ(rows("SELECT g, SUM(n) FROM t GROUP BY g ORDER BY g"), "error: integer overflow");
  // A stored TEXT value: the fused fold reads no type, the general path names it.
  EXPECT_EQ(rows("SELECT SUM(s) FROM t"), "error: type mismatch: expected numeric, got non-numeric");
  EXPECT_EQ(rows("SELECT g, AVG(s) FROM t GROUP BY g"), "error: type mismatch: expected numeric, got non-numeric");
  EXPECT_EQ(rows("SELECT SUM(s) FROM t WHERE TRUE"), "error: type mismatch: expected numeric, got TEXT");
}

}  // namespace
}  // namespace quorvel::sql
