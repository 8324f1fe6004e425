// The clocks and the session zone that statements see through the real
// executors, on both the generic and the compiled (cached) roads.
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::sql::session_test
