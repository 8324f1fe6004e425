// The fused SELECT DISTINCT scan: first-met rows under the output
// collations, defaults of rows older than a column, OFFSET and LIMIT, and
// agreement with the general pipeline.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class FusedDistinct : public SqlConnFixture {};

TEST_F(FusedDistinct, FirstMetRowsUnderCollations) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE, n INTEGER)");
  ok("INSERT INTO t VALUES (1, 'a', 1), (2, 'A', 1), (3, 'b', NULL), (4, 'B', NULL), (5, 'a', 2)");
  ok("ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7");
  ok("INSERT INTO t VALUES (6, 'c', 1, 8)");
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      {"SELECT DISTINCT s FROM t", "Text(\"a\")\nText(\"b\")\nText(\"c\")\n"},
      {"SELECT DISTINCT s, n FROM t", "Text(\"a\") Integer(1)\nText(\"b\") Null\nText(\"a\") Integer(2)\nText(\"c\") Integer(1)\n"},
      {"SELECT DISTINCT d FROM t", "Integer(7)\nInteger(8)\n"},
      {"SELECT DISTINCT t.n AS m FROM t LIMIT 2 OFFSET 1", "Null\nInteger(2)\n"},
      {"SELECT DISTINCT n FROM t OFFSET 10", ""},
      {"SELECT DISTINCT n FROM t LIMIT 0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(columns("SELECT DISTINCT t.n AS m, s FROM t"), "m|s");
  // The general pipeline gives the same rows (a WHERE keeps the fused scan out).
  for (const char* cols : {"s", "s, n", "id % 2, s"}) {
    EXPECT_EQ(rows(fmt::format("SELECT DISTINCT {} FROM t", cols)),
              rows(fmt::format("SELECT DISTINCT {} FROM t WHERE TRUE", cols)))
        << cols;
  }
}

}  // namespace
}  // namespace quorvel::sql
