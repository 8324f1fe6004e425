// The clocks and the session zone that statements see through the real
// executors, on both the generic and the compiled (cached) roads.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sql/catalog/schema_cache.h"
#include "sql_session/session_fixture.h"

namespace quorvel::sql::session_test {
namespace {

using Strings = std::vector<std::string>;

class StatementClockTest : public MemoryConnectionTest {
 protected:
  void SetUp() override {
    MemoryConnectionTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, at TIMESTAMP DEFAULT now())"));
    ASSERT_SQL_OK(conn->execute("CREATE TABLE k (id INTEGER PRIMARY KEY, v INTEGER)"));
    ASSERT_SQL_OK(conn->execute("INSERT INTO k VALUES (1, 1)"));
  }
  Strings rows(std::string_view sql, const std::vector<Value>& params = {}) { return text_rows(*conn, sql, params); }
  // Runs the same text twice so the second run takes the cached, compiled road.
  void insert_twice(std::int64_t first) {
    for (std::int64_t id : {first, first + 1}) {
      const std::vector<Value> p = {Value::integer(id)};
      ASSERT_SQL_OK(conn->execute("INSERT INTO t (id) VALUES ($1)", p));
    }
  }
};

TEST_F(StatementClockTest, ClockFunctionsAgreeWithinOneStatement) {
  const std::vector<Value> one = {Value::integer(1)};
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(rows("SELECT now() = CURRENT_TIMESTAMP, now() = statement_timestamp() FROM k WHERE id = $1", one),
              Strings{"TRUE|TRUE"});
  }
  // Both rows of one INSERT carry the statement's single clock value.
  ASSERT_SQL_OK(conn->execute("INSERT INTO t (id) VALUES (10), (11)"));
  EXPECT_EQ(rows("SELECT count(DISTINCT at) FROM t"), Strings{"1"});
}

TEST_F(StatementClockTest, CompiledInsertDefaultStoresTheStatementClock) {
  // Autocommit: each statement reads its own clock, in order.
  insert_twice(1);
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE at IS NULL"), Strings{"0"});
  EXPECT_EQ(rows("SELECT (SELECT at FROM t WHERE id = 1) <= (SELECT at FROM t WHERE id = 2)"), Strings{"TRUE"});

  // Inside a transaction every statement, compiled or not, gets the BEGIN time.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  const Strings begin_time = rows("SELECT now()");
  insert_twice(3);
  const std::vector<Value> one = {Value::integer(1)};
  EXPECT_EQ(rows("SELECT now() FROM k WHERE id = $1", one), begin_time);
  EXPECT_EQ(rows("SELECT now() FROM k WHERE id = $1", one), begin_time);
  EXPECT_EQ(rows("SELECT now() <= statement_timestamp()"), Strings{"TRUE"});
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(rows("SELECT at FROM t WHERE id >= 3 ORDER BY id"), (Strings{begin_time[0], begin_time[0]}));
  // After COMMIT the clock moves again.
  EXPECT_EQ(rows("SELECT now() >= (SELECT max(at) FROM t)"), Strings{"TRUE"});
  insert_twice(5);
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE id >= 5 AND at > (SELECT at FROM t WHERE id = 3)"), Strings{"2"});
}

TEST_F(StatementClockTest, LocalZoneLastsUntilTheTransactionEnds) {
  const std::vector<Value> one = {Value::integer(1)};
  const char* offset = "SELECT LOCALTIMESTAMP - now() FROM k WHERE id = $1";
  const Strings utc = rows(offset, one);
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE '+02:00'"));
  const Strings plus2 = rows(offset, one);
  EXPECT_NE(plus2, utc);
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET LOCAL TIME ZONE '+05:00'"));
  const Strings plus5 = rows(offset, one);
  EXPECT_NE(plus5, plus2);
  EXPECT_EQ(rows(offset, one), plus5);
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(rows(offset, one), plus2);
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE 'UTC'"));
  EXPECT_EQ(rows(offset, one), utc);
}

// CREATE TRIGGER and CREATE MATERIALIZED VIEW stamp the transaction clock:
// inside BEGIN the transaction's start, else the statement's own start.
TEST_F(StatementClockTest, CreationTimesFollowTheTransactionClock) {
  auto now_micros = [&] {
    auto r = conn->query("SELECT now()");
    EXPECT_TRUE(r.has_value());
    return r ? r->rows[0][0].as_timestamp() : 0;
  };
  auto trigger_created = [&](const char* name) {
    return rows(std::string("SELECT created FROM information_schema.triggers WHERE trigger_name = '") + name + "'");
  };
  auto matview_created = [&](const char* name) {
    const MatviewDef* m = conn->session().schema().get_matview(name);
    EXPECT_NE(m, nullptr) << name;
    return m ? m->created_at_micros : 0;
  };
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  const std::int64_t begin = now_micros();
  const Strings begin_text = rows("SELECT now()");
  // Later statements of the transaction start later on the wall clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_SQL_OK(conn->execute("CREATE TRIGGER in_txn AFTER INSERT ON k FOR EACH ROW BEGIN SELECT 1; END"));
  ASSERT_SQL_OK(conn->execute("CREATE MATERIALIZED VIEW mv_in_txn AS SELECT id FROM k"));
  EXPECT_EQ(trigger_created("in_txn"), begin_text);
  EXPECT_EQ(matview_created("mv_in_txn"), begin);
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(trigger_created("in_txn"), begin_text);
  EXPECT_EQ(matview_created("mv_in_txn"), begin);

  // Autocommit: each statement's own start, after the one before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::int64_t before = now_micros();
  ASSERT_SQL_OK(conn->execute("CREATE TRIGGER alone AFTER INSERT ON k FOR EACH ROW BEGIN SELECT 1; END"));
  ASSERT_SQL_OK(conn->execute("CREATE MATERIALIZED VIEW mv_alone AS SELECT id FROM k"));
  const std::int64_t after = now_micros();
  EXPECT_EQ(rows("SELECT created > (SELECT created FROM information_schema.triggers WHERE trigger_name = 'in_txn') "
                 "FROM information_schema.triggers WHERE trigger_name = 'alone'"),
            Strings{"TRUE"});
  EXPECT_GT(matview_created("mv_alone"), before);
  EXPECT_LT(matview_created("mv_alone"), after);
}

}  // namespace
}  // namespace quorvel::sql::session_test
