// FROM lists linked by WHERE equalities run as the JOIN ... ON chain they
// make: the same rows as the written JOIN form and as the filtered cross
// product, on the cached and the uncached path, with the join order
// following the equalities.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class WhereJoinKeys : public SqlConnFixture {
 protected:
  // n tables t0..t{n-1} of `rows` rows; t{i}.b points at a row of t{i+1}.
  void make_chain(int n, int rows = 30) {
    for (int i = 0; i < n; ++i) {
      ok(fmt::format("CREATE TABLE t{} (a INTEGER PRIMARY KEY, b INTEGER, c TEXT)", i));
      std::string values;
      for (int r = 0; r < rows; ++r) {
        values += fmt::format("{}({}, {}, 'r{}')", r ? ", " : "", r, (r * 7 + i) % rows, r % 4);
      }
      ok(fmt::format("INSERT INTO t{} VALUES {}", i, values));
    }
  }
  // A chain query over n tables: the comma list and the JOIN ... ON form.
  static std::pair<std::string, std::string> chain_queries(int n, std::string_view tail) {
    std::string list = "t0", joined = "t0", where;
    for (int i = 1; i < n; ++i) {
      list += fmt::format(", t{}", i);
      joined += fmt::format(" JOIN t{} ON t{}.b = t{}.a", i, i - 1, i);
      where += fmt::format("{}t{}.b = t{}.a", i > 1 ? " AND " : "", i - 1, i);
    }
    const std::string select = fmt::format("SELECT t0.a, t{}.a, t{}.c FROM ", n - 1, n / 2);
    return {fmt::format("{}{} WHERE {}{}", select, list, where, tail), fmt::format("{}{}{}", select, joined, tail)};
  }
  std::vector<std::string> explain(std::string_view sql) {
    auto r = conn_->query(fmt::format("EXPLAIN {}", sql), {});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    std::vector<std::string> lines;
    if (r) {
      for (const auto& row : r->rows) lines.push_back(std::string(row[0].as_text()));
    }
    return lines;
  }
};

TEST_F(WhereJoinKeys, LongChainsGiveTheRowsOfTheJoinForm) {
  make_chain(8);
  for (int n : {2, 6, 8}) {
    for (std::string_view tail : {"", " ORDER BY 3, 1"}) {
      auto [comma, join] = chain_queries(n, tail);
      const std::string expected = rows(join);
      ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 30) << join;
      EXPECT_EQ(rows(comma), expected) << comma;
      // Cached statements take the compiled join plan; scripts never do.
      const std::string rendered = script(join);
      EXPECT_EQ(run(comma), rendered) << comma;
      EXPECT_EQ(run(comma), rendered) << comma;
      EXPECT_EQ(script(comma), rendered) << comma;
    }
  }
  auto [comma, join] = chain_queries(8, "");
  const std::vector<std::string> lines = explain(comma);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CROSS JOIN"), 0);
  EXPECT_EQ(lines, explain(join));
}

TEST_F(WhereJoinKeys, SameRowsAsTheFilteredCrossProduct) {
  make_chain(3);
  ok("CREATE TABLE words (id INTEGER PRIMARY KEY, w TEXT COLLATE NOCASE, n REAL, t TEXT)");
  ok("INSERT INTO words VALUES (1, 'R1', 1.0, '1'), (2, 'r2', 2.5, 'x'), (3, NULL, NULL, '3'), (4, 'R0', 0, '0')");
  // `coalesce(x = y, FALSE)` keeps the same rows but is no join key: the WHERE then
  // runs over the whole cross product, as it did before.
  struct Case {
    const char* from_where;
    const char* reference;
  };
  const Case cases[] = {
      {"t0, words WHERE words.w = t0.c", "t0, words WHERE coalesce(words.w = t0.c, FALSE)"},
      {"t0, words WHERE t0.c = words.w", "t0, words WHERE coalesce(t0.c = words.w, FALSE)"},
      {"t0, words WHERE t0.a = words.n", "t0, words WHERE coalesce(t0.a = words.n, FALSE)"},
      {"t0, words WHERE t0.a = words.t", "t0, words WHERE coalesce(t0.a = words.t, FALSE)"},
      {"t0 x, t0 y WHERE x.b = y.a AND y.b < 10", "t0 x, t0 y WHERE coalesce(x.b = y.a, FALSE) AND y.b < 10"},
      {"t0, t1, t2 WHERE t0.b = t1.a AND t1.b = t2.a AND t0.a = t2.b",
       "t0, t1, t2 WHERE coalesce(t0.b = t1.a, FALSE) AND coalesce(t1.b = t2.a, FALSE) AND coalesce(t0.a = t2.b, FALSE)"},
      {"t0 JOIN t1 ON t0.c = t1.c, t2 WHERE t1.b = t2.a AND t2.a < 5",
       "t0 JOIN t1 ON t0.c = t1.c, t2 WHERE coalesce(t1.b = t2.a, FALSE) AND t2.a < 5"},
      {"t0 LEFT JOIN t1 ON t0.b = t1.a, t2 WHERE t1.b = t2.a",
       "t0 LEFT JOIN t1 ON t0.b = t1.a, t2 WHERE coalesce(t1.b = t2.a, FALSE)"},
  };
  for (const Case& c : cases) {
    for (const char* select : {"SELECT *", "SELECT t0.a AS k, 1 AS one", "SELECT count(*), min(t0.c)"}) {
      // Self-joins name their tables x and y.
      const std::string s = std::string_view(c.from_where).starts_with("t0 x") && select[7] == 't'
                                ? "SELECT x.a AS k, y.c"
                                : select;
      const std::string expected = rows(fmt::format("{} FROM {} ORDER BY 1, 2", s, c.reference));
      EXPECT_EQ(rows(fmt::format("{} FROM {} ORDER BY 1, 2", s, c.from_where)), expected) << c.from_where;
      EXPECT_EQ(run(fmt::format("{} FROM {} ORDER BY 1, 2", s, c.from_where)),
                script(fmt::format("{} FROM {} ORDER BY 1, 2", s, c.reference)))
          << c.from_where;
    }
  }
}

TEST_F(WhereJoinKeys, JoinOrderFollowsTheEqualities) {
  make_chain(4, 10);
  // t1 is linked only through t3: read t0, t3, t2, then t1.
  const std::string q =
      "SELECT t0.a, t1.c, t2.a FROM t0, t1, t2, t3 WHERE t0.b = t3.a AND t3.b = t2.a AND t2.b = t1.a";
  const std::vector<std::string> lines = explain(q);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines[1].starts_with("SCAN TABLE t3")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("SCAN TABLE t2")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with("SCAN TABLE t1")) << lines[3];
  const std::string reference =
      "SELECT t0.a, t1.c, t2.a FROM t0, t1, t2, t3 WHERE coalesce(t0.b = t3.a, FALSE) AND coalesce(t3.b = t2.a, FALSE) AND "
      "coalesce(t2.b = t1.a, FALSE) ORDER BY 1";
  EXPECT_EQ(rows(q + " ORDER BY 1"), rows(reference));
  EXPECT_EQ(run(q + " ORDER BY 1"), script(reference));
  // A select list of whole rows keeps the written order (and so its columns).
  const std::string star = "SELECT * FROM t0, t1, t2, t3 WHERE t0.b = t3.a AND t3.b = t2.a AND t2.b = t1.a";
  EXPECT_TRUE(explain(star)[1].starts_with("SCAN TABLE t1"));
  EXPECT_EQ(rows(star + " ORDER BY 1"),
            rows("SELECT * FROM t0, t1, t2, t3 WHERE coalesce(t0.b = t3.a, FALSE) AND coalesce(t3.b = t2.a, FALSE) AND "
                 "coalesce(t2.b = t1.a, FALSE) ORDER BY 1"));
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// A right input narrowed by the WHERE restricts the driving table's rows to
// the keys it holds before they are read: the rows stay those of the join.
TEST_F(WhereJoinKeys, NarrowedRightInputRestrictsTheDrivingRows) {
  ok("CREATE TABLE big (id INTEGER PRIMARY KEY, sid INTEGER, v TEXT)");
  ok("CREATE TABLE small (id INTEGER PRIMARY KEY, cat INTEGER, k INTEGER)");
  std::string values;
  for (int i = 1; i <= 2000; ++i) {
    // Some keys NULL, one far beyond 2^53 (next to a neighbour a double cannot tell apart).
    const std::string sid = i % 97 == 0 ? "NULL" : i == 5 ? "9007199254740993" : std::to_string(i % 70);
    values += fmt::format("{}({}, {}, 'v{}')", i > 1 ? ", " : "", i, sid, i);
  }
  ok("INSERT INTO big VALUES " + values);
  values.clear();
  for (int i = 0; i < 70; ++i) {
    values += fmt::format("{}({}, {}, {})", i ? ", " : "", i, i % 9, i % 9 == 4 && i > 40 ? "NULL" : std::to_string(i));
  }
  ok("INSERT INTO small VALUES " + values + ", (70, 4, 9007199254740992)");
  for (const char* on : {"big.sid = small.id", "small.k = big.sid", "big.sid = small.k AND big.id > 100"}) {
    for (const char* where : {"small.cat = 4", "small.cat = 4 AND big.v <> 'v7'", "small.cat = 99", "small.id < 3"}) {
      const std::string q =
          fmt::format("SELECT big.id, big.v, small.id FROM big {{}} JOIN small ON {} WHERE {}", on, where);
      // LEFT JOIN with the WHERE on the right side keeps the same rows and
      // order, and never restricts the driving rows.
      const std::string expected = rows(fmt::format(fmt::runtime(q), "LEFT"));
      EXPECT_EQ(rows(fmt::format(fmt::runtime(q), "")), expected) << q;
      EXPECT_EQ(run(fmt::format(fmt::runtime(q), "")), script(fmt::format(fmt::runtime(q), "LEFT"))) << q;
    }
  }
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// Derived tables, CTEs and views in the list are linked like stored tables:
// the rows are those of the JOIN ... ON form, and the join never falls back
// to the cross product (at 2,000 rows a side its 4 million pairs would not
// fit the 64 MB of work memory).
TEST_F(WhereJoinKeys, DerivedTablesCtesAndViewsJoinByTheEqualities) {
  make_chain(2, 2000);
  ok("CREATE VIEW v AS SELECT a, b FROM t1 WHERE a % 3 <> 0");
  ok("SET work_memory = '64MB'");
  struct Case {
    const char* comma;
    const char* join;
  };
  const Case cases[] = {
      {"SELECT count(*), sum(u.b) FROM (SELECT a FROM t0) s, t0 u WHERE s.a = u.a",
       "SELECT count(*), sum(u.b) FROM (SELECT a FROM t0) s JOIN t0 u ON s.a = u.a"},
      {"SELECT count(*), sum(s.a) FROM t1 u, (SELECT a, b AS bb FROM t0 WHERE a < 1500) s WHERE u.b = s.bb",
       "SELECT count(*), sum(s.a) FROM t1 u JOIN (SELECT a, b AS bb FROM t0 WHERE a < 1500) s ON u.b = s.bb"},
      {"WITH c AS (SELECT a, c FROM t0) SELECT count(*), min(u.c) FROM c, t1 u WHERE c.a = u.b AND c.c = 'r1'",
       "WITH c AS (SELECT a, c FROM t0) SELECT count(*), min(u.c) FROM c JOIN t1 u ON c.a = u.b WHERE c.c = 'r1'"},
      // Bare names resolve when every source's columns are known.
      {"WITH c (x) AS (SELECT a FROM t0) SELECT count(*) FROM c, t1 WHERE x = b",
       "WITH c (x) AS (SELECT a FROM t0) SELECT count(*) FROM c JOIN t1 ON x = b"},
      {"SELECT count(*), max(t0.c) FROM v, t0 WHERE v.b = t0.a",
       "SELECT count(*), max(t0.c) FROM v JOIN t0 ON v.b = t0.a"},
      // A mix of every kind, linked in a chain out of written order.
      {"WITH c AS (SELECT a, b FROM t1) SELECT count(*), sum(d.a) FROM t0, v, (SELECT a, b FROM t0) d, c "
       "WHERE c.b = d.a AND v.a = t0.b AND c.a = v.b",
       "WITH c AS (SELECT a, b FROM t1) SELECT count(*), sum(d.a) FROM t0 JOIN v ON v.a = t0.b "
       "JOIN c ON c.a = v.b JOIN (SELECT a, b FROM t0) d ON c.b = d.a"},
  };
  for (const Case& c : cases) {
    const std::string expected = rows(c.join);
    ASSERT_FALSE(expected.starts_with("error")) << c.join << ": " << expected;
    EXPECT_EQ(rows(c.comma), expected) << c.comma;
    EXPECT_EQ(run(c.comma), script(c.join)) << c.comma;
  }
  // Whole rows keep the written order of the sources and their columns.
  EXPECT_EQ(rows("SELECT * FROM (SELECT a, c FROM t0 WHERE a < 5) s, t1 WHERE s.a = t1.b ORDER BY 1, 3"),
            rows("SELECT * FROM (SELECT a, c FROM t0 WHERE a < 5) s JOIN t1 ON s.a = t1.b ORDER BY 1, 3"));
  // A name no source has is still refused by the WHERE.
  const std::string missing = rows("SELECT count(*) FROM (SELECT a FROM t0 WHERE a < 3) s, t1 WHERE s.zz = t1.a");
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  EXPECT_EQ(missing,
            rows("SELECT count(*) FROM (SELECT a FROM t0 WHERE a < 3) s, t1 WHERE coalesce(s.zz = t1.a, FALSE)"));
}

}  // namespace
}  // namespace quorvel::sql
