// The fused aggregate scans against the general pipeline: the same query with
// a WHERE that keeps every row is never fused, so both roads must agree, on
// small tables, on tables large enough to be folded in parallel shards, and
// on the values the fused fold hands back to the general pipeline.
#include <fstream>
#include <random>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class FusedAggregate : public SqlConnFixture {
 protected:
  void fill(int rows, std::uint32_t seed) {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, x REAL, s TEXT COLLATE NOCASE, n INTEGER)");
    std::mt19937 rng(seed);
    std::string sql;
    for (int i = 1; i <= rows; ++i) {
      if (sql.empty()) sql = "INSERT INTO t VALUES ";
      else sql += ", ";
      const int k = static_cast<int>(rng() % 7);
      const std::string kv = k == 6 ? "NULL" : std::to_string(k - 2);
      // Quarters keep REAL sums exact whatever order they are added in.
      const std::string xv = rng() % 5 == 0 ? "NULL" : fmt::format("{}.25", static_cast<int>(rng() % 2000) - 1000);
      const char* words[] = {"'b'", "'B'", "'a'", "'Cc'", "NULL"};
      const std::string nv = rng() % 4 == 0 ? "NULL" : std::to_string(static_cast<int>(rng() % 100000));
      sql += fmt::format("({}, {}, {}, {}, {})", i, kv, xv, words[rng() % 5], nv);
      if (i % 500 == 0 || i == rows) {
        ok(sql);
        sql.clear();
      }
    }
  }
  // `head` is SELECT ... FROM t; `where` empty or one column comparison; the
  // general twin adds a term that cannot be pushed down.
  void expect_same(const std::string& head, const std::string& where, const std::string& tail) {
    const std::string fused = head + (where.empty() ? "" : " WHERE " + where) + " " + tail;
    const std::string general = head + " WHERE " + (where.empty() ? "" : "(" + where + ") AND ") + "id = id " + tail;
    EXPECT_EQ(rows(fused), rows(general)) << fused;
    EXPECT_EQ(columns(fused), columns(general)) << fused;
  }
  void check_all(std::initializer_list<const char*> wheres = {"", "x > 0", "k BETWEEN 0 AND 2", "s = 'B'",
                                                            "id <= 100"}) {
    const std::pair<const char*, const char*> cases[] = {
        {"SELECT COUNT(*) FROM t", ""},
        {"SELECT COUNT(*) AS c FROM t", ""},
        {"SELECT COUNT(x), COUNT(s), SUM(x), AVG(x) FROM t", ""},
        {"SELECT SUM(n), AVG(n), MIN(n), MAX(n) FROM t", ""},
        {"SELECT MIN(s), MAX(s), MIN(x), MAX(x), SUM(id) FROM t", ""},
        {"SELECT SUM(k), COUNT(*) FROM t", "LIMIT 0"},
        {"SELECT SUM(k) FROM t", "OFFSET 1"},
        {"SELECT k, COUNT(*), SUM(x), AVG(n), MIN(s), MAX(id) FROM t", "GROUP BY k"},
        {"SELECT k, COUNT(*), SUM(x), AVG(n), MIN(s), MAX(id) FROM t", "GROUP BY k ORDER BY k DESC"},
        {"SELECT k, COUNT(*), SUM(x), AVG(n), MIN(s), MAX(id) FROM t", "GROUP BY k ORDER BY 2"},
        // Most rows a group of their own: each shard's table holds thousands
        // of groups, merged into one.
        {"SELECT n, COUNT(*), SUM(x), MIN(s) FROM t", "GROUP BY n"},
        {"SELECT n, COUNT(*), MAX(id) FROM t", "GROUP BY n ORDER BY n DESC"},
    };
    for (const char* where : wheres) {
      for (const auto& [head, tail] : cases) expect_same(head, where, tail);
    }
  }
};

TEST_F(FusedAggregate, SmallTablesAgreeWithTheGeneralPipeline) {
  fill(0, 1);
  check_all();
  EXPECT_EQ(rows("SELECT COUNT(*), SUM(x), AVG(x), MIN(s), MAX(n) FROM t"), "Integer(0) Null Null Null Null\n");
  EXPECT_EQ(rows("SELECT k, COUNT(*) FROM t GROUP BY k"), "");
  ok("INSERT INTO t VALUES (1, NULL, 0.5, 'q', 9223372036854775807), (2, 3, 1.0, 'Q', 1), (3, 3, NULL, 'p', -5)");
  check_all();
  EXPECT_EQ(rows("SELECT k, SUM(x) FROM t GROUP BY k"), "Null Real(0.5)\nInteger(3) Real(1)\n");
  // The running sum leaves the INTEGER range but the total fits.
  EXPECT_EQ(rows("SELECT SUM(n) FROM t"), "Integer(9223372036854775803)\n");
  ok("INSERT INTO t VALUES (4, 1, 1.0, 'x', 10)");
  EXPECT_EQ(rows("SELECT SUM(n) FROM t"), "error: integer overflow");
  // NOCASE: 'q' and 'Q' tie, the first one seen stays.
  EXPECT_EQ(rows("SELECT MIN(s), MAX(s) FROM t"), "Text(\"p\") Text(\"x\")\n");
  EXPECT_EQ(rows("SELECT MAX(s) FROM t WHERE id < 3"), "Text(\"q\")\n");
}

TEST_F(FusedAggregate, RandomTablesAgreeIncludingParallelShards) {
  // Enough rows for several hundred leaves: the fused scan folds in parallel shards.
  fill(60000, 7);
  // The last: only the final shards fold.
  check_all({"", "k BETWEEN 0 AND 2", "id > 59000"});
  // A TEXT value met only in the last shards, after earlier ones were merged.
  ok("ALTER TABLE t ADD COLUMN m TEXT");
  ok("UPDATE t SET m = 'x' WHERE id = 59995");
  EXPECT_EQ(rows("SELECT SUM(id), SUM(m) FROM t"), "error: type mismatch: expected numeric, got non-numeric");
  EXPECT_EQ(rows("SELECT k, COUNT(*), AVG(m) FROM t GROUP BY k"),
            "error: type mismatch: expected numeric, got non-numeric");
  EXPECT_EQ(rows("SELECT SUM(m) FROM t WHERE id < 59995"), "Null\n");
}

// SUM and AVG over a stored value that is neither a number nor an interval
// fail on the fused folds without naming its type; the general pipeline,
// which evaluates the value, names it.
TEST_F(FusedAggregate, SumOfStoredNonNumbersFails) {
  ok("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER, t TEXT, b BOOLEAN, n INTEGER, iv INTERVAL)");
  ok("INSERT INTO s VALUES (1, 1, NULL, NULL, 5, INTERVAL '1 day'), (2, 2, 'x', true, 6, NULL), "
     "(3, 1, 'y', false, NULL, INTERVAL '2 days')");
  const char* kNonNumeric = "error: type mismatch: expected numeric, got non-numeric";
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT SUM(t) FROM s", kNonNumeric},
      {"SELECT AVG(b) FROM s", kNonNumeric},
      {"SELECT COUNT(*), SUM(n), SUM(b) FROM s", kNonNumeric},
      {"SELECT SUM(t) FROM s WHERE k = 2", kNonNumeric},
      {"SELECT k, SUM(t) FROM s GROUP BY k", kNonNumeric},
      {"SELECT k, AVG(b) FROM s WHERE n > 0 GROUP BY k ORDER BY k DESC", kNonNumeric},
      // Only NULLs reach the sum, or the value is not folded at all.
      {"SELECT SUM(t), AVG(b) FROM s WHERE id = 1", "Null Null\n"},
      {"SELECT k, SUM(t), COUNT(b), MAX(n) FROM s WHERE n = 5 GROUP BY k",
       "Integer(1) Null Integer(0) Integer(5)\n"},
      // Intervals still sum, on the general pipeline.
      {"SELECT SUM(iv), AVG(iv) FROM s",
       "Interval { months: 0, days: 3, micros: 0 } Interval { months: 0, days: 1, micros: 43200000000 }\n"},
      {"SELECT SUM(t) FROM s WHERE id = id", "error: type mismatch: expected numeric, got TEXT"},
      {"SELECT SUM(b) FROM s WHERE id = id", "error: type mismatch: expected numeric, got BOOLEAN"},
  };
  auto check = [&] {
    for (const auto& [sql, want] : cases) EXPECT_EQ(rows(sql), want) << sql;
  };
  EXPECT_EQ(rows("EXPLAIN SELECT k, SUM(t) FROM s GROUP BY k"),
            "Text(\"STREAM GROUP BY (fused scan+group) over SCAN TABLE s rows=3\")\n");
  check();
  // Inside a write transaction, over its own rows too.
  ok("BEGIN");
  ok("INSERT INTO s VALUES (4, 3, 'z', true, 1, NULL)");
  check();
  EXPECT_EQ(rows("SELECT SUM(t) FROM s WHERE k = 3"), kNonNumeric);
  ok("ROLLBACK");
}

// A fold over a table of more leaves than the page cache holds reads them
// past the cache (a cache full of leaves read once would serve nothing); a
// table the cache can hold is cached as it is read.
TEST_F(FusedAggregate, TablesLargerThanTheCacheAreReadPastIt) {
  fill(60000, 7);
  ok("CREATE TABLE small (id INTEGER PRIMARY KEY, k INTEGER)");
  ok("INSERT INTO small SELECT id, k FROM t WHERE id <= 3000");
  txn::TxnManager& manager = *core_->manager();
  auto cached_after = [&](const char* sql, const std::string& expected) {
    manager.with_pool([](buffer::SieveCache& pool) { pool.clear(); });
    EXPECT_EQ(rows(sql), expected) << sql;
    return manager.pool_len();
  };
  const std::string large = rows("SELECT k, COUNT(*), SUM(x) FROM t WHERE id = id GROUP BY k");
  const std::size_t large_cached = cached_after("SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k", large);
  const std::string small = rows("SELECT k, COUNT(*) FROM small WHERE id = id GROUP BY k");
  const std::size_t small_cached = cached_after("SELECT k, COUNT(*) FROM small GROUP BY k", small);
  // Only the branches the walk passed, not a cache full of leaves.
  ASSERT_EQ(manager.cache_capacity(), 256u);
  EXPECT_LT(large_cached, 16u);
  // The small table's leaves too.
  EXPECT_GE(small_cached, 8u);
}

// Leaves read past the cache are authenticated all the same: a byte changed
// in the file's middle (a leaf of the large table) fails the fold.
TEST_F(FusedAggregate, AChangedLeafOfATableLargerThanTheCacheIsRefused) {
  fill(60000, 7);
  ASSERT_NO_FATAL_FAILURE(damage_file_and_reopen(std::nullopt, 0x5a));
  EXPECT_EQ(rows("SELECT k, COUNT(*), SUM(x) FROM t GROUP BY k").rfind("error: ", 0), 0u);
}

TEST_F(FusedAggregate, CountFromTheCatalogFollowsTheSnapshot) {
  fill(10, 3);
  ok("BEGIN READ ONLY");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(10)\n");
  ok("COMMIT");
  ok("DELETE FROM t WHERE id > 4");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(4)\n");
  EXPECT_EQ(columns("SELECT count(*) FROM t"), "COUNT(*)");
}

}  // namespace
}  // namespace quorvel::sql
