// SET work_memory from SQL: the accepted and refused value forms, DEFAULT,
// its life across transactions and savepoints (SET LOCAL as the time zone
// has it), and a statement that runs under the new limit, cached or not.
#include <fmt/format.h>

#include <string>

#include <gtest/gtest.h>

#include "sql/session/work_memory.h"
#include "sql_session/session_fixture.h"

namespace quorvel::sql::session_test {
namespace {

class WorkMemorySetting : public MemoryConnectionTest {
 protected:
  std::uint64_t setting() { return conn->session().work_memory; }
  // "" on success, else the error's text.
  std::string run(std::string_view sql) {
    auto r = conn->execute(sql);
    return r ? std::string() : r.error().text();
  }
};

constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024, kTiB = kGiB * 1024;

TEST_F(WorkMemorySetting, AcceptedForms) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"SET work_memory = 65536", 64 * kKiB},
      {"SET work_memory TO 1000000", 1000000},
      {"SET work_memory = '64kB'", 64 * kKiB},
      {"SET work_memory = '64MB'", 64 * kMiB},
      {"SET work_memory = '2GB'", 2 * kGiB},
      {"SET work_memory = '3TB'", 3 * kTiB},
      {"SET work_memory = '64KB'", 64 * kKiB},
      {"SET work_memory = '5mb'", 5 * kMiB},
      {"SET work_memory = '7Gb'", 7 * kGiB},
      {"SET work_memory = ' 12 mB '", 12 * kMiB},
      {"SET SESSION work_memory = '9MB'", 9 * kMiB},
      {"SET SESSION WORK_MEMORY TO '10MB'", 10 * kMiB},
      {"SET Work_Memory = '11MB'", 11 * kMiB},
      // The largest counts: 2^63 - 1 bytes, and the largest whole number of TB below 2^63.
      {"SET work_memory = 9223372036854775807", 9223372036854775807ull},
      {"SET work_memory = '8388607TB'", 8388607 * kTiB},
  };
  for (const auto& [sql, bytes] : cases) {
    ASSERT_SQL_OK(conn->execute("SET work_memory = DEFAULT"));
    EXPECT_EQ(run(sql), "") << sql;
    EXPECT_EQ(setting(), bytes) << sql;
  }
}

TEST_F(WorkMemorySetting, RefusedFormsLeaveTheSettingAlone) {
  const char* const refused[] = {
      "0", "65535", "'63kB'", "-65536", "1e6", "1.5", "'1.5MB'", "'65536'", "'64'", "'64B'", "'64 B'", "'64PB'",
      "'64 MiB'", "'kB'", "'-64kB'", "'+64kB'", "''", "9223372036854775808", "'8388608TB'",
      "'99999999999999999999kB'", "99999999999999999999", "on", "LOCAL", "NULL", "64 * 1024", "E'64kB'",
  };
  ASSERT_SQL_OK(conn->execute("SET work_memory = '5MB'"));
  for (const char* value : refused) {
    const std::string text = run(fmt::format("SET work_memory = {}", value));
    EXPECT_EQ(text.rfind("invalid value: work_memory expects DEFAULT, a whole number of bytes, or a size with a unit "
                         "kB, MB, GB or TB such as '64MB', from 64kB to 9223372036854775807 bytes; got: ",
                         0),
              0u)
        << value << ": " << text;
    EXPECT_EQ(setting(), 5 * kMiB) << value;
  }
  EXPECT_EQ(run("SET work_memory = '1MB', '2MB'"), "parse error: SET work_memory expects exactly one value");
  EXPECT_EQ(setting(), 5 * kMiB);
}

TEST_F(WorkMemorySetting, DefaultRestoresTheStartingValue) {
  const std::uint64_t start = setting();
  EXPECT_EQ(start, default_work_memory());
  for (const char* sql :
       {"SET work_memory = DEFAULT", "SET work_memory TO DEFAULT", "SET SESSION work_memory = default"}) {
    ASSERT_SQL_OK(conn->execute("SET work_memory = '1MB'"));
    ASSERT_SQL_OK(conn->execute(sql));
    EXPECT_EQ(setting(), start) << sql;
  }
}

TEST_F(WorkMemorySetting, TransactionsAndSavepointsScopeItAsTheTimeZone) {
  ASSERT_SQL_OK(conn->execute("SET work_memory = '1MB'"));
  EXPECT_EQ(run("SET LOCAL work_memory = '2MB'"), "no active transaction");
  EXPECT_EQ(setting(), kMiB);

  // SET LOCAL lasts until the transaction ends, committed or not.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET LOCAL work_memory = '2MB'"));
  EXPECT_EQ(setting(), 2 * kMiB);
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(setting(), kMiB);

  // A plain SET survives COMMIT even when SET LOCAL came after it, and ROLLBACK undoes it.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET work_memory = '3MB'"));
  ASSERT_SQL_OK(conn->execute("SET LOCAL work_memory = '4MB'"));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(setting(), 3 * kMiB);
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET work_memory = '5MB'"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  EXPECT_EQ(setting(), 3 * kMiB);

  // ROLLBACK TO gives back both the current and the session value of its savepoint.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT a"));
  ASSERT_SQL_OK(conn->execute("SET work_memory = '6MB'"));
  ASSERT_SQL_OK(conn->execute("SET LOCAL work_memory = '7MB'"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO a"));
  EXPECT_EQ(setting(), 3 * kMiB);
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(setting(), 3 * kMiB);
}

TEST_F(WorkMemorySetting, StatementsRunUnderTheLimitSetLast) {
  // 3,000 rows with a 60-byte text: far more than 64 kB once sorted.
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)"));
  std::string insert = "INSERT INTO t VALUES ";
  for (int i = 1; i <= 3000; ++i) insert += fmt::format("{}({}, '{:060}')", i == 1 ? "" : ", ", i, i);
  ASSERT_SQL_OK(conn->execute(insert));
  const char* sort = "SELECT id, s FROM t ORDER BY s DESC";
  const std::vector<Value> param = {Value::integer(0)};
  const char* compiled = "SELECT id, s FROM t WHERE id > $1 ORDER BY s DESC";

  // Run once first, so that the statement cache holds both statements and their plans.
  auto first = conn->query(sort);
  ASSERT_SQL_OK(first);
  ASSERT_EQ(first->rows.size(), 3000u);
  ASSERT_SQL_OK(conn->query(compiled, param));

  ASSERT_SQL_OK(conn->execute("SET work_memory = '64kB'"));
  const std::string exceeded =
      "invalid value: statement needs more working memory than the work_memory setting allows (65536 bytes)";
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(sort), exceeded) << round;
    auto r = conn->query(compiled, param);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), exceeded);
  }
  // A limit set inside a transaction holds for its statements only.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET LOCAL work_memory = '64MB'"));
  ASSERT_SQL_OK(conn->query(sort));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(run(sort), exceeded);

  ASSERT_SQL_OK(conn->execute("SET work_memory TO DEFAULT"));
  auto again = conn->query(sort);
  ASSERT_SQL_OK(again);
  EXPECT_EQ(rows_of(*again), rows_of(*first));
  ASSERT_SQL_OK(conn->query(compiled, param));
}

}  // namespace
}  // namespace quorvel::sql::session_test
