// Grouping folded as the rows arrive against the grouping of the gathered
// rows: the same groups in the same order, the same values and the same
// error for each shape, whatever the chunks the rows come in.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "sql/exec/scan/pipeline.h"
#include "sql/exec/select/group_fold.h"
#include "sql_exec/parse_select.h"
#include "sql_exec/render_output.h"

namespace quorvel::sql {
namespace {

ColumnSpec column(std::string name, ValueKind k, std::uint16_t pos, Collation c = Collation::Binary) {
  ColumnSpec s;
  s.name = std::move(name);
  s.data_type = k;
  s.position = pos;
  s.key_collation = c;
  return s;
}

class GroupFoldTest : public ::testing::Test {
 protected:
  // t(a INTEGER, b INTEGER, c TEXT COLLATE NOCASE, d REAL, i INTERVAL, n), rows in input order:
  // b groups 1, 1.0 and NULL apart; c differs in case only; n is text on two rows.
  std::vector<ColumnSpec> cols = {
      column("a", ValueKind::Integer, 0), column("b", ValueKind::Integer, 1),
      column("c", ValueKind::Text, 2, Collation::NoCase), column("d", ValueKind::Real, 3),
      column("i", ValueKind::Interval, 4), column("n", ValueKind::Integer, 5)};
  RowTable rows{6};

  void SetUp() override {
    const Value null;
    add({Value::integer(1), Value::integer(2), Value::text("Bob"), Value::real(1.5), Value::interval(1, 2, 3), Value::integer(4)});
    add({Value::integer(2), Value::integer(1), Value::text("ann"), null, Value::interval(0, 1, 0), Value::integer(1)});
    add({Value::integer(3), null, Value::text("bob"), Value::real(-2), null, Value::text("x")});
    add({Value::integer(4), Value::real(1.0), Value::text("ANN"), Value::real(0.25), Value::interval(2, 0, 7), null});
    add({Value::integer(5), Value::integer(2), null, Value::real(8), Value::interval(0, 0, 1), Value::integer(INT64_MAX)});
    add({Value::integer(6), null, Value::text("cy"), null, Value::interval(0, 3, 0), Value::text("y")});
    add({Value::integer(7), Value::integer(2), Value::text("bob"), Value::real(3), null, Value::integer(INT64_MAX)});
  }
  void add(std::vector<Value> row) { rows.append_row(row); }

  PipelineContext context(const SelectStmt& stmt) const {
    PipelineContext pc;
    pc.input_columns = cols;
    pc.stmt = &stmt;
    pc.row_width = cols.size();
    return pc;
  }
  std::string gathered(const SelectStmt& stmt) const {
    RowTable copy(rows.width());
    for (std::size_t r = 0; r < rows.size(); ++r) copy.append_row(rows[r]);
    return render(run_select_pipeline(context(stmt), std::move(copy)));
  }
  // The rows handed over `chunk` at a time.
  std::string folded(const SelectStmt& stmt, std::size_t chunk) const {
    auto fold = GroupFold::plan(context(stmt));
    if (!fold) return "declined";
    for (std::size_t from = 0; from < rows.size(); from += chunk) {
      RowTable part(rows.width());
      for (std::size_t r = from; r < std::min(rows.size(), from + chunk); ++r) part.append_row(rows[r]);
      if (auto s = fold->add_rows(part); !s) return "error: " + s.error().text();
    }
    return render(fold->finish());
  }
};

TEST_F(GroupFoldTest, SameResultAsTheGatheredRowsForEachShape) {
  const char* const kShapes[] = {
      // Groups, their order (NULL first, 1 and 1.0 together) and the first row of each.
      "SELECT b, COUNT(*), COUNT(d), SUM(a), AVG(d), MIN(c), MAX(c), a FROM t GROUP BY b",
      "SELECT c, COUNT(*), MIN(a), MAX(d) FROM t GROUP BY c",
      "SELECT COUNT(*), SUM(d), AVG(a), MIN(d), MAX(a), COUNT(c) FROM t",
      "SELECT a % 3 AS k, SUM(d) * 2 + COUNT(*), MAX(c || 'x') FROM t GROUP BY k ORDER BY k DESC",
      "SELECT b, SUM(a) FROM t GROUP BY 1 ORDER BY SUM(a) DESC, b LIMIT 2 OFFSET 1",
      // Columns outside the aggregates read from a group's first row: the
      // SELECT list (qualified, in another case, without GROUP BY), HAVING
      // and ORDER BY.
      "SELECT b % 2, c, d, COUNT(*) FROM t GROUP BY b % 2",
      "SELECT t.c, T.D, COUNT(*) FROM t GROUP BY t.b",
      "SELECT C, SUM(a) FROM t",
      "SELECT b, COUNT(*) FROM t GROUP BY b HAVING c IS NOT NULL",
      "SELECT b, COUNT(*) FROM t GROUP BY b ORDER BY d, i",
      // Nothing to group: one row without GROUP BY, none with it.
      "SELECT COUNT(*), SUM(a), MAX(c), JSON_AGG(a), a FROM t WHERE a > 100",
      "SELECT b, COUNT(*) FROM t WHERE a > 100 GROUP BY b",
      "SELECT * FROM t WHERE a > 100 GROUP BY b",
      // DISTINCT and FILTER, under the column's collation.
      "SELECT COUNT(DISTINCT c), COUNT(DISTINCT b), SUM(DISTINCT b), JSON_AGG(DISTINCT c) FROM t",
      "SELECT b, COUNT(*) FILTER (WHERE a > 2), SUM(a) FILTER (WHERE c = 'BOB'), COUNT() FILTER (WHERE d > 0) "
      "FROM t GROUP BY b",
      "SELECT DISTINCT COUNT(*) FROM t GROUP BY c",
      // Intervals, JSON aggregates.
      "SELECT SUM(i), AVG(i), MIN(i), MAX(i) FROM t",
      "SELECT b, JSON_AGG(c), JSONB_AGG(d), JSON_OBJECT_AGG(c, a), JSONB_OBJECT_AGG(a, i) FROM t GROUP BY b",
      // HAVING, through a SELECT alias too.
      "SELECT b, COUNT(*) AS cnt FROM t GROUP BY b HAVING cnt > 1",
      "SELECT c, SUM(a) FROM t GROUP BY c HAVING MAX(a) >= 5 OR c IS NULL ORDER BY 2",
      // Errors: each the first the gathered grouping meets.
      "SELECT SUM(n) FROM t",
      "SELECT b, SUM(n) FROM t GROUP BY b",
      "SELECT b, SUM(n) FROM t WHERE n <> 'x' GROUP BY b",
      "SELECT SUM(i), SUM(d) FROM t",
      "SELECT SUM(a) FROM t GROUP BY CAST(c AS INTEGER)",
      "SELECT SUM(a) FROM t WHERE CAST(n AS INTEGER) > 0 GROUP BY CAST(c AS INTEGER)",
      "SELECT COUNT(*) FILTER (WHERE CAST(c AS INTEGER) > 0), SUM(1 / (a - 1)) FROM t",
      "SELECT SUM(1 / (a - 1)) FILTER (WHERE CAST(c AS INTEGER) > 0) FROM t",
      "SELECT SUM(CAST(n AS INTEGER)), SUM(c) FROM t",

      "SELECT SUM(c), SUM(CAST(n AS INTEGER)) FROM t",
      "SELECT b, MAX(a) FROM t GROUP BY b HAVING SUM(n) > 0",
      "SELECT b, nope FROM t GROUP BY b",
      "SELECT b, SUM(nope) FROM t GROUP BY b HAVING COUNT(*) > 0",
      "SELECT * FROM t GROUP BY b",
      "SELECT SUM(a, b) FROM t",
      "SELECT JSON_OBJECT_AGG(DISTINCT c, a) FROM t",
  };
  for (const char* sql : kShapes) {
    const SelectStmt stmt = parse_select(sql);
    const std::string expected = gathered(stmt);
    for (std::size_t chunk : {1u, 3u, 100u}) EXPECT_EQ(folded(stmt, chunk), expected) << sql << ", chunks of " << chunk;
  }
}

// Which error wins when several rows fail: the grouping keys every row
// before it aggregates, and an aggregate tests FILTER on every row of its
// group before it evaluates its argument, before it sums.
TEST_F(GroupFoldTest, ErrorsComeInTheOrderTheStagesRun) {
  const std::string cast_x = "error: invalid value: cannot cast 'x' to INTEGER";
  const std::pair<const char*, std::string> kCases[] = {
      // Row 3's FILTER error before row 1's argument error.
      {"SELECT SUM(CAST(c AS INTEGER)) FILTER (WHERE CAST(n AS INTEGER) > 0) FROM t", cast_x},
      // Row 3's argument error before row 1's type mismatch.
      {"SELECT SUM(CASE WHEN a = 1 THEN c ELSE CAST(n AS INTEGER) END) FROM t", cast_x},
      // Row 3's key error before row 1's type mismatch.
      {"SELECT SUM(c) FROM t GROUP BY CAST(n AS INTEGER)", cast_x},
      // HAVING before the SELECT list.
      {"SELECT b, SUM(c) FROM t GROUP BY b HAVING SUM(CAST(n AS INTEGER)) > 0", cast_x},
      // An overflow only once the whole sum is known.
      {"SELECT SUM(n) FROM t WHERE a IN (5, 7)", "error: integer overflow"},
      {"SELECT SUM(n) - SUM(n) FROM t WHERE a IN (1, 5, 7)", "error: integer overflow"},
      {"SELECT SUM(CASE WHEN a = 7 THEN -n ELSE n END) AS s FROM t WHERE a IN (1, 5, 7)", "s\nInteger(4) \n"},
  };
  for (const auto& [sql, expected] : kCases) {
    const SelectStmt stmt = parse_select(sql);
    EXPECT_EQ(gathered(stmt), expected) << sql;
    EXPECT_EQ(folded(stmt, 2), expected) << sql;
  }
}

// Hundreds and tens of thousands of groups, met out of key order and spread
// over several blocks of group records (the key index growing many times):
// each keeps its own key, first row and states.
TEST_F(GroupFoldTest, ManyGroupsKeepTheirOwnRecords) {
  for (int i = 0; i < 40000; ++i) {
    add({Value::integer(100 + i), Value::integer(i * 7919 % 601), Value::text(fmt::format("s{}", i % 37)),
         Value::real(i * 0.5), Value::interval(0, 0, i), Value::integer(i)});
  }
  for (const char* sql : {"SELECT b, COUNT(*), SUM(a), MIN(c), MAX(d), a, c FROM t GROUP BY b",
                          "SELECT b % 300 + a % 2 AS k, SUM(a + b), AVG(d), MAX(i), c FROM t GROUP BY k ORDER BY 1 DESC",
                          "SELECT c, b % 5, COUNT(DISTINCT b), MIN(a) FROM t GROUP BY c, b % 5",
                          "SELECT a, COUNT(*), SUM(d), MAX(c), b FROM t GROUP BY a",
                          "SELECT -a, SUM(b), MIN(i) FROM t GROUP BY -a HAVING SUM(b) % 3 = 0",
                          "SELECT a, SUM(b), MAX(c) FROM t GROUP BY a HAVING SUM(b) % 4 = 1 ORDER BY 2 DESC, 1"}) {
    const SelectStmt stmt = parse_select(sql);
    const std::string expected = gathered(stmt);
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << sql << ": " << expected;
    EXPECT_EQ(folded(stmt, 333), expected) << sql;
  }
  // Groups met in key order give their records back as their rows are made:
  // an error met late comes after many were.
  const SelectStmt late = parse_select("SELECT a, SUM(CASE WHEN a = 39000 THEN c ELSE b END), MAX(c) FROM t GROUP BY a");
  EXPECT_EQ(gathered(late).rfind("error", 0), 0u);
  EXPECT_EQ(folded(late, 333), gathered(late));
}

// Keys the value order finds equal share a group however they are written:
// INTEGER and REAL of one value, -0.0 and 0.0, NaNs of any sign or payload;
// keys it tells apart (2^53 and 2^53 + 1 against the REAL 2^53) do not.
TEST_F(GroupFoldTest, KeysEqualInTheValueOrderShareAGroup) {
  rows = RowTable(6);
  const double two53 = 9007199254740992.0;
  const Value reals[] = {Value::real(0.0),
                         Value::real(-0.0),
                         Value::integer(0),
                         Value::real(std::nan("")),
                         Value::real(-std::nan("")),
                         Value::real(std::nan("7")),
                         Value::integer(3),
                         Value::real(3.0),
                         Value::real(3.5),
                         Value::integer(9007199254740992),
                         Value::integer(9007199254740993),
                         Value::real(two53),
                         Value::real(-9223372036854775808.0),
                         Value::integer(INT64_MIN),
                         Value::real(1e300),
                         Value()};
  const char* const texts[] = {"a", "A", "a ", "", "abcdefghijklmnopq", "abcdefghijklmnopr"};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(reals); ++i) {
      const Value text = Value::text(texts[(i + static_cast<std::size_t>(round)) % std::size(texts)]);
      add({Value::integer(round * 100 + static_cast<int>(i)), reals[i], text, reals[std::size(reals) - 1 - i],
           Value::interval(0, 0, round), Value::integer(round)});
    }
  }
  for (const char* sql : {"SELECT b, COUNT(*), SUM(a), MIN(a) FROM t GROUP BY b",
                          "SELECT b, d, COUNT(*), MAX(a) FROM t GROUP BY b, d",
                          "SELECT c, COUNT(*), MIN(a) FROM t GROUP BY CAST(c AS BLOB), c",
                          "SELECT i, n, COUNT(*) FROM t GROUP BY i, n"}) {
    const SelectStmt stmt = parse_select(sql);
    const std::string expected = gathered(stmt);
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << sql << ": " << expected;
    EXPECT_EQ(folded(stmt, 5), expected) << sql;
  }
  // Zeros, NaNs, 3, 3.5, 2^53, 2^53 + 1, -2^63, 1e300 and NULL.
  const std::string counts = folded(parse_select("SELECT COUNT(*) FROM t GROUP BY b"), 4);
  EXPECT_EQ(std::count(counts.begin(), counts.end(), '\n'), 10) << counts;
}

// An ORDER BY that names output columns sorts the grouped rows by those
// columns in place; one with an expression among its items sorts by copied
// keys. Both give one order: directions, NULL placement, collations and ties.
TEST_F(GroupFoldTest, OrderByOutputColumnsSortsAsByTheirExpressions) {
  const std::pair<const char*, const char*> kPairs[] = {
      {"SELECT c, COUNT(*) AS n FROM t GROUP BY c ORDER BY n DESC, 1",
       "SELECT c, COUNT(*) AS n FROM t GROUP BY c ORDER BY COUNT(*) DESC, 1"},
      {"SELECT c, COUNT(*) AS n FROM t GROUP BY c ORDER BY 1 DESC NULLS LAST",
       "SELECT c, COUNT(*) AS n FROM t GROUP BY c ORDER BY c || '' COLLATE NOCASE DESC NULLS LAST"},
      {"SELECT b, SUM(d) AS s FROM t GROUP BY b ORDER BY s NULLS FIRST, b DESC",
       "SELECT b, SUM(d) AS s FROM t GROUP BY b ORDER BY SUM(d) NULLS FIRST, b DESC"},
      {"SELECT a % 2 AS p, MAX(c) AS m FROM t GROUP BY p HAVING COUNT(*) > 1 ORDER BY m, p",
       "SELECT a % 2 AS p, MAX(c) AS m FROM t GROUP BY p HAVING COUNT(*) > 1 ORDER BY MAX(c), a % 2"},
  };
  for (const auto& [by_columns, by_expressions] : kPairs) {
    const std::string expected = gathered(parse_select(by_expressions));
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << by_expressions << ": " << expected;
    EXPECT_EQ(gathered(parse_select(by_columns)), expected) << by_columns;
    EXPECT_EQ(folded(parse_select(by_columns), 2), expected) << by_columns;
  }
}

TEST_F(GroupFoldTest, ShapesThatNeedTheGatheredRowsAreDeclined) {
  for (const char* sql : {"SELECT a, b FROM t ORDER BY a", "SELECT b, SUM(a) OVER () FROM t GROUP BY b",
                          "SELECT b, SUM(a) FROM t GROUP BY 3", "SELECT b, COUNT(*) FROM t GROUP BY b ORDER BY 4",
                          "SELECT b, (SELECT 1) FROM t GROUP BY b"}) {
    const SelectStmt stmt = parse_select(sql);
    EXPECT_EQ(GroupFold::plan(context(stmt)), nullptr) << sql;
  }
}

}  // namespace
}  // namespace quorvel::sql
