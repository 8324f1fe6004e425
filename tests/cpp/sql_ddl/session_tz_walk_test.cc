// The session-time-zone walk over expressions, nested queries and statements.
#include <gtest/gtest.h>

#include <string>

#include "sql/ddl/session_tz_walk.h"
#include "sql/parser/parse.h"

namespace quorvel::sql {
namespace {

// The flag a walk leaves for one statement's text.
int flag_of(const std::string& sql) {
  auto st = parse_statement(sql, false);
  EXPECT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().text());
  if (!st) return -1;
  std::uint8_t flag = 0;
  walk_statement_for_session_tz(*st, flag);
  return flag;
}

TEST(SessionTzWalk, OperatorsAndCalls) {
  struct Case {
    const char* sql;
    int want;
  } cases[] = {
      // The _tz forms always depend on the zone, whatever the path.
      {"SELECT d @?_tz '$.a' FROM t", 1},
      {"SELECT d @@_tz '$.a == 1' FROM t", 1},
      {"SELECT JSONB_PATH_EXISTS_TZ(d, '$.a') FROM t", 1},
      {"SELECT jsonb_path_match_tz(d, '$.a') FROM t", 1},
      // A path that is not a constant text counts as dependent.
      {"SELECT JSON_VALUE(d, p) FROM t", 1},
      {"SELECT d @? p FROM t", 1},
      {"SELECT a @@ b FROM t", 1},
      // "@@" whose left side is a tsvector is the full-text match.
      {"SELECT CAST(d AS TSVECTOR) @@ q FROM t", 0},
      // Plain functions and operators never set it.
      {"SELECT a + b, UPPER(c) FROM t WHERE a > 1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(flag_of(c.sql), c.want) << c.sql;
}

TEST(SessionTzWalk, DescendsIntoNestedQueriesAndStatements) {
  struct Case {
    const char* sql;
    int want;
  } cases[] = {
      {"SELECT CASE WHEN x THEN (SELECT d @?_tz '$' FROM u) ELSE 0 END FROM t", 1},
      {"SELECT 1 FROM t WHERE EXISTS (SELECT 1 FROM u WHERE JSON_VALUE(d, p) = 1)", 1},
      {"WITH c AS (SELECT d @?_tz '$' AS z FROM u) SELECT * FROM c", 1},
      {"SELECT * FROM (SELECT d @?_tz '$' FROM u) s", 1},
      {"SELECT 1 UNION SELECT d @?_tz '$' FROM u", 1},
      {"SELECT a FROM t ORDER BY JSONB_PATH_EXISTS_TZ(d, '$')", 1},
      {"SELECT SUM(a) OVER (PARTITION BY d @?_tz '$') FROM t", 1},
      {"INSERT INTO t VALUES (JSONB_PATH_EXISTS_TZ(d, '$'))", 1},
      {"INSERT INTO t SELECT d @?_tz '$' FROM u", 1},
      {"UPDATE t SET a = 1 WHERE d @?_tz '$'", 1},
      {"DELETE FROM t RETURNING d @?_tz '$'", 1},
      {"EXPLAIN SELECT d @?_tz '$' FROM t", 1},
      {"UPDATE t SET a = 1 WHERE b IS NULL", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(flag_of(c.sql), c.want) << c.sql;
}

// Once set, the flag stays set even when a later node would answer false.
TEST(SessionTzWalk, FlagIsNeverCleared) {
  EXPECT_EQ(flag_of("SELECT d @?_tz '$', JSONB_PATH_EXISTS(d, p2), a @@ b FROM t"), 1);
  EXPECT_EQ(flag_of("SELECT JSON_VALUE(d, p), UPPER(c) FROM t"), 1);
}

}  // namespace
}  // namespace quorvel::sql
