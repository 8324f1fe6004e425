// Window functions driven through a connection: ranking and offset functions
// over partitions with ties and NULLs, every frame kind at partition edges,
// the aggregate strategies, refusals, output names and the pipeline steps
// that run after the window values exist.
#include <random>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

struct WindowCase {
  const char* sql;
  const char* expected;
};

class WindowConn : public SqlConnFixture {
 protected:
  void SetUp() override {
    // Partition g has NULLs and ties in v; rows inserted out of window order.
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g TEXT, v INTEGER, r REAL, name TEXT COLLATE NOCASE)");
    ok("INSERT INTO t VALUES (1, 'a', 20, 1.5, 'b'), (2, 'b', 5, NULL, 'x'), (3, 'a', 10, 2.5, 'B'), "
       "(4, NULL, 7, 0.5, 'y'), (5, 'a', 20, NULL, 'a'), (6, 'b', NULL, 3.0, 'X'), (7, 'a', 30, 4.0, 'A'), "
       "(8, NULL, 1, NULL, 'z')");
  }
  void check(std::span<const WindowCase> cases) {
    for (const WindowCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  }
};

TEST_F(WindowConn, RankingOverPartitionsWithTiesAndNulls) {
  const WindowCase cases[] = {
      // Rows leave in input order; the numbers follow the window order.
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v), RANK() OVER (PARTITION BY g ORDER BY v), "
       "DENSE_RANK() OVER (PARTITION BY g ORDER BY v) FROM t",
       "Integer(1) Integer(2) Integer(2) Integer(2)\nInteger(2) Integer(2) Integer(2) Integer(2)\n"
       "Integer(3) Integer(1) Integer(1) Integer(1)\nInteger(4) Integer(2) Integer(2) Integer(2)\n"
       "Integer(5) Integer(3) Integer(2) Integer(2)\nInteger(6) Integer(1) Integer(1) Integer(1)\n"
       "Integer(7) Integer(4) Integer(4) Integer(3)\nInteger(8) Integer(1) Integer(1) Integer(1)\n"},
      // DESC puts the NULL v last, DESC NULLS FIRST first.
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v DESC), "
       "ROW_NUMBER() OVER (PARTITION BY g ORDER BY v DESC NULLS FIRST) FROM t WHERE g = 'b'",
       "Integer(2) Integer(1) Integer(2)\nInteger(6) Integer(2) Integer(1)\n"},
      // The NULL partition comes first in window order: ROW_NUMBER over (g, id).
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY g, id) FROM t ORDER BY 2 LIMIT 3",
       "Integer(4) Integer(1)\nInteger(8) Integer(2)\nInteger(1) Integer(3)\n"},
      // Without ORDER BY the window order is the input order.
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY g) FROM t WHERE g = 'a'",
       "Integer(1) Integer(1)\nInteger(3) Integer(2)\nInteger(5) Integer(3)\nInteger(7) Integer(4)\n"},
      // A NOCASE column's collation makes 'b' and 'B' peers (and 'x', 'X' one partition).
      {"SELECT id, RANK() OVER (ORDER BY name) FROM t WHERE id IN (1, 3, 5, 7)",
       "Integer(1) Integer(3)\nInteger(3) Integer(3)\nInteger(5) Integer(1)\nInteger(7) Integer(1)\n"},
      {"SELECT id, COUNT(*) OVER (PARTITION BY name) FROM t WHERE id IN (2, 6, 8)",
       "Integer(2) Integer(2)\nInteger(6) Integer(2)\nInteger(8) Integer(1)\n"},
      {"SELECT id, RANK() OVER (ORDER BY g COLLATE NOCASE) FROM t WHERE id IN (1, 2)",
       "Integer(1) Integer(1)\nInteger(2) Integer(2)\n"},
      // A computed key gets its own ordering with the same result.
      {"SELECT id, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v), ROW_NUMBER() OVER (PARTITION BY g ORDER BY v + 0) "
       "FROM t WHERE g = 'a'",
       "Integer(1) Integer(2) Integer(2)\nInteger(3) Integer(1) Integer(1)\nInteger(5) Integer(3) Integer(3)\n"
       "Integer(7) Integer(4) Integer(4)\n"},
  };
  check(cases);
}

TEST_F(WindowConn, NtileLagLeadFirstLastValue) {
  ok("CREATE TABLE s (k INTEGER PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO s VALUES (1, 10), (2, 20), (3, 30), (4, 40), (5, 50), (6, 60), (7, 70)");
  const WindowCase cases[] = {
      {"SELECT NTILE(3) OVER (ORDER BY k) FROM s",
       "Integer(1)\nInteger(1)\nInteger(1)\nInteger(2)\nInteger(2)\nInteger(3)\nInteger(3)\n"},
      {"SELECT NTILE(10) OVER (ORDER BY k) FROM s WHERE k <= 4", "Integer(1)\nInteger(2)\nInteger(3)\nInteger(4)\n"},
      {"SELECT NTILE(NULL) OVER (ORDER BY k) FROM s WHERE k <= 2", "Null\nNull\n"},
      {"SELECT NTILE(0) OVER (ORDER BY k) FROM s", "error: invalid value: NTILE argument must be a positive integer"},
      {"SELECT NTILE(2.0) OVER (ORDER BY k) FROM s", "error: invalid value: NTILE argument must be a positive integer"},
      {"SELECT LAG(v) OVER (ORDER BY k), LAG(v, 1, 0) OVER (ORDER BY k), LAG(v, NULL, 0) OVER (ORDER BY k), "
       "LEAD(v, 2) OVER (ORDER BY k), LAG(v, -1) OVER (ORDER BY k) FROM s WHERE k <= 3",
       "Null Integer(0) Null Integer(30) Integer(20)\nInteger(10) Integer(10) Null Null Integer(30)\n"
       "Integer(20) Integer(20) Null Null Null\n"},
      {"SELECT LAG(v, 'x') OVER (ORDER BY k) FROM s", "error: type mismatch: expected INTEGER, got TEXT"},
      // LAST_VALUE under the default frame ends at the current row's last peer.
      {"SELECT k, LAST_VALUE(k) OVER (ORDER BY v / 20), "
       "LAST_VALUE(k) OVER (ORDER BY v / 20 ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) "
       "FROM s WHERE k <= 4",
       "Integer(1) Integer(1) Integer(4)\nInteger(2) Integer(3) Integer(4)\nInteger(3) Integer(3) Integer(4)\n"
       "Integer(4) Integer(4) Integer(4)\n"},
      {"SELECT FIRST_VALUE(v) OVER (ORDER BY k ROWS BETWEEN 2 FOLLOWING AND 3 FOLLOWING) FROM s WHERE k <= 4",
       "Integer(30)\nInteger(40)\nNull\nNull\n"},
  };
  check(cases);
}

TEST_F(WindowConn, FramesAtPartitionEdges) {
  const WindowCase cases[] = {
      // Default frame with ORDER BY: tied v values share the running sum.
      {"SELECT id, SUM(v) OVER (PARTITION BY g ORDER BY v) FROM t WHERE g = 'a'",
       "Integer(1) Integer(50)\nInteger(3) Integer(10)\nInteger(5) Integer(50)\nInteger(7) Integer(80)\n"},
      // No ORDER BY: the partition total.
      {"SELECT id, SUM(v) OVER (PARTITION BY g) FROM t",
       "Integer(1) Integer(80)\nInteger(2) Integer(5)\nInteger(3) Integer(80)\nInteger(4) Integer(8)\n"
       "Integer(5) Integer(80)\nInteger(6) Integer(5)\nInteger(7) Integer(80)\nInteger(8) Integer(8)\n"},
      // 1 PRECEDING AND 1 FOLLOWING at the first and last row of each partition.
      {"SELECT id, SUM(v) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t",
       "Integer(1) Integer(30)\nInteger(2) Integer(5)\nInteger(3) Integer(50)\nInteger(4) Integer(8)\n"
       "Integer(5) Integer(60)\nInteger(6) Integer(5)\nInteger(7) Integer(50)\nInteger(8) Integer(8)\n"},
      // Frames entirely before the row: empty for early rows.
      {"SELECT id, SUM(v) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 3 PRECEDING AND 5 PRECEDING), "
       "COUNT(*) OVER (PARTITION BY g ORDER BY id ROWS BETWEEN 2 PRECEDING AND 1 PRECEDING) FROM t WHERE g = 'a'",
       "Integer(1) Null Integer(0)\nInteger(3) Null Integer(1)\nInteger(5) Null Integer(2)\n"
       "Integer(7) Null Integer(2)\n"},
      {"SELECT id, SUM(v) OVER (ORDER BY id ROWS BETWEEN 9223372036854775807 PRECEDING AND CURRENT ROW) "
       "FROM t WHERE g = 'a'",
       "Integer(1) Integer(20)\nInteger(3) Integer(30)\nInteger(5) Integer(50)\nInteger(7) Integer(80)\n"},
      {"SELECT id, SUM(v) OVER (ORDER BY id ROWS BETWEEN 1 + 1 PRECEDING AND CURRENT ROW) FROM t WHERE g = 'a'",
       "Integer(1) Integer(20)\nInteger(3) Integer(30)\nInteger(5) Integer(50)\nInteger(7) Integer(60)\n"},
      // Frames starting at or after the current row (per-row strategy).
      {"SELECT id, SUM(v) OVER (ORDER BY id ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING), "
       "MIN(v) OVER (ORDER BY id ROWS BETWEEN 1 FOLLOWING AND 2 FOLLOWING) FROM t WHERE g = 'a'",
       "Integer(1) Integer(80) Integer(10)\nInteger(3) Integer(60) Integer(20)\nInteger(5) Integer(50) Integer(30)\n"
       "Integer(7) Integer(30) Null\n"},
      // RANGE from the current peer group to the end.
      {"SELECT id, COUNT(*) OVER (ORDER BY v RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) FROM t "
       "WHERE g = 'a'",
       "Integer(1) Integer(3)\nInteger(3) Integer(4)\nInteger(5) Integer(3)\nInteger(7) Integer(1)\n"},
      // RANGE CURRENT ROW .. CURRENT ROW: the peer group alone.
      {"SELECT id, SUM(v) OVER (ORDER BY v RANGE BETWEEN CURRENT ROW AND CURRENT ROW) FROM t WHERE g = 'a'",
       "Integer(1) Integer(40)\nInteger(3) Integer(10)\nInteger(5) Integer(40)\nInteger(7) Integer(30)\n"},
      // A frame offset given as a parameter uses the statement's parameters.
      {"SELECT id, SUM(v) OVER (ORDER BY id ROWS BETWEEN 0 PRECEDING AND CURRENT ROW) FROM t WHERE g = 'a'",
       "Integer(1) Integer(20)\nInteger(3) Integer(10)\nInteger(5) Integer(20)\nInteger(7) Integer(30)\n"},
  };
  check(cases);
  const std::vector<Value> params{Value::integer(1)};
  auto r = conn_->query("SELECT SUM(v) OVER (ORDER BY id ROWS BETWEEN $1 PRECEDING AND CURRENT ROW) FROM t "
                        "WHERE g = 'a'",
                        params);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->rows.size(), 4u);
  EXPECT_EQ(r->rows[3][0].debug(), "Integer(50)");
}

TEST_F(WindowConn, AggregateWindowValues) {
  const WindowCase cases[] = {
      {"SELECT COUNT(*) OVER (), COUNT(v) OVER (), SUM(v) OVER (), AVG(v) OVER (), MIN(v) OVER (), MAX(v) OVER () "
       "FROM t WHERE id = 6",
       "Integer(1) Integer(0) Null Null Null Null\n"},
      {"SELECT SUM(r) OVER (), AVG(v) OVER () FROM t WHERE id IN (1, 3)", "Real(4) Real(15)\nReal(4) Real(15)\n"},
      {"SELECT SUM(v) OVER (ORDER BY id) + 0.5 FROM t WHERE id = 1", "Real(20.5)\n"},
      {"SELECT SUM(g) OVER () FROM t", "error: type mismatch: expected numeric, got TEXT"},
      {"SELECT MIN(g) OVER () FROM t WHERE id = 1", "Text(\"a\")\n"},
      // MAX keeps the first of equal NOCASE values.
      {"SELECT id, MAX(name) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t WHERE id IN (1, 3)",
       "Integer(1) Text(\"b\")\nInteger(3) Text(\"b\")\n"},
      // A sliding REAL sum is the frame's values added in window order.
      {"SELECT id, SUM(r) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM t WHERE r IS NOT NULL",
       "Integer(1) Real(1.5)\nInteger(3) Real(4)\nInteger(4) Real(4.5)\nInteger(6) Real(6)\nInteger(7) Real(7.5)\n"},
  };
  check(cases);
  ok("CREATE TABLE big (k INTEGER PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO big VALUES (1, 9223372036854775807), (2, 1), (3, -1)");
  EXPECT_EQ(rows("SELECT SUM(v) OVER () FROM big WHERE k <= 2"), "error: integer overflow");
  // The running total leaves the 64-bit range and comes back inside one frame.
  EXPECT_EQ(rows("SELECT SUM(v) OVER (ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) FROM big"),
            "Integer(9223372036854775807)\nInteger(9223372036854775807)\nInteger(9223372036854775807)\n");
}

// Every aggregate strategy (whole, running, sliding, deque, per row) agrees
// with a direct computation over the frame.
TEST_F(WindowConn, StrategiesAgreeWithDirectFrames) {
  ok("CREATE TABLE d (k INTEGER PRIMARY KEY, p INTEGER, v REAL)");
  std::mt19937 rng(11);
  std::vector<std::tuple<int, int, std::optional<double>>> data;
  std::string ins = "INSERT INTO d VALUES ";
  for (int k = 0; k < 300; ++k) {
    const int p = static_cast<int>(rng() % 4);
    std::optional<double> v;
    if (rng() % 7 != 0) v = static_cast<double>(static_cast<int>(rng() % 50) - 25) / 2;
    data.emplace_back(k, p, v);
    ins += fmt::format("{}({}, {}, {})", k ? ", " : "", k, p, v ? fmt::format("{}", *v) : "NULL");
  }
  ok(ins);
  struct Frame {
    const char* sql;
    long lo, hi;  // offsets; LONG_MIN / LONG_MAX for unbounded
  };
  const Frame frames[] = {{"ROWS BETWEEN 2 PRECEDING AND CURRENT ROW", -2, 0},
                          {"ROWS BETWEEN 3 PRECEDING AND 1 FOLLOWING", -3, 1},
                          {"ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING", LONG_MIN, -1},
                          {"ROWS BETWEEN 1 FOLLOWING AND 4 FOLLOWING", 1, 4},
                          {"ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING", LONG_MIN, LONG_MAX}};
  for (const Frame& f : frames) {
    const std::string sql = fmt::format(
        "SELECT k, SUM(v) OVER (PARTITION BY p ORDER BY k {0}), MIN(v) OVER (PARTITION BY p ORDER BY k {0}), "
        "MAX(v) OVER (PARTITION BY p ORDER BY k {0}), COUNT(v) OVER (PARTITION BY p ORDER BY k {0}) FROM d",
        f.sql);
    auto got = conn_->query(sql, {});
    ASSERT_TRUE(got) << sql << ": " << got.error().text();
    ASSERT_EQ(got->rows.size(), data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto [k, p, v] = data[i];
      std::vector<std::optional<double>> part;
      std::size_t pos = 0;
      for (const auto& [k2, p2, v2] : data) {
        if (p2 != p) continue;
        if (k2 == k) pos = part.size();
        part.push_back(v2);
      }
      const long n = static_cast<long>(part.size());
      const long lo = f.lo == LONG_MIN ? 0 : std::clamp(static_cast<long>(pos) + f.lo, 0L, n);
      const long hi = f.hi == LONG_MAX ? n : std::clamp(static_cast<long>(pos) + f.hi + 1, 0L, n);
      double sum = 0;
      std::optional<double> mn, mx;
      long count = 0;
      for (long q = lo; q < hi; ++q) {
        if (!part[q]) continue;
        sum += *part[q];
        ++count;
        if (!mn || *part[q] < *mn) mn = part[q];
        if (!mx || *part[q] > *mx) mx = part[q];
      }
      const auto& row = got->rows[i];
      EXPECT_EQ(row[0].as_integer(), k);
      if (count == 0) {
        EXPECT_TRUE(row[1].is_null() && row[2].is_null() && row[3].is_null()) << sql << " k=" << k;
      } else {
        EXPECT_DOUBLE_EQ(row[1].as_real(), sum) << sql << " k=" << k;
        EXPECT_EQ(row[2].as_real(), *mn) << sql << " k=" << k;
        EXPECT_EQ(row[3].as_real(), *mx) << sql << " k=" << k;
      }
      EXPECT_EQ(row[4].as_integer(), count) << sql << " k=" << k;
    }
  }
}

TEST_F(WindowConn, RefusalsAndPlanningErrors) {
  ok("CREATE TABLE e (k INTEGER PRIMARY KEY, x INTEGER)");
  const WindowCase cases[] = {
      // Planning errors come even when there are no rows.
      {"SELECT PERCENT_RANK() OVER (ORDER BY k) FROM e", "error: unsupported: window function: PERCENT_RANK"},
      {"SELECT lag() OVER (ORDER BY k) FROM e", "error: parse error: invalid number of arguments for LAG"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN CURRENT ROW AND 1 PRECEDING) FROM e",
       "error: invalid value: invalid window frame bounds"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN UNBOUNDED FOLLOWING AND UNBOUNDED FOLLOWING) FROM e",
       "error: invalid value: invalid window frame bounds"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN x PRECEDING AND CURRENT ROW) FROM e",
       "error: invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN (SELECT 1) PRECEDING AND CURRENT ROW) FROM e",
       "error: invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN 1.0 PRECEDING AND CURRENT ROW) FROM e",
       "error: invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SELECT SUM(x) OVER (ORDER BY k ROWS BETWEEN NULL PRECEDING AND CURRENT ROW) FROM e",
       "error: invalid value: ROWS frame offset must be a nonnegative integer"},
      {"SELECT SUM(x) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM e",
       "error: unsupported: RANGE with numeric offset"},
      {"SELECT ROW_NUMBER() OVER (ORDER BY k GROUPS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM e",
       "error: unsupported: GROUPS window frame"},
      // Errors that arise only while evaluating do not occur on empty input.
      {"SELECT RANK() OVER () FROM e", ""},
      {"SELECT ROW_NUMBER() OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM e", ""},
  };
  check(cases);
  ok("INSERT INTO e VALUES (1, 1), (2, 2)");
  const WindowCase with_rows[] = {
      {"SELECT RANK() OVER () FROM e", "error: window function 'RANK' requires ORDER BY"},
      {"SELECT DENSE_RANK() OVER (PARTITION BY x) FROM e", "error: window function 'DENSE_RANK' requires ORDER BY"},
      {"SELECT RANK() OVER (ORDER BY x) BETWEEN 1 AND 2 FROM e",
       "error: unsupported: window functions are only allowed in SELECT columns"},
      {"SELECT SUM(ROW_NUMBER() OVER (ORDER BY k)) OVER () FROM e",
       "error: unsupported: window functions are only allowed in SELECT columns"},
      {"SELECT k FROM e WHERE ROW_NUMBER() OVER (ORDER BY k) = 1",
       "error: unsupported: window functions are only allowed in SELECT columns"},
      {"SELECT COUNT(*), RANK() OVER (ORDER BY 1) FROM e GROUP BY ROW_NUMBER() OVER (ORDER BY k)",
       "error: unsupported: window functions in GROUP BY"},
      {"SELECT *, ROW_NUMBER() OVER (ORDER BY k) FROM e GROUP BY k", "error: unsupported: SELECT * with GROUP BY"},
  };
  check(with_rows);
}

TEST_F(WindowConn, PipelineFinishesOverWindowValues) {
  const WindowCase cases[] = {
      // No ORDER BY of its own: scan order, numbers by descending v.
      {"SELECT id, ROW_NUMBER() OVER (ORDER BY v DESC) FROM t WHERE g = 'a'",
       "Integer(1) Integer(2)\nInteger(3) Integer(4)\nInteger(5) Integer(3)\nInteger(7) Integer(1)\n"},
      // LIMIT never shortens what the window sees.
      {"SELECT SUM(v) OVER () FROM t LIMIT 1", "Integer(93)\n"},
      {"SELECT 1 + RANK() OVER (ORDER BY v) AS r FROM t WHERE g = 'a' ORDER BY r DESC, id LIMIT 2",
       "Integer(5)\nInteger(3)\n"},
      {"SELECT DISTINCT RANK() OVER (PARTITION BY g ORDER BY v) FROM t WHERE g = 'a' ORDER BY 1",
       "Integer(1)\nInteger(2)\nInteger(4)\n"},
      // A grouped SELECT: windows over one row per group that passes HAVING.
      {"SELECT g, SUM(v), RANK() OVER (ORDER BY SUM(v) DESC), SUM(SUM(v)) OVER () FROM t GROUP BY g "
       "HAVING COUNT(*) > 1 ORDER BY g",
       "Null Integer(8) Integer(2) Integer(93)\nText(\"a\") Integer(80) Integer(1) Integer(93)\n"
       "Text(\"b\") Integer(5) Integer(3) Integer(93)\n"},
      {"SELECT COUNT(*), ROW_NUMBER() OVER () FROM t WHERE id > 100", "Integer(0) Integer(1)\n"},
      {"SELECT g, COUNT(*) AS c, ROW_NUMBER() OVER (ORDER BY g) FROM t GROUP BY g HAVING c > 2",
       "Text(\"a\") Integer(4) Integer(1)\n"},
      {"SELECT *, ROW_NUMBER() OVER (ORDER BY id DESC) AS rn FROM t WHERE id < 3 ORDER BY rn",
       "Integer(2) Text(\"b\") Integer(5) Null Text(\"x\") Integer(1)\n"
       "Integer(1) Text(\"a\") Integer(20) Real(1.5) Text(\"b\") Integer(2)\n"},
      // Over joined rows and inside a derived table.
      {"SELECT a.id, RANK() OVER (ORDER BY b.v) FROM t a JOIN t b ON a.id = b.id WHERE a.g = 'a'",
       "Integer(1) Integer(2)\nInteger(3) Integer(1)\nInteger(5) Integer(2)\nInteger(7) Integer(4)\n"},
      {"SELECT id FROM (SELECT id, ROW_NUMBER() OVER (PARTITION BY g ORDER BY v DESC) AS rn FROM t) AS q "
       "WHERE rn = 1 ORDER BY id",
       "Integer(2)\nInteger(4)\nInteger(7)\n"},
  };
  check(cases);
  const WindowCase other_roads[] = {
      {"SELECT ROW_NUMBER() OVER (), COUNT(*) OVER ()", "Integer(1) Integer(1)\n"},
      {"WITH c AS (SELECT id, v FROM t WHERE g = 'b') SELECT id, LEAD(v, 1, -1) OVER (ORDER BY id) FROM c",
       "Integer(2) Null\nInteger(6) Integer(-1)\n"},
  };
  check(other_roads);
  ok("BEGIN");
  ok("INSERT INTO t VALUES (9, 'b', 6, NULL, 'q')");
  EXPECT_EQ(rows("SELECT id, SUM(v) OVER (PARTITION BY g ORDER BY id) FROM t WHERE g = 'b'"),
            "Integer(2) Integer(5)\nInteger(6) Integer(5)\nInteger(9) Integer(11)\n");
  ok("ROLLBACK");
  EXPECT_EQ(columns("SELECT id, ROW_NUMBER() OVER (ORDER BY id), SUM(v) OVER (PARTITION BY g) AS s FROM t"),
            "id|ROW_NUMBER()|s");
}

// Grouping ahead of window functions rewrites aggregate calls into input
// slots: an item without an alias keeps the text it was written with.
TEST_F(WindowConn, GroupedItemsKeepTheirWrittenNames) {
  const WindowCase cases[] = {
      {"SELECT g, SUM(id), SUM(SUM(id)) OVER () FROM t GROUP BY g", "g|SUM(id)|SUM(SUM(id))"},
      {"SELECT name, SUM(id) + 1, ROW_NUMBER() OVER () FROM t GROUP BY name", "name|SUM(id) + 1|ROW_NUMBER()"},
      {"SELECT COUNT(*), MAX(v) - MIN(v), RANK() OVER (ORDER BY COUNT(*)) FROM t",
       "COUNT(*)|MAX(v) - MIN(v)|RANK()"},
      // Aliases stay; an item the rewrite leaves alone keeps its own text.
      {"SELECT g AS k, SUM(v) AS s, SUM(SUM(v)) OVER () AS total, g FROM t GROUP BY g", "k|s|total|g"},
      // HAVING without aggregates in the list still groups ahead of the window.
      {"SELECT g, ROW_NUMBER() OVER () FROM t GROUP BY g HAVING COUNT(*) > 1", "g|ROW_NUMBER()"},
  };
  for (const WindowCase& c : cases) EXPECT_EQ(columns(c.sql), c.expected) << c.sql;
  // The names hold also when the grouped route ends in ORDER BY and LIMIT.
  EXPECT_EQ(columns("SELECT g, AVG(v) * 2, DENSE_RANK() OVER (ORDER BY AVG(v)) FROM t GROUP BY g ORDER BY 2 LIMIT 1"),
            "g|AVG(v) * 2|DENSE_RANK()");
}

TEST_F(WindowConn, AggregateCallsOverGroups) {
  ok("CREATE TABLE k (id INTEGER PRIMARY KEY, b BOOLEAN, n INTEGER, f REAL)");
  ok("INSERT INTO k VALUES (1, true, 1, 0.0), (2, false, 2, NULL), (3, true, 3, 1.0), (4, NULL, 4, 2.0)");
  const WindowCase cases[] = {
      // Non-TEXT keys are rendered as literals; a later equal key wins.
      {"SELECT JSON_OBJECT_AGG(b, n) FROM k", "Json(\"{\\\"FALSE\\\":2,\\\"TRUE\\\":3}\")\n"},
      {"SELECT JSON_OBJECT_AGG(b, n) FROM k WHERE id = 4", "Json(\"{}\")\n"},
      {"SELECT JSON_OBJECT_AGG(b, n) FROM k WHERE id > 9", "Null\n"},
      {"SELECT JSON_OBJECT_AGG(DISTINCT b, n) FROM k WHERE id > 9",
       "error: unsupported: DISTINCT not supported with JSON_OBJECT_AGG\n"},
      {"SELECT count(n, f) FROM k", "error: unsupported: COUNT with 2 args\n"},
      // A FILTER yielding REAL 0.0 keeps the row, NULL drops it.
      {"SELECT COUNT(*) FILTER (WHERE f), SUM(n) FILTER (WHERE f) FROM k", "Integer(3) Integer(8)\n"},
      // NOCASE folds 'a' and 'A' into one DISTINCT value; 1 and 1.0 are one value.
      {"SELECT COUNT(DISTINCT name), COUNT(DISTINCT g) FROM t WHERE id IN (5, 7)", "Integer(1) Integer(1)\n"},
      {"SELECT COUNT(DISTINCT x) FROM (SELECT 1 AS x UNION ALL SELECT 1.0 UNION ALL SELECT 2) AS s", "Integer(2)\n"},
      {"SELECT MAX(name), MIN(name) FROM t WHERE id IN (1, 3)", "Text(\"b\") Text(\"b\")\n"},
      {"SELECT SUM(x) FROM (SELECT 9223372036854775807 AS x UNION ALL SELECT 1 UNION ALL SELECT -1) AS s",
       "Integer(9223372036854775807)\n"},
      {"SELECT SUM(x) FROM (SELECT 9223372036854775807 AS x UNION ALL SELECT 1) AS s", "error: integer overflow\n"},
  };
  for (const WindowCase& c : cases) {
    std::string got = rows(c.sql);
    if (got.starts_with("error:")) got += "\n";
    EXPECT_EQ(got, c.expected) << c.sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
