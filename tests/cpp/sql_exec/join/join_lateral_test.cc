// LATERAL joins: per-row evaluation of a correlated derived table, LEFT
// padding, ON conditions, uncorrelated LATERAL queries, the refusal of a
// LATERAL first FROM item, and the keyed path (one run, one hash probe per
// left row) checked against the per-row path.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class LateralJoin : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE t (k INTEGER PRIMARY KEY, name TEXT)");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
    ok("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
    ok("INSERT INTO u VALUES (1, 1, 10), (2, 1, 30), (3, 1, 20), (4, 2, 5)");
  }
};

struct LateralCase {
  const char* sql;
  const char* expected;
};

TEST_F(LateralJoin, RowsPerLeftRow) {
  const LateralCase cases[] = {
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
      // Left columns by bare name, and through a derived table inside the LATERAL query.
      {"SELECT t.k, s.x FROM t CROSS JOIN LATERAL (SELECT x FROM u WHERE x > length(name) * 5 ORDER BY x) AS s",
       "Integer(1) Integer(20)\nInteger(1) Integer(30)\nInteger(2) Integer(20)\nInteger(2) Integer(30)\n"
       "Integer(3) Integer(30)\n"},
      {"SELECT t.k, s.v FROM t CROSS JOIN LATERAL (SELECT v FROM (SELECT x AS v FROM u) AS d WHERE d.v > t.k * 10 "
       "ORDER BY v DESC LIMIT 1) AS s",
       "Integer(1) Integer(30)\nInteger(2) Integer(30)\n"},
      {"SELECT s.v FROM LATERAL (SELECT 1 AS v) AS s JOIN LATERAL (SELECT 2) AS r ON TRUE",
       "error: unsupported: LATERAL is not allowed as the first FROM item"},
  };
  for (const LateralCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// Each query has the keyed shape; with "ON 1 = 1" added it takes the per-row
// path. Both must give the same rows in the same order.
TEST_F(LateralJoin, KeyedPathMatchesPerRowPath) {
  ok("CREATE TABLE n (id INTEGER PRIMARY KEY, tag TEXT COLLATE NOCASE, k INTEGER)");
  ok("INSERT INTO u VALUES (5, NULL, 7), (6, 2, 5), (7, 3, 1)");
  ok("INSERT INTO n VALUES (1, 'A', 1), (2, 'a', 2), (3, 'b', NULL), (4, 'B', 3)");
  ok("INSERT INTO t VALUES (4, NULL)");
  struct LateralCase {
    const char* left;
    bool outer;           // LEFT JOIN, else an inner join
    const char* lateral;  // the LATERAL query
  };
  const LateralCase cases[] = {
      {"t", false, "SELECT x FROM u WHERE u.k = t.k ORDER BY x DESC LIMIT 2"},
      {"t", false, "SELECT * FROM u WHERE t.k = u.k ORDER BY x, id"},
      {"t", false, "SELECT u.x AS y, id FROM u WHERE u.k = t.k AND x > 6 ORDER BY id OFFSET 1"},
      {"t", false, "SELECT x FROM u WHERE u.k = t.k LIMIT 0"},
      {"t", true, "SELECT x FROM u WHERE u.k = t.k ORDER BY x LIMIT 0"},
      {"t", true, "SELECT x FROM u WHERE u.k = t.k ORDER BY x OFFSET 2"},
      {"t", false, "SELECT x FROM u WHERE u.k = t.k - 1 ORDER BY x"},
      {"t", false, "SELECT x AS y FROM u WHERE u.k = t.k ORDER BY y DESC"},
      {"t", false, "SELECT x FROM u AS w WHERE w.k = t.k AND w.x = t.k * 5"},
      // The inner column's NOCASE collation decides the key comparison.
      {"n AS l", false, "SELECT id FROM n WHERE n.tag = l.tag ORDER BY id"},
      {"n AS l", true, "SELECT id FROM n WHERE l.tag = n.tag AND n.k = l.k ORDER BY id DESC LIMIT 1"},
  };
  for (const LateralCase& c : cases) {
    // LEFT JOIN needs an ON: ON TRUE keeps the keyed path, ON 1 = 1 does not.
    const std::string keyed = fmt::format("SELECT * FROM {} {} LATERAL ({}) AS s{}", c.left,
                                          c.outer ? "LEFT JOIN" : "CROSS JOIN", c.lateral, c.outer ? " ON TRUE" : "");
    const std::string per_row = fmt::format("SELECT * FROM {} {} LATERAL ({}) AS s ON 1 = 1", c.left,
                                            c.outer ? "LEFT JOIN" : "JOIN", c.lateral);
    const std::string expected = rows(per_row);
    EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << per_row << ": " << expected;
    EXPECT_EQ(rows(keyed), expected) << keyed;
    EXPECT_EQ(columns(keyed), columns(per_row)) << keyed;
  }
  EXPECT_EQ(rows("SELECT t.k, s.x FROM t LEFT JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k ORDER BY x LIMIT 0) AS s "
                 "ON TRUE"),
            "Integer(1) Null\nInteger(2) Null\nInteger(3) Null\nInteger(4) Null\n");
  EXPECT_EQ(rows("SELECT n.id, s.id FROM n CROSS JOIN LATERAL (SELECT id FROM n AS m WHERE m.tag = n.tag AND m.id <> "
                 "n.id) AS s ORDER BY n.id"),
            "Integer(1) Integer(2)\nInteger(2) Integer(1)\nInteger(3) Integer(4)\nInteger(4) Integer(3)\n");
}

// An equality between an outer and an inner column compares under the left
// operand's own collation, BINARY included, and only when the left has none
// under the right's. Every LATERAL form (keyed by the equality, grouped, per
// row) gives the rows of JOIN ... ON and of a correlated scalar subquery.
TEST_F(LateralJoin, KeyCollationIsTheLeftOperands) {
  ok("CREATE TABLE o (id INTEGER PRIMARY KEY, t TEXT, tn TEXT COLLATE NOCASE)");
  ok("CREATE TABLE i (id INTEGER PRIMARY KEY, t TEXT, tn TEXT COLLATE NOCASE, tr TEXT COLLATE RTRIM)");
  ok("INSERT INTO o VALUES (1, 'a', 'a')");
  ok("INSERT INTO i VALUES (1, 'a', 'a', 'a'), (2, 'A', 'A', 'a ')");
  struct Case {
    const char* condition;
    const char* ids;  // the i.id that match, one per line
  };
  const Case cases[] = {
      {"i.t = o.tn", "Integer(1)\n"},
      {"o.tn = i.t", "Integer(1)\nInteger(2)\n"},
      {"o.t = i.tn", "Integer(1)\n"},
      {"i.tn = o.t", "Integer(1)\nInteger(2)\n"},
      {"o.t = i.tr", "Integer(1)\n"},
      {"i.tr = o.t", "Integer(1)\nInteger(2)\n"},
      // An explicit COLLATE on either side beats the declared ones.
      {"i.tn = o.t COLLATE BINARY", "Integer(1)\n"},
      {"i.t = o.t COLLATE NOCASE", "Integer(1)\nInteger(2)\n"},
  };
  const char* forms[] = {
      "SELECT i.id FROM o JOIN i ON {} ORDER BY 1",
      "SELECT i.id FROM i WHERE (SELECT COUNT(*) FROM o WHERE {}) > 0 ORDER BY 1",
      "SELECT l.id FROM o CROSS JOIN LATERAL (SELECT i.id FROM i WHERE {}) AS l ORDER BY 1",
      "SELECT l.id FROM o, LATERAL (SELECT i.id FROM i WHERE {}) AS l ORDER BY 1",
      "SELECT l.id FROM o CROSS JOIN LATERAL (SELECT i.id FROM i WHERE {} ORDER BY i.id LIMIT 5) AS l",
      "SELECT l.id FROM o LEFT JOIN LATERAL (SELECT i.id FROM i WHERE {}) AS l ON TRUE ORDER BY 1",
      "SELECT l.id FROM o CROSS JOIN LATERAL (SELECT i.id FROM i WHERE {} GROUP BY i.id) AS l ORDER BY 1",
      "SELECT l.id FROM o JOIN LATERAL (SELECT i.id FROM i WHERE {}) AS l ON 1 = 1 ORDER BY 1",
  };
  for (const Case& c : cases) {
    for (const char* form : forms) {
      const std::string sql = fmt::format(fmt::runtime(form), c.condition);
      EXPECT_EQ(rows(sql), c.ids) << sql;
    }
  }
}

// A LATERAL query that reads no left column, joined on one equality, is
// hashed once; with "AND 1 = 1" the ON is tested per row pair. Both agree.
TEST_F(LateralJoin, EqualityOnAQueryRunOnceMatchesPerPairTests) {
  ok("CREATE TABLE n (id INTEGER PRIMARY KEY, tag TEXT COLLATE NOCASE, k INTEGER)");
  ok("INSERT INTO n VALUES (1, 'A', 1), (2, 'a', 2), (3, 'b', NULL), (4, 'B', 1)");
  ok("INSERT INTO u VALUES (5, NULL, 7), (6, 2, 5)");
  const char* cases[] = {
      "SELECT * FROM t JOIN LATERAL (SELECT k, x FROM u) AS s ON s.k = t.k",
      "SELECT * FROM t LEFT JOIN LATERAL (SELECT k, x FROM u ORDER BY x DESC) AS s ON t.k = s.k",
      "SELECT t.k, s.c FROM t LEFT JOIN LATERAL (SELECT k, COUNT(*) AS c FROM u GROUP BY k) AS s ON s.k = t.k",
      // Under the collation of the operand written first: NOCASE, then BINARY.
      "SELECT n.id, s.id FROM n JOIN LATERAL (SELECT id, tag FROM n AS m) AS s ON n.tag = s.tag",
      "SELECT n.id, s.id FROM n JOIN LATERAL (SELECT id, tag || '' AS tag FROM n AS m) AS s ON s.tag = n.tag",
      "SELECT n.id, s.x FROM n LEFT JOIN LATERAL (SELECT k, x FROM u) AS s ON n.k = s.k",
  };
  for (const char* keyed : cases) {
    const std::string per_pair = std::string(keyed) + " AND 1 = 1";
    const std::string expected = rows(per_pair);
    EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << per_pair << ": " << expected;
    EXPECT_EQ(rows(keyed), expected) << keyed;
  }
}

TEST_F(LateralJoin, SubqueriesBesideTheJoin) {
  const LateralCase cases[] = {
      {"SELECT t.k, s.x, (SELECT COUNT(*) FROM u) AS n FROM t CROSS JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k "
       "ORDER BY x LIMIT 1) AS s",
       "Integer(1) Integer(10) Integer(4)\nInteger(2) Integer(5) Integer(4)\n"},
      // Correlated with both the left table and the LATERAL source.
      {"SELECT t.k, s.x FROM t CROSS JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k) AS s WHERE EXISTS (SELECT 1 FROM "
       "u AS v WHERE v.k = t.k AND v.x > s.x) ORDER BY s.x",
       "Integer(1) Integer(10)\nInteger(1) Integer(20)\n"},
      {"SELECT t.k, s.x FROM t JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k) AS s ON s.x IN (SELECT x FROM u WHERE x "
       "> 15) ORDER BY s.x",
       "Integer(1) Integer(20)\nInteger(1) Integer(30)\n"},
      {"SELECT t.k, v.id, s.x FROM t JOIN u AS v ON v.id = (SELECT MIN(id) FROM u WHERE x = 20) CROSS JOIN LATERAL "
       "(SELECT x FROM u WHERE u.k = t.k AND u.id = v.id) AS s",
       "Integer(1) Integer(3) Integer(20)\n"},
      {"SELECT t.k FROM t JOIN LATERAL (SELECT x FROM u WHERE u.k = t.k) AS s ON s.x IN (SELECT x FROM u WHERE u.k = "
       "s.x)",
       "error: unsupported: a subquery in a JOIN condition that reads a joined row"},
  };
  for (const LateralCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// A grouped SELECT over LATERAL rows answers its correlated subqueries per
// joined row (in aggregate arguments) or per group (over group keys), as the
// same statement over a plain join does. Each LATERAL source is paired with
// a derived table joined on the LATERAL query's correlation.
TEST_F(LateralJoin, GroupedSelectWithCorrelatedSubqueries) {
  ok("INSERT INTO t VALUES (4, NULL)");
  struct Source {
    const char* lateral;
    const char* joined;
  };
  const Source sources[] = {
      // Per-row path, keyed path, and a LEFT join that pads t.k = 4 (and 3).
      {"CROSS JOIN LATERAL (SELECT k AS z, x FROM u WHERE u.k <= t.k) AS s",
       "JOIN (SELECT k AS z, x FROM u) AS s ON s.z <= t.k"},
      {"CROSS JOIN LATERAL (SELECT k AS z, x FROM u WHERE u.k = t.k) AS s",
       "JOIN (SELECT k AS z, x FROM u) AS s ON s.z = t.k"},
      {"LEFT JOIN LATERAL (SELECT k AS z, x FROM u WHERE u.k = t.k AND u.x < 25) AS s ON TRUE",
       "LEFT JOIN (SELECT k AS z, x FROM u WHERE x < 25) AS s ON s.z = t.k"},
  };
  const char* statements[] = {
      // Over a group key, in the select list and in ORDER BY.
      "SELECT t.k, (SELECT COUNT(*) FROM u AS w WHERE w.k = t.k) FROM t {} GROUP BY t.k ORDER BY 1",
      "SELECT t.k, COUNT(s.x) FROM t {} GROUP BY t.k ORDER BY (SELECT MAX(x) FROM u AS w WHERE w.k >= t.k), t.k",
      // Reading the LATERAL column inside an aggregate.
      "SELECT t.k, SUM((SELECT COUNT(*) FROM u AS w WHERE w.x <= s.x)) FROM t {} GROUP BY t.k ORDER BY 1",
      "SELECT MAX((SELECT MIN(x) FROM u AS w WHERE w.x > s.x)), COUNT(*) FROM t {}",
      "SELECT t.k, RANK() OVER (ORDER BY SUM((SELECT COUNT(*) FROM u AS w WHERE w.x < s.x)) DESC) FROM t {} "
      "GROUP BY t.k ORDER BY 1",
      // HAVING over a group key and over an aggregate of the LATERAL column.
      "SELECT t.k, COUNT(*) FROM t {} GROUP BY t.k HAVING COUNT(*) >= (SELECT COUNT(*) FROM u AS w WHERE w.k = t.k) "
      "ORDER BY 1",
      "SELECT t.k FROM t {} GROUP BY t.k HAVING MAX(s.x) > (SELECT MIN(x) FROM u AS w WHERE w.k >= t.k) ORDER BY 1",
      // A correlated WHERE term filters the joined rows before grouping.
      "SELECT t.k, COUNT(*) FROM t {} WHERE EXISTS (SELECT 1 FROM u AS w WHERE w.x > s.x AND w.k = s.z) "
      "GROUP BY t.k ORDER BY 1",
  };
  for (const Source& src : sources) {
    for (const char* stmt : statements) {
      const std::string lateral = fmt::format(fmt::runtime(stmt), src.lateral);
      const std::string joined = fmt::format(fmt::runtime(stmt), src.joined);
      const std::string expected = rows(joined);
      EXPECT_EQ(expected.rfind("error", 0), std::string::npos) << joined << ": " << expected;
      EXPECT_FALSE(expected.empty()) << joined;
      EXPECT_EQ(rows(lateral), expected) << lateral;
    }
  }
  // Fixed answers for the per-row path: t.k = 1 sees u.k = 1 only, t.k = 2
  // and 3 see u.k 1 and 2.
  const LateralCase cases[] = {
      {"SELECT t.k, (SELECT COUNT(*) FROM t AS w WHERE w.k = t.k) FROM t, LATERAL (SELECT k AS z FROM t AS v "
       "WHERE v.k <= t.k) AS s GROUP BY t.k ORDER BY 1",
       "Integer(1) Integer(1)\nInteger(2) Integer(1)\nInteger(3) Integer(1)\nInteger(4) Integer(1)\n"},
      {"SELECT t.k, SUM((SELECT COUNT(*) FROM t AS w WHERE w.k <= s.z)) FROM t, LATERAL (SELECT k AS z FROM t AS v "
       "WHERE v.k <= t.k) AS s GROUP BY t.k ORDER BY 1",
       "Integer(1) Integer(1)\nInteger(2) Integer(3)\nInteger(3) Integer(6)\nInteger(4) Integer(10)\n"},
      {"SELECT t.k, COUNT(*) FROM t, LATERAL (SELECT x FROM u WHERE u.k <= t.k) AS s GROUP BY t.k "
       "HAVING MIN(s.x) < (SELECT MAX(x) FROM u AS w WHERE w.k = t.k) ORDER BY 1",
       "Integer(1) Integer(3)\n"},
  };
  for (const LateralCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
}

// Derived tables keep the output names and collations of their queries: an
// item without an alias is named by its text, t.k included.
TEST_F(LateralJoin, DerivedSourceNamesAndCollations) {
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, tag TEXT COLLATE NOCASE)");
  ok("INSERT INTO c VALUES (1, 'abc'), (2, 'x')");
  EXPECT_EQ(columns("SELECT * FROM (SELECT t.k, t.name AS x, * FROM t) AS d"), "t.k|x|k|name");
  EXPECT_EQ(rows("SELECT d.id FROM (SELECT * FROM c) AS d WHERE d.tag = 'ABC'"), "Integer(1)\n");
  EXPECT_EQ(rows("SELECT d.id FROM t JOIN (SELECT id, tag FROM c) AS d ON d.tag = 'X' AND d.id = t.k - 1"),
            "Integer(2)\n");
}

// An unaliased LATERAL item that reads the left row is named by its written
// text (as the query alone names it), qualified like the other columns (an
// unaliased u.x by its own name, d.x), whether the left side has rows or
// not and whichever path runs the query.
TEST_F(LateralJoin, ItemsReadingTheLeftRowKeepTheirWrittenNames) {
  const LateralCase cases[] = {
      {"SELECT * FROM t, LATERAL (SELECT t.k + u.x, u.x FROM u) AS d", "t.k|t.name|d.t.k + u.x|d.x"},
      {"SELECT * FROM t, LATERAL (SELECT t.k + u.x, u.x FROM u WHERE u.k = t.k) AS d", "t.k|t.name|d.t.k + u.x|d.x"},
      {"SELECT * FROM t, LATERAL (SELECT COUNT(*) + t.k, MAX(u.x) FROM u WHERE u.k = t.k) AS d",
       "t.k|t.name|d.COUNT(*) + t.k|d.MAX(u.x)"},
      {"SELECT * FROM t, LATERAL (SELECT upper(t.name) AS n, lower(name) FROM u) AS d", "t.k|t.name|d.n|d.LOWER(name)"},
  };
  for (const LateralCase& c : cases) EXPECT_EQ(columns(c.sql), c.expected) << c.sql;
  ok("DELETE FROM t");
  for (const LateralCase& c : cases) EXPECT_EQ(columns(c.sql), c.expected) << "empty t: " << c.sql;
}

}  // namespace
}  // namespace quorvel::sql
