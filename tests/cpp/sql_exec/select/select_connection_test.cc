// SELECT through a connection: the registered handler in a read snapshot and
// inside an explicit write transaction, parameters and output names.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class SelectConn : public SqlConnFixture {
 protected:
  // "name|name\nv v\n..." or the error text.
  std::string q(std::string_view sql, std::vector<Value> params = {}) {
    auto r = conn_->query(sql, params);
    if (!r) return "error: " + r.error().text();
    std::string s = fmt::format("{}\n", fmt::join(r->columns, "|"));
    for (const auto& row : r->rows) {
      for (const Value& v : row) s += v.debug() + " ";
      s += "\n";
    }
    return s;
  }
};

TEST_F(SelectConn, RowsNamesAndParameters) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  ok("INSERT INTO t VALUES (1, 'ann', 2.5), (2, 'bob', NULL), (3, 'cy', 7.0)");
  EXPECT_EQ(q("SELECT id, name AS who, score * 2 FROM t WHERE id >= 2 ORDER BY id DESC"),
            "id|who|score * 2\nInteger(3) Text(\"cy\") Real(14) \nInteger(2) Text(\"bob\") Null \n");
  EXPECT_EQ(q("SELECT name FROM T WHERE id = $1", {Value::integer(1)}), "name\nText(\"ann\") \n");
  EXPECT_EQ(q("SELECT COUNT(*) AS n, MAX(score) FROM t"), "n|MAX(score)\nInteger(3) Real(7) \n");
  EXPECT_EQ(q("SELECT 1 + 1 AS two"), "two\nInteger(2) \n");
  EXPECT_EQ(q("SELECT * FROM missing"), "error: table 'missing' not found");
}

TEST_F(SelectConn, Aggregates) {
  ok("CREATE TABLE g (id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE, n INTEGER, r REAL)");
  ok("INSERT INTO g VALUES (1, 'Bob', 1, 0.5), (2, 'bob', 2, NULL), (3, 'al', NULL, 1.5), (4, 'AL', 2, 2.0)");
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT k, COUNT(*), SUM(n), AVG(n) FROM g GROUP BY k",
       "k|COUNT(*)|SUM(n)|AVG(n)\nText(\"al\") Integer(2) Integer(2) Real(2) \nText(\"Bob\") Integer(2) Integer(3) Real(1.5) \n"},
      {"SELECT COUNT(DISTINCT n), COUNT(n), SUM(r), MIN(k), MAX(k) FROM g",
       "COUNT(DISTINCT n)|COUNT(n)|SUM(r)|MIN(k)|MAX(k)\nInteger(2) Integer(3) Real(4) Text(\"al\") Text(\"Bob\") \n"},
      {"SELECT JSON_AGG(id) FROM g WHERE id < 3", "JSON_AGG(id)\nJson(\"[1,2]\") \n"},
      // The fused fold reads the stored value without naming its type; the
      // general path evaluates it and names it.
      {"SELECT SUM(k) FROM g", "error: type mismatch: expected numeric, got non-numeric"},
      {"SELECT SUM(k) FROM g WHERE id = id", "error: type mismatch: expected numeric, got TEXT"},
      {"SELECT k, COUNT(*) AS c FROM g GROUP BY k HAVING c > 1 ORDER BY c DESC, k LIMIT 1",
       "k|c\nText(\"al\") Integer(2) \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(q(c.sql), c.expected) << c.sql;
  ok("INSERT INTO g VALUES (5, 'x', 9223372036854775807, 0)");
  EXPECT_EQ(q("SELECT SUM(n) FROM g"), "error: integer overflow");
}

TEST_F(SelectConn, SeesUncommittedRowsInsideTheWriteTransaction) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO t VALUES (1, 10)");
  ok("BEGIN");
  ok("INSERT INTO t VALUES (2, 20)");
  EXPECT_EQ(q("SELECT id, v FROM t WHERE id > 1"), "id|v\nInteger(2) Integer(20) \n");
  EXPECT_EQ(q("SELECT SUM(v) FROM t"), "SUM(v)\nInteger(30) \n");
  ok("ROLLBACK");
  EXPECT_EQ(q("SELECT SUM(v) FROM t"), "SUM(v)\nInteger(10) \n");
}

// The stored-bytes pre-filters (one comparison, BETWEEN, JSONB containment)
// give the rows the general evaluation gives for the same condition.
TEST_F(SelectConn, PreFiltersAgreeWithGeneralEvaluation) {
  ok("CREATE TABLE j (id INTEGER PRIMARY KEY, n INTEGER, doc JSONB, g INTEGER GENERATED ALWAYS AS (n * 2) VIRTUAL)");
  ok("INSERT INTO j (id, n, doc) VALUES (1, 1, CAST('{\"a\": 1, \"b\": [1, 2]}' AS JSONB)), (2, NULL, NULL), "
     "(3, 3, CAST('{\"a\": 2}' AS JSONB)), (4, 0, CAST('{\"a\": 1}' AS JSONB)), (5, 5, CAST('[1]' AS JSONB))");
  struct Pair {
    const char* fast;
    const char* general;
  };
  const Pair pairs[] = {
      {"doc @> CAST('{\"a\": 1}' AS JSONB)", "(doc @> CAST('{\"a\": 1}' AS JSONB)) = TRUE"},
      {"n = 3", "(n = 3) = TRUE"},
      {"n + 1 > 3", "(n + 1 > 3) = TRUE"},
      {"4 < n + 1", "(4 < n + 1) = TRUE"},
      {"n = NULL", "(n = NULL) = TRUE"},
      {"n BETWEEN 1 AND 3", "(n BETWEEN 1 AND 3) = TRUE"},
      {"n NOT BETWEEN 1 AND 3", "(n NOT BETWEEN 1 AND 3) = TRUE"},
      {"g > 2", "(g > 2) = TRUE"},
      {"n", "n <> 0"},
  };
  for (const Pair& p : pairs) {
    const std::string fast = q(std::string("SELECT id, g FROM j WHERE ") + p.fast);
    EXPECT_EQ(fast, q(std::string("SELECT id, g FROM j WHERE ") + p.general)) << p.fast;
    EXPECT_EQ(fast.find("error"), std::string::npos) << p.fast << ": " << fast;
  }
  EXPECT_EQ(q("SELECT id FROM j WHERE doc @> CAST('{\"a\": 1}' AS JSONB)"), "id\nInteger(1) \nInteger(4) \n");
  EXPECT_EQ(q("SELECT id, g FROM j WHERE n = 3"), "id|g\nInteger(3) Integer(6) \n");
  EXPECT_NE(q("SELECT id FROM j WHERE nope = 1").find("column 'nope' not found"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// A correlated subquery that is not keyed runs per outer row, but only for
// the rows that pass the WHERE terms without a subquery: here it fails
// ("more than one row") for every row those terms drop.
TEST_F(SelectConn, CorrelatedSubqueryRunsOnlyForRowsPassingThePlainTerms) {
  ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, tag TEXT)");
  ok("CREATE INDEX o_k ON o (k)");
  ok("CREATE TABLE i (n INTEGER PRIMARY KEY, oid INTEGER, v INTEGER)");
  ok("INSERT INTO o VALUES (1, 1, 'a'), (2, 1, 'b'), (3, 2, 'c'), (4, NULL, 'd'), (5, 1, 'e')");
  ok("INSERT INTO i VALUES (1, 1, 10), (2, 2, -1), (3, 3, 7), (4, 3, 8), (5, 4, 1), (6, 4, 2), (7, 5, NULL)");
  const std::string scalar = "(SELECT i.v FROM i WHERE i.oid = o.id OR i.oid < 0)";
  struct Case {
    std::string sql;
    std::string out;
  };
  const Case cases[] = {
      // Index path from the plain term; the subquery only for k = 1.
      {"SELECT id FROM o WHERE k = 1 AND " + scalar + " > 0 ORDER BY id", "id\nInteger(1) \n"},
      // Terms in any order, alias qualifiers, the subquery in the select list.
      {"SELECT t.id AS id, (SELECT i.v FROM i WHERE i.oid = t.id OR i.oid < 0) AS v FROM o AS t "
       "WHERE (SELECT i.v FROM i WHERE i.oid = t.id OR i.oid < 0) IS NOT NULL AND t.tag <> 'c' AND t.id < 4 "
       "ORDER BY 1",
       "id|v\nInteger(1) Integer(10) \nInteger(2) Integer(-1) \n"},
      {"SELECT id, " + scalar + " AS v FROM o WHERE id IN (1, 5) ORDER BY id DESC",
       "id|v\nInteger(5) Null \nInteger(1) Integer(10) \n"},
      // Without plain terms every row reaches the subquery.
      {"SELECT id FROM o WHERE " + scalar + " > 0", "error: "},
  };
  for (const Case& c : cases) {
    const std::string got = q(c.sql);
    if (c.out == "error: ") {
      EXPECT_TRUE(got.starts_with("error: ")) << c.sql << "\n" << got;
    } else {
      EXPECT_EQ(got, c.out) << c.sql;
    }
  }
  // The same inside the write transaction, which sees its own rows.
  ok("BEGIN");
  ok("INSERT INTO o VALUES (6, 1, 'f')");
  ok("INSERT INTO i VALUES (8, 6, 3)");
  EXPECT_EQ(q("SELECT id FROM o WHERE k = 1 AND " + scalar + " > 0 ORDER BY id"),
            "id\nInteger(1) \nInteger(6) \n");
  ok("ROLLBACK");
}

TEST_F(SelectConn, HavingDropsGroupsBeforeTheSelectList) {
  ok("CREATE TABLE t (k INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO t VALUES (1, 0), (2, 5)");
  struct Case {
    const char* sql;
    const char* expected;
  };
  // The group a = 0 would divide by zero; HAVING removes it first.
  const Case cases[] = {
      {"SELECT a/a FROM t GROUP BY a HAVING a > 1", "Integer(1)\n"},
      {"SELECT DISTINCT a/a FROM t GROUP BY a HAVING NOT NULL IS NULL", ""},
      {"SELECT a, 10/a FROM t GROUP BY a HAVING count(*) = 1 AND a <> 0", "Integer(5) Integer(2)\n"},
      {"SELECT 10/a AS q FROM t GROUP BY a HAVING a > 0 ORDER BY q", "Integer(2)\n"},
      // HAVING that names an output column still sees the select list.
      {"SELECT a AS v, count(*) AS c FROM t GROUP BY a HAVING v > 1", "Integer(5) Integer(1)\n"},
      {"SELECT a/a FROM t GROUP BY a HAVING a >= 0", "error: division by zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  ok("BEGIN");
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << "in a write transaction: " << c.sql;
  ok("ROLLBACK");
}

}  // namespace
}  // namespace quorvel::sql
