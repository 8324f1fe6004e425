// Correlated SELECT over one table: keyed scalar subqueries of the select
// list answered by lookup against the same statements run row by row, the
// choice between reading the outer rows through keyed probes or through the
// access path of the plain WHERE terms, and correlated subqueries in grouped
// SELECTs.
#include <chrono>
#include <cstdlib>

#include "sql/catalog/catalog_records.h"
#include "sql_exec/join_fixture.h"
#include "txn/access_counter.h"
#include "txn/write_txn.h"

namespace quorvel::sql {
namespace {

class CorrelatedSelect : public SqlConnFixture {
 protected:
  void SetUp() override {
    // o.name is NOCASE, i.name BINARY; o.k = NULL and o.k = 9 have no inner
    // rows, k = 1 one, k = 2 two, k = 3 three.
    ok("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER, name TEXT COLLATE NOCASE, x INTEGER)");
    ok("INSERT INTO o VALUES (1, 1, 'Ann', 10), (2, 2, 'bob', 20), (3, 3, 'CY', NULL), (4, NULL, NULL, 5), "
       "(5, 9, 'zed', 1)");
    ok("CREATE TABLE i (n INTEGER PRIMARY KEY, k INTEGER, name TEXT, v INTEGER)");
    ok("INSERT INTO i VALUES (1, 1, 'ann', 100), (2, 2, 'BOB', 200), (3, 2, 'bob', 201), (4, 3, 'x', 300), "
       "(5, 3, 'y', 301), (6, 3, 'z', 302), (7, NULL, NULL, 7)");
  }

  // Table entries the statement's scans visited.
  std::uint64_t entries_visited(std::string_view sql) {
    auto counter = txn::push_access_counter(*core_->manager());
    auto r = conn_->query(sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return counter.value();
  }

  // `sql` with "{}" at the end of a subquery's WHERE: as written the subquery
  // is keyed; with a term reading both the outer and the inner row beyond
  // the key equalities (true for every pair, as id and n are the keys of o
  // and i) it runs row by row.
  static std::string keyed(std::string_view sql) { return fill(sql, ""); }
  static std::string row_by_row(std::string_view sql) { return fill(sql, " AND id + n IS NOT NULL"); }
  static std::string fill(std::string_view sql, std::string_view term) {
    std::string out(sql);
    for (std::size_t at = out.find("{}"); at != std::string::npos; at = out.find("{}", at + term.size())) {
      out.replace(at, 2, term);
    }
    return out;
  }
};

struct CorrelatedCase {
  const char* sql;
  const char* expected;  // empty: only the two routes are compared
};

TEST_F(CorrelatedSelect, KeyedSelectListSubqueriesAgreeWithRowByRow) {
  const CorrelatedCase cases[] = {
      // No match (NULL key, absent key) and one match.
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k AND i.v < 200{}) FROM o",
       "Integer(1) Integer(100)\nInteger(2) Null\nInteger(3) Null\nInteger(4) Null\nInteger(5) Null\n"},
      // Several matches for one key.
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k{}) FROM o", "error: scalar subquery returned more than one row"},
      {"SELECT id, (SELECT v FROM i WHERE o.k = i.k{}) AS w FROM o WHERE id = 1 OR id > 3", ""},
      // Aggregates: the value over no row for keys without inner rows.
      {"SELECT id, (SELECT count(*) FROM i WHERE i.k = o.k{}) FROM o",
       "Integer(1) Integer(1)\nInteger(2) Integer(2)\nInteger(3) Integer(3)\nInteger(4) Integer(0)\n"
       "Integer(5) Integer(0)\n"},
      {"SELECT id, (SELECT sum(v) FROM i WHERE i.k = o.k{}), (SELECT max(v) - min(v) FROM i WHERE i.k = o.k{}) "
       "FROM o",
       ""},
      {"SELECT id, (SELECT coalesce(max(v), -1) FROM i WHERE i.k = o.k{}), "
       "(SELECT count(v) + 10 FROM i WHERE i.k = o.k{}) FROM o",
       "Integer(1) Integer(100) Integer(11)\nInteger(2) Integer(201) Integer(12)\n"
       "Integer(3) Integer(302) Integer(13)\nInteger(4) Integer(-1) Integer(10)\nInteger(5) Integer(-1) Integer(10)\n"},
      // ORDER BY, LIMIT and OFFSET per key.
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k{} ORDER BY v DESC LIMIT 1) FROM o",
       "Integer(1) Integer(100)\nInteger(2) Integer(201)\nInteger(3) Integer(302)\nInteger(4) Null\nInteger(5) Null\n"},
      {"SELECT id, (SELECT name FROM i WHERE i.k = o.k{} ORDER BY v LIMIT 1 OFFSET 1) FROM o", ""},
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k{} ORDER BY name DESC LIMIT 0) FROM o", ""},
      {"SELECT id, (SELECT v FROM i WHERE i.k = o.k{} ORDER BY v LIMIT 2) FROM o WHERE id <> 2",
       "error: scalar subquery returned more than one row"},
      // Collations of the key: the outer column's NOCASE when written first.
      {"SELECT id, (SELECT count(*) FROM i WHERE o.name = i.name{}) FROM o",
       "Integer(1) Integer(1)\nInteger(2) Integer(2)\nInteger(3) Integer(0)\nInteger(4) Integer(0)\n"
       "Integer(5) Integer(0)\n"},
      {"SELECT id, (SELECT count(*) FROM i WHERE i.name = o.name{}) FROM o", ""},
      {"SELECT id, (SELECT max(n) FROM i WHERE o.name = i.name{}) FROM o", ""},
      // Two keys, an alias, and the item used by ORDER BY and DISTINCT.
      {"SELECT t.id, (SELECT v FROM i WHERE i.k = t.k AND i.n = t.id{}) FROM o AS t", ""},
      {"SELECT DISTINCT (SELECT count(*) FROM i WHERE i.k = o.k{}) AS c FROM o ORDER BY c DESC",
       "Integer(3)\nInteger(2)\nInteger(1)\nInteger(0)\n"},
      // With WHERE terms of every kind around it.
      {"SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k{}) FROM o "
       "WHERE x > 1 AND EXISTS (SELECT 1 FROM i WHERE i.k = o.k)",
       "Integer(1) Integer(100)\nInteger(2) Integer(201)\n"},
      {"SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k{}) + id FROM o "
       "WHERE x < (SELECT count(*) FROM i WHERE i.k = o.k) + 10",
       "Integer(1) Integer(101)\nInteger(4) Null\nInteger(5) Null\n"},
  };
  for (const CorrelatedCase& c : cases) {
    const std::string got = rows(keyed(c.sql));
    EXPECT_EQ(got, rows(row_by_row(c.sql))) << c.sql;
    if (*c.expected) {
      EXPECT_EQ(got, c.expected) << c.sql;
    }
  }
  // Output names are those of the items as written, as over a view's rows
  // (which are never answered by lookup).
  ok("CREATE VIEW ov AS SELECT * FROM o");
  const std::string names = "SELECT (SELECT count(*) FROM i WHERE i.k = o.k), (SELECT v FROM i WHERE i.n = o.id) AS w";
  EXPECT_EQ(columns(names + " FROM o"), columns(names + " FROM ov AS o"));
  EXPECT_TRUE(columns(names + " FROM o").ends_with("|w"));
}

TEST_F(CorrelatedSelect, KeyedItemReadsTheInnerTableOnce) {
  const std::string sql = "SELECT id, (SELECT max(v) FROM i WHERE i.k = o.k{}) FROM o";
  const std::uint64_t lookup = entries_visited(keyed(sql));
  const std::uint64_t per_row = entries_visited(row_by_row(sql));
  EXPECT_LE(lookup, 5u + 7u);
  EXPECT_GT(per_row, lookup);
}

// The outer rows come through keyed probes when the WHERE compares with a
// keyed scalar subquery: the comparison is answered for every row, so its
// error shows even for rows a plain term drops. Without such a comparison
// the plain terms are applied first and the subquery runs only for the
// rows they keep.
TEST_F(CorrelatedSelect, StrategyFollowsKeyedScalarComparisons) {
  const CorrelatedCase cases[] = {
      {"SELECT id FROM o WHERE id = 1 AND x < (SELECT v FROM i WHERE i.k = o.k)",
       "error: scalar subquery returned more than one row"},
      {"SELECT id FROM o WHERE id = 1 AND x < (SELECT v FROM i WHERE i.k = o.k OR i.k < 0)", "Integer(1)\n"},
      {"SELECT id FROM o WHERE id = 1 AND (SELECT v FROM i WHERE i.k = o.k) > 0", "Integer(1)\n"},
      // Probes and a keyed comparison together, the IN operand under an alias.
      {"SELECT t.id FROM o AS t WHERE t.k IN (SELECT k FROM i WHERE i.n >= t.id) AND "
       "x <= (SELECT sum(v) FROM i WHERE i.k = t.k) AND NOT EXISTS (SELECT 1 FROM i WHERE i.k = t.k AND i.v = 200)",
       "Integer(1)\n"},
      {"SELECT id FROM o WHERE o.k IN (SELECT k FROM i WHERE i.n = o.id) AND 1 < (SELECT count(*) FROM i WHERE "
       "i.k = o.k) AND name <> 'CY'",
       "Integer(2)\n"},
      // Another qualifier on the IN operand is not a probe: it fails per row.
      {"SELECT id FROM o WHERE z.k IN (SELECT k FROM i WHERE i.n = o.id) AND 0 < (SELECT count(*) FROM i WHERE "
       "i.k = o.k)",
       "error: column 'z.k' not found"},
  };
  for (const CorrelatedCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  // Inside the write transaction the probes read its own rows.
  ok("BEGIN");
  ok("INSERT INTO o VALUES (6, 2, 'bo', 200)");
  EXPECT_EQ(rows("SELECT id FROM o WHERE EXISTS (SELECT 1 FROM i WHERE i.k = o.k) AND "
                 "x <= (SELECT max(v) FROM i WHERE i.k = o.k) ORDER BY id"),
            "Integer(1)\nInteger(2)\nInteger(6)\n");
  ok("ROLLBACK");
}

TEST_F(CorrelatedSelect, GroupedSelectsWithCorrelatedSubqueries) {
  const CorrelatedCase cases[] = {
      {"SELECT k, count(*), (SELECT count(*) FROM i WHERE i.k = o.k{}) FROM o GROUP BY k ORDER BY k",
       "Null Integer(1) Integer(0)\nInteger(1) Integer(1) Integer(1)\nInteger(2) Integer(1) Integer(2)\n"
       "Integer(3) Integer(1) Integer(3)\nInteger(9) Integer(1) Integer(0)\n"},
      {"SELECT k FROM o GROUP BY k HAVING (SELECT count(*) FROM i WHERE i.k = o.k{}) > 1 ORDER BY k",
       "Integer(2)\nInteger(3)\n"},
      {"SELECT sum((SELECT max(v) FROM i WHERE i.k = o.k{})) FROM o", "Integer(603)\n"},
      {"SELECT count(*) FROM o WHERE x > (SELECT count(*) FROM i WHERE i.k = o.k{})", "Integer(4)\n"},
      {"SELECT (SELECT count(*) FROM i WHERE i.k = o.k{}) AS c, count(*) FROM o GROUP BY c ORDER BY c",
       "Integer(0) Integer(2)\nInteger(1) Integer(1)\nInteger(2) Integer(1)\nInteger(3) Integer(1)\n"},
  };
  for (const CorrelatedCase& c : cases) {
    EXPECT_EQ(rows(keyed(c.sql)), c.expected) << c.sql;
    EXPECT_EQ(rows(row_by_row(c.sql)), c.expected) << c.sql;
  }
  // The same over a CTE's rows.
  EXPECT_EQ(rows("WITH c AS (SELECT * FROM o) SELECT k, (SELECT count(*) FROM i WHERE i.k = c.k) FROM c "
                 "GROUP BY k HAVING count(*) > 0 ORDER BY k DESC LIMIT 2"),
            "Integer(9) Integer(0)\nInteger(3) Integer(3)\n");
}

// Timing of a correlated scalar subquery in the select list over many outer
// rows; run with --gtest_also_run_disabled_tests (QV_CORRELATED_ROWS sets
// the number of outer rows, 100000 by default).
// A view inside a correlated subquery names its own columns: an inner name
// stays inner, another bare name reads the outer row. Stored view texts that
// refer back to themselves or hold no SELECT are refused by name.
TEST_F(CorrelatedSelect, ViewsInSubqueriesProvideTheirColumns) {
  ok("CREATE VIEW iv AS SELECT k, v AS val FROM i");
  ok("CREATE VIEW iv2 (kk, vv) AS SELECT * FROM iv");
  ok("CREATE VIEW iq AS SELECT i.k, i.name FROM i");
  const CorrelatedCase cases[] = {
      {"SELECT id, (SELECT max(val) FROM iv WHERE iv.k = o.k) FROM o ORDER BY id",
       "Integer(1) Integer(100)\nInteger(2) Integer(201)\nInteger(3) Integer(302)\nInteger(4) Null\nInteger(5) Null\n"},
      // k is the view's column; x is only the outer row's.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM iv WHERE k = o.k AND val > 200) ORDER BY id",
       "Integer(2)\nInteger(3)\n"},
      {"SELECT id, (SELECT count(*) FROM iv WHERE val < x) FROM o ORDER BY id",
       "Integer(1) Integer(1)\nInteger(2) Integer(1)\nInteger(3) Integer(0)\nInteger(4) Integer(0)\n"
       "Integer(5) Integer(0)\n"},
      // A qualified select item provides its bare column name: name is iq's.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM iq WHERE iq.k = o.k AND name = 'x')", "Integer(3)\n"},
      {"SELECT id, (SELECT count(*) FROM iq WHERE iq.k = o.k AND name = 'x') FROM o WHERE id = 3",
       "Integer(3) Integer(1)\n"},
      // Declared column names replace the derived ones.
      {"SELECT id FROM o WHERE EXISTS (SELECT 1 FROM iv2 WHERE kk = o.k AND vv = 100)", "Integer(1)\n"},
  };
  for (const CorrelatedCase& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;

  // View records as they might be read back from a damaged or foreign catalog.
  auto write = core_->begin_write();
  ASSERT_TRUE(write) << write.error().text();
  ASSERT_TRUE(persist_view_def(**write, ViewDef{"loop_a", "SELECT k FROM loop_b", {}}));
  ASSERT_TRUE(persist_view_def(**write, ViewDef{"loop_b", "SELECT k FROM loop_a", {}}));
  ASSERT_TRUE(persist_view_def(**write, ViewDef{"not_select", "DELETE FROM i", {}}));
  ASSERT_TRUE(txn::WriteTxn::commit(std::move(*write)));
  for (const char* sql : {"SELECT id, (SELECT count(*) FROM loop_b WHERE k > o.k) FROM o",
                          "SELECT o.id FROM o JOIN i ON i.n = o.id "
                          "WHERE EXISTS (SELECT 1 FROM loop_a WHERE k = o.k)"}) {
    EXPECT_EQ(rows(sql), "error: unsupported: recursive view in correlation scope") << sql;
  }
  EXPECT_EQ(rows("SELECT id, (SELECT count(*) FROM not_select WHERE k > o.k) FROM o"),
            "error: unsupported: view query must be SELECT");
  EXPECT_EQ(rows("SELECT * FROM not_select"), "error: invalid value: view body is not a SELECT");
  ok("BEGIN");
  EXPECT_EQ(rows("SELECT * FROM not_select"), "error: invalid value: view body is not a SELECT");
  ok("ROLLBACK");
}

TEST_F(CorrelatedSelect, DISABLED_SelectListSubqueryTiming) {
  const char* env = std::getenv("QV_CORRELATED_ROWS");
  const std::int64_t n = env ? std::atoll(env) : 100000;
  ok("CREATE TABLE big (id INTEGER PRIMARY KEY, k INTEGER)");
  ok("CREATE TABLE det (id INTEGER PRIMARY KEY, oid INTEGER, v INTEGER)");
  ok("BEGIN");
  for (std::int64_t r = 1; r <= n; ++r) {
    const Value outer[] = {Value::integer(r), Value::integer(r % 1000)};
    ASSERT_TRUE(conn_->execute("INSERT INTO big VALUES ($1, $2)", outer));
    // Every other outer row has two detail rows, the rest none.
    if (r % 2 == 0) {
      for (std::int64_t d = 0; d < 2; ++d) {
        const Value inner[] = {Value::integer(2 * r + d), Value::integer(r), Value::integer((r * 7 + d) % 1000)};
        ASSERT_TRUE(conn_->execute("INSERT INTO det VALUES ($1, $2, $3)", inner));
      }
    }
  }
  ok("COMMIT");
  for (const char* sql : {"SELECT id, (SELECT max(v) FROM det WHERE det.oid = big.id) FROM big",
                          "SELECT id, (SELECT count(*) FROM det WHERE det.oid = big.id) FROM big",
                          "SELECT id, (SELECT v FROM det WHERE det.oid = big.id ORDER BY v DESC LIMIT 1) FROM big"}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = conn_->query(sql, {});
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->rows.size(), static_cast<std::size_t>(n));
    std::printf("%lld outer rows, %.1f ms: %s\n", static_cast<long long>(n), ms, sql);
  }
}

}  // namespace
}  // namespace quorvel::sql
