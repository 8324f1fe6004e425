// The working-memory limit of a statement: a sort, a grouping, a join's hash
// table or its output, a DISTINCT or a recursive CTE that would hold more than the session's
// `work_memory` fails with the error naming the setting, and leaves the
// session usable; under the limit the same statements give the same rows.
#include <malloc.h>

#include <fstream>

#include "sql/exec/join/join_driver.h"
#include "sql/session/session_state.h"
#include "sql/session/work_memory.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class WorkMemoryLimit : public SqlConnFixture {
 protected:
  void SetUp() override {
    // 20,000 rows with a 60-byte text each: about 2.5 MB once materialised.
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)");
    ok("CREATE TABLE u (id INTEGER PRIMARY KEY, g INTEGER, s TEXT)");
    std::string sql;
    for (int i = 1; i <= 20000; ++i) {
      sql += fmt::format("{}({}, {}, '{:060}')", sql.empty() ? "INSERT INTO t VALUES " : ", ", i, i % 1000, i);
      if (i % 1000 == 0) {
        ok(sql);
        ok("INSERT INTO u" + sql.substr(13));
        sql.clear();
      }
    }
  }
  void limit(std::uint64_t bytes) { conn_->session().work_memory = bytes; }
};

// Each goes through the operator named, over the whole table.
const std::pair<const char*, const char*> kStatements[] = {
    {"sort", "SELECT id, s FROM t ORDER BY s DESC"},
    {"hash aggregate", "SELECT s || 'x', COUNT(*) FROM t GROUP BY s || 'x' ORDER BY 1 LIMIT 3"},
    {"hash join", "SELECT COUNT(*) FROM t JOIN u ON t.s = u.s"},
    {"join output", "SELECT COUNT(*) FROM t JOIN u ON t.g = u.g WHERE t.id <= 2000 AND u.id <= 5000"},
    {"distinct", "SELECT DISTINCT s FROM t WHERE g >= 0 LIMIT 3"},
    {"distinct scan", "SELECT DISTINCT s, g FROM t"},
    {"recursive CTE",
     "WITH RECURSIVE r(n, s) AS (SELECT 1, 'ab' UNION ALL SELECT n + 1, s || s FROM r WHERE n < 40) "
     "SELECT n, length(s) FROM r ORDER BY n DESC LIMIT 1"},
    // Each step joins the last step's rows and projects the joined rows.
    {"recursive CTE over a join",
     "WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION ALL SELECT n * 2 + v.b, d + 1 FROM r, "
     "(SELECT 0 AS b UNION ALL SELECT 1) AS v WHERE d < 40) SELECT count(*) FROM r"},
};

TEST_F(WorkMemoryLimit, StatementsOverTheLimitFailNamingTheSetting) {
  const std::string expected = fmt::format(
      "error: invalid value: statement needs more working memory than the work_memory setting allows ({} bytes)",
      1 << 20);
  for (const auto& [what, sql] : kStatements) {
    limit(1 << 20);
    EXPECT_EQ(rows(sql), expected) << what;
    EXPECT_EQ(run(sql), expected) << what << " (cached statement)";
    // The session goes on, and the account was given back whole.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM t"), "Integer(20000)\n") << what;
    EXPECT_EQ(current_work_memory(), nullptr);
  }
}

TEST_F(WorkMemoryLimit, StatementsUnderTheLimitGiveTheSameRows) {
  for (const auto& [what, sql] : kStatements) {
    if (std::string_view(what).starts_with("recursive CTE")) continue;  // 2^40 rows or bytes fit no limit
    limit(default_work_memory());
    const std::string unbounded = rows(sql);
    const std::string unbounded_cached = run(sql);
    ASSERT_EQ(unbounded.rfind("error", 0), std::string::npos) << what << ": " << unbounded;
    // Room for the operator's rows, but not much more.
    limit(16u << 20);
    EXPECT_EQ(rows(sql), unbounded) << what;
    EXPECT_EQ(run(sql), unbounded_cached) << what;
  }
  limit(1 << 20);
  EXPECT_EQ(rows("WITH RECURSIVE r(n, s) AS (SELECT 1, 'ab' UNION ALL SELECT n + 1, s || s FROM r WHERE n < 10) "
                 "SELECT n, length(s) FROM r ORDER BY n DESC LIMIT 1"),
            "Integer(10) Integer(1024)\n");
  // Every number below 2^11 once, from ten steps of joined rows.
  EXPECT_EQ(rows("WITH RECURSIVE r(n, d) AS (SELECT 1, 0 UNION ALL SELECT n * 2 + v.b, d + 1 FROM r, "
                 "(SELECT 0 AS b UNION ALL SELECT 1) AS v WHERE d < 10) SELECT count(*), sum(n) FROM r"),
            "Integer(2047) Integer(2096128)\n");
}

// A grouping folds the rows into their groups as it reads them: the whole
// table grouped into a few groups needs memory for the groups only.
TEST_F(WorkMemoryLimit, GroupingsOfManyRowsIntoFewGroupsRunUnderASmallLimit) {
  const char* const kGroupings[] = {
      "SELECT g % 10 AS k, COUNT(*), MIN(s), MAX(s || 'x'), SUM(id) FROM t GROUP BY k HAVING COUNT(*) > 1 ORDER BY k",
      "SELECT COUNT(DISTINCT g), AVG(id), MAX(s) FROM t WHERE s LIKE '0%'",
      "SELECT g % 3, COUNT(*) FILTER (WHERE id > 10) FROM t WHERE id > 5 GROUP BY 1",
  };
  for (const char* sql : kGroupings) {
    // The bounded runs first: a result kept from an unbounded run would answer them.
    limit(1 << 20);
    const std::string bounded = rows(sql);
    const std::string bounded_cached = run(sql);
    limit(default_work_memory());
    const std::string unbounded = rows(std::string(sql) + " ");
    ASSERT_EQ(unbounded.rfind("error", 0), std::string::npos) << sql << ": " << unbounded;
    EXPECT_EQ(bounded, unbounded) << sql;
    EXPECT_EQ(bounded_cached, run(std::string(sql) + "  ")) << sql << " (cached statement)";
  }
}

// A group keeps of its first row only the columns its expressions may read
// outside their aggregates (those are folded): 10,000 groups that never show
// the 60-byte text run under a limit that the same groups showing that text
// exceed.
TEST_F(WorkMemoryLimit, GroupsKeepOnlyTheColumnsTheyRead) {
  const std::string narrow = "SELECT id / 2, COUNT(*), MAX(g) FROM t GROUP BY id / 2 ORDER BY 1 DESC LIMIT 2";
  const std::string folded =
      "SELECT id / 2, COUNT(*), MAX(g + length(s)) - 60 FROM t GROUP BY id / 2 ORDER BY 1 DESC LIMIT 2";
  const std::string wide = "SELECT id / 2, COUNT(*), MAX(g), s FROM t GROUP BY id / 2 ORDER BY 1 DESC LIMIT 2";
  // The bounded runs first: a result kept from an unbounded run would answer them.
  limit(4u << 20);
  const std::string bounded = rows(narrow);
  const std::string bounded_folded = rows(folded);
  EXPECT_EQ(rows(wide).rfind("error: invalid value: statement needs more working memory", 0), 0u);
  limit(default_work_memory());
  EXPECT_EQ(bounded, rows(narrow + " "));
  EXPECT_EQ(bounded, "Integer(10000) Integer(1) Integer(0)\nInteger(9999) Integer(2) Integer(999)\n");
  EXPECT_EQ(bounded_folded, bounded);
}

// A large driving table joined a chunk at a time to a small one: a grouping
// folds each chunk's output as it comes, so the join's output is never held.
class GroupedJoinLimit : public SqlConnFixture {
 protected:
  static constexpr int kBigRows = static_cast<int>(kStreamMinimumRows) + 4000;

  void SetUp() override {
    ok("CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, t TEXT)");
    ok("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, t TEXT)");
    ok("BEGIN");
    std::string sql;
    for (int i = 1; i <= kBigRows; ++i) {
      sql += fmt::format("{}({}, {}, {}, '{:030}')", sql.empty() ? "INSERT INTO b VALUES " : ", ", i,
                         i % 101 == 0 ? "NULL" : std::to_string(i * 7919 % 2000), i % 10, i);
      if (i % 4000 == 0 || i == kBigRows) {
        ok(sql);
        sql.clear();
      }
    }
    for (int i = 1; i <= 1000; ++i) {
      sql += fmt::format("{}({}, {}, {}, 's{}')", sql.empty() ? "INSERT INTO s VALUES " : ", ", i, i, i % 7, i);
    }
    ok(sql);
    ok("COMMIT");
  }
  void limit(std::uint64_t bytes) { conn_->session().work_memory = bytes; }
};

TEST_F(GroupedJoinLimit, GroupingsOverAJoinHoldTheirGroupsNotTheJoinedRows) {
  const char* const kGroupings[] = {
      "SELECT s.g, COUNT(*), SUM(b.v), MIN(b.t), MAX(s.t) FROM b JOIN s ON b.k = s.k GROUP BY s.g ORDER BY s.g",
      "SELECT COUNT(*), SUM(b.v), AVG(b.id) FROM b JOIN s ON b.k = s.k",
      "SELECT b.v, COUNT(s.id), SUM(s.g) FROM b LEFT JOIN s ON b.k = s.k WHERE b.id % 3 = 0 GROUP BY b.v "
      "HAVING COUNT(*) > 5",
      "SELECT COUNT(DISTINCT s.k), MAX(b.id) FROM b JOIN s ON b.k = s.k WHERE b.v = 2",
  };
  for (const char* sql : kGroupings) {
    // Inside a write transaction the join's inputs and output are read whole.
    limit(default_work_memory());
    ok("BEGIN");
    const std::string whole = script(sql);
    ok("ROLLBACK");
    ASSERT_NE(whole.find("Integer"), std::string::npos) << sql << ": " << whole;
    limit(1 << 20);
    EXPECT_EQ(script(sql), whole) << sql;
    EXPECT_EQ(run(sql), whole) << sql << " (cached statement)";
  }
  // The same join without a grouping still holds its output.
  EXPECT_NE(script("SELECT b.id, s.t FROM b JOIN s ON b.k = s.k").find("work_memory"), std::string::npos);
}

TEST(WorkMemoryAccount, ChargesPastTheLimitTakeNothingAndLeasesGiveBack) {
  WorkMemoryScope scope(1000);
  WorkMemory* account = current_work_memory();
  ASSERT_NE(account, nullptr);
  {
    // A nested statement keeps the outer account.
    WorkMemoryScope nested(10);
    EXPECT_EQ(current_work_memory(), account);
  }
  {
    WorkMemoryLease a;
    EXPECT_TRUE(a.charge(600));
    WorkMemoryLease b;
    EXPECT_FALSE(b.charge(401));
    EXPECT_EQ(account->used(), 600u);
    EXPECT_TRUE(b.charge(400));
    EXPECT_FALSE(b.charge(1));
    WorkMemoryLease moved(std::move(a));
    EXPECT_EQ(account->used(), 1000u);
  }
  EXPECT_EQ(account->used(), 0u);
  EXPECT_FALSE(WorkMemoryLease().charge(UINT64_MAX));
}

}  // namespace
}  // namespace quorvel::sql

namespace quorvel::sql {
namespace {

// The process's resident-set high-water mark, in bytes; reset by clearing it.
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Returns freed heap to the system first, so that a statement's allocations
// show in the resident set instead of reusing what an earlier one freed.
bool reset_peak() {
  malloc_trim(0);
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f.flush());
}

class WorkMemoryPeak : public SqlConnFixture {};

// What a failing statement really held stays near the setting: a cross
// product whose steps each multiply the rows, and a recursive CTE that never
// ends, under 64 MiB, peak at no more than 1.25 times the setting above what
// the open database held before.
TEST_F(WorkMemoryPeak, FailingStatementsPeakNearTheSetting) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Redzones and the freed-memory quarantine inflate the resident set.
  GTEST_SKIP() << "resident memory is not the statement's under a sanitizer";
#endif
  for (int i = 1; i <= 6; ++i) {
    ok(fmt::format("CREATE TABLE x{} (a INTEGER PRIMARY KEY, b INTEGER)", i));
    std::string values;
    for (int r = 0; r < 30; ++r) values += fmt::format("{}({}, {})", r ? ", " : "", r, r * i);
    ok(fmt::format("INSERT INTO x{} VALUES {}", i, values));
  }
  constexpr std::uint64_t kLimit = 64u << 20;
  ok("SET work_memory = '64MB'");
  const std::string expected = fmt::format(
      "error: invalid value: statement needs more working memory than the work_memory setting allows ({} bytes)",
      kLimit);
  for (const char* sql : {"SELECT count(*) FROM x1, x2, x3, x4, x5, x6",
                          "SELECT count(*), sum(x6.b) FROM x1, x2, x3, x4, x5, x6",
                          // The rows double with each step.
                          "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r, (SELECT 1 UNION ALL "
                          "SELECT 2) d) SELECT count(*) FROM r",
                          "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n * 2 + d.k FROM r, (SELECT 0 AS k UNION "
                          "ALL SELECT 1) d) SELECT max(n) FROM r"}) {
    ASSERT_TRUE(reset_peak());
    const std::uint64_t before = status_bytes("VmRSS:");
    EXPECT_EQ(rows(sql), expected) << sql;
    const std::uint64_t peak = status_bytes("VmHWM:");
    EXPECT_LE(peak - std::min(peak, before), kLimit / 4 * 5) << sql << ": " << ((peak - before) >> 20) << " MiB";
  }
}

}  // namespace
}  // namespace quorvel::sql
