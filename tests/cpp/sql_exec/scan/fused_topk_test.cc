// The fused top-k and plain projection scans against the general pipeline (a
// WHERE they cannot push down keeps a query off the fused road): directions,
// NULL placement, collations, ties at the boundary, OFFSET, pushed-down
// filters, output names, and tables large enough to be scanned in parallel
// shards.
#include <random>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class FusedScan : public SqlConnFixture {
 protected:
  void fill(int rows, std::uint32_t seed) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, s TEXT COLLATE NOCASE, x REAL)");
    std::mt19937 rng(seed);
    std::string sql;
    const char* words[] = {"'b'", "'B'", "'a'", "'Cc'", "NULL", "'cc '"};
    for (int i = 1; i <= rows; ++i) {
      sql += sql.empty() ? "INSERT INTO t VALUES " : ", ";
      const std::string bv = rng() % 6 == 0 ? "NULL" : std::to_string(static_cast<int>(rng() % 50) - 10);
      sql += fmt::format("({}, {}, {}, {}.5)", i, bv, words[rng() % 6], static_cast<int>(rng() % 1000));
      if (i % 500 == 0 || i == rows) {
        ok(sql);
        sql.clear();
      }
    }
  }
  // `where` empty or a single column comparison; the general twin adds a term it cannot push down.
  void expect_same(const std::string& where, const std::string& tail) {
    const std::string fused = "SELECT id, b, s FROM t " + (where.empty() ? "" : "WHERE " + where) + " " + tail;
    const std::string general =
        "SELECT id, b, s FROM t WHERE " + (where.empty() ? "" : "(" + where + ") AND ") + "id = id " + tail;
    EXPECT_EQ(rows(fused), rows(general)) << fused;
  }
  void check_all() {
    for (const char* where : {"", "b > 5", "b BETWEEN 0 AND 20", "s = 'b'"}) {
      for (const char* tail :
           {"ORDER BY b LIMIT 10", "ORDER BY b DESC LIMIT 7 OFFSET 3", "ORDER BY b NULLS LAST LIMIT 12",
            "ORDER BY b DESC NULLS FIRST LIMIT 5", "ORDER BY s LIMIT 9", "ORDER BY s DESC LIMIT 4 OFFSET 2",
            "ORDER BY 2 LIMIT 3", "ORDER BY id DESC LIMIT 5", "ORDER BY b LIMIT 0", "ORDER BY b LIMIT 100000"}) {
        expect_same(where, tail);
      }
      for (const char* cols : {"*", "s, id", "b AS bee, b"}) {
        const std::string fused = fmt::format("SELECT {} FROM t {}{}", cols, *where ? "WHERE " : "", where);
        const std::string general =
            fmt::format("SELECT {} FROM t WHERE {}{}id = id", cols, where, *where ? " AND " : "");
        EXPECT_EQ(rows(fused), rows(general)) << fused;
        EXPECT_EQ(columns(fused), columns(general)) << fused;
      }
    }
  }
};

TEST_F(FusedScan, SmallTableAgreesWithTheGeneralPipeline) {
  fill(300, 11);
  check_all();
  EXPECT_EQ(rows("SELECT b FROM t WHERE b IS NOT NULL ORDER BY b LIMIT 1"), "Integer(-10)\n");
  EXPECT_EQ(columns("SELECT b AS v, id FROM t ORDER BY b LIMIT 1"), "v|id");
}

TEST_F(FusedScan, ParallelShardsAgreeWithTheGeneralPipeline) {
  fill(60000, 5);
  check_all();
}

}  // namespace
}  // namespace quorvel::sql
