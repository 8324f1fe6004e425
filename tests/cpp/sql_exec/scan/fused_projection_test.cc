// The plain projection scan against the general pipeline: `SELECT *` and bare
// column lists over INTEGER, REAL, short and long TEXT, BLOB and NULL values.
// The twin query adds a WHERE that keeps every row and is never pushed down,
// so it takes the general road. The table is large enough to be read in
// parallel shards, whose rows must come back whole and in key order; the same
// holds through a compiled statement and inside a write transaction.
#include <random>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class ProjectionScan : public SqlConnFixture {
 protected:
  void fill(int rows, std::uint32_t seed) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, r REAL, s TEXT, l TEXT, b BLOB)");
    std::mt19937 rng(seed);
    // Texts around the 24 bytes a value holds inline, and well past them.
    auto text = [&](std::size_t len) {
      std::string s(len, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      return "'" + s + "'";
    };
    std::string sql;
    for (int i = 1; i <= rows; ++i) {
      if (sql.empty()) sql = "INSERT INTO t VALUES ";
      else sql += ", ";
      const std::string n = rng() % 5 == 0 ? "NULL" : std::to_string(static_cast<int>(rng() % 200000) - 100000);
      const std::string r = rng() % 5 == 0 ? "NULL" : fmt::format("{}.5", static_cast<int>(rng() % 2000) - 1000);
      const std::size_t short_lengths[] = {0, 1, 23, 24, 25};
      const std::string s = rng() % 6 == 0 ? "NULL" : text(short_lengths[rng() % 5]);
      const std::string l = rng() % 6 == 0 ? "NULL" : text(25 + rng() % 200);
      const std::string b = rng() % 6 == 0 ? "NULL" : "CAST(" + text(rng() % 40) + " AS BLOB)";
      sql += fmt::format("({}, {}, {}, {}, {}, {})", i, n, r, s, l, b);
      if (i % 500 == 0 || i == rows) {
        ok(sql);
        sql.clear();
      }
    }
  }
  // Every projection shape through `through` (one way of running a query),
  // against its never-pushed-down twin through a script.
  template <class Run>
  void expect_general_rows(Run through, const char* road) {
    for (const char* head : {"SELECT * FROM t", "SELECT id, n, r, s, l, b FROM t", "SELECT l, id, b, l FROM t",
                             "SELECT s FROM t"}) {
      const std::string general = script(std::string(head) + " WHERE id = id");
      ASSERT_EQ(std::count(general.begin(), general.end(), '\n'), rows_) << head;
      EXPECT_EQ(through(head), general) << road << ": " << head;
    }
  }
  int rows_ = 0;
};

TEST_F(ProjectionScan, ShardedRowsMatchTheGeneralPipelineOnEveryRoad) {
  // Enough rows for several hundred leaves: the read snapshot is scanned in parallel shards.
  rows_ = 20000;
  fill(rows_, 11);
  ok("INSERT INTO t VALUES (0, NULL, NULL, NULL, NULL, NULL)");
  ++rows_;
  // A script statement is never compiled: the projection scan itself.
  expect_general_rows([&](const std::string& sql) { return script(sql); }, "script");
  // A compiled statement over a read snapshot reads the whole table by its own road.
  expect_general_rows([&](const std::string& sql) { return run(sql); }, "compiled");
  // Inside the write transaction, after a change of its own.
  ok("BEGIN");
  ok("UPDATE t SET l = 'x' || l, b = NULL WHERE id % 7 = 0");
  expect_general_rows([&](const std::string& sql) { return run(sql); }, "write transaction");
  ok("ROLLBACK");
}

}  // namespace
}  // namespace quorvel::sql
