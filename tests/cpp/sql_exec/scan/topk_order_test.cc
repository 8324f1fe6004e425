// Orders that operators fix on their own records, through SQL: the fused
// top-k scan (ties in scan order, NULL placement, k = 0), the grouped scan's
// groups under an ORDER BY that ties, and the exact vector top-k's NULL and
// equal distances.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class RecordOrders : public SqlConnFixture {};

TEST_F(RecordOrders, TopkScanTiesNullsAndEmptyAnswers) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT COLLATE NOCASE, same INTEGER)");
  ok("INSERT INTO t VALUES (1, 3, 'b', 7), (2, NULL, 'B', 7), (3, 1, 'a', 7), (4, 3, 'A', 7), (5, NULL, 'c', 7), "
     "(6, 2, 'b ', 7)");
  EXPECT_NE(rows("EXPLAIN SELECT id FROM t ORDER BY x LIMIT 2").find("TOPK SCAN"), std::string::npos);
  struct Case {
    const char* tail;
    const char* ids;
  };
  const Case cases[] = {
      // Every row ties: the first k in scan order, in scan order, in both directions.
      {"ORDER BY same LIMIT 3", "1 2 3"},
      {"ORDER BY same DESC LIMIT 2 OFFSET 2", "3 4"},
      {"ORDER BY x LIMIT 4", "2 5 3 6"},                 // NULLs first by default under ASC
      {"ORDER BY x DESC LIMIT 6", "1 4 6 3 2 5"},        // and last under DESC
      {"ORDER BY x DESC NULLS FIRST LIMIT 3", "2 5 1"},
      {"ORDER BY x NULLS LAST LIMIT 10 OFFSET 3", "4 2 5"},
      {"ORDER BY s LIMIT 4", "3 4 1 2"},                 // NOCASE: 'b' and 'B' tie
      {"ORDER BY s DESC LIMIT 3", "5 6 1"},               // NOCASE keeps the trailing blank
      {"ORDER BY x LIMIT 0", ""},
      {"ORDER BY x LIMIT -1", ""},
      {"ORDER BY x LIMIT 10 OFFSET 6", ""},
  };
  for (const Case& c : cases) {
    const std::string got = rows(std::string("SELECT id FROM t ") + c.tail);
    std::string ids;
    for (std::size_t at = 0; (at = got.find("Integer(", at)) != std::string::npos; at += 8) {
      if (!ids.empty()) ids += ' ';
      ids += got.substr(at + 8, got.find(')', at) - at - 8);
    }
    EXPECT_EQ(ids, c.ids) << c.tail << "\n" << got;
  }
  EXPECT_EQ(rows("SELECT id FROM t WHERE x > 100 ORDER BY x LIMIT 3"), "");
}

// ORDER BY ... LIMIT over a primary-key range keeps its best rows while
// reading the range once. Against the same query with bounds the planner
// cannot use (the general path), over rows on many leaves with ties, NULLs,
// a NOCASE column, rows deleted and rows added after the first fill: the
// same rows in the same order for every shape.
TEST_F(RecordOrders, RangeTopkMatchesTheGeneralPath) {
  ok("CREATE TABLE r (id INTEGER PRIMARY KEY, price REAL, qty INTEGER, name TEXT COLLATE NOCASE)");
  ok("BEGIN");
  for (int i = 1; i <= 4000; ++i) {
    const std::string price = i % 13 == 0 ? "NULL" : fmt::format("{}", (i * 7919 % 50) * 0.5);
    const std::string name = i % 17 == 0 ? "NULL" : fmt::format("'{}{}'", i % 2 ? "n" : "N", i % 23);
    ok(fmt::format("INSERT INTO r VALUES ({}, {}, {}, {})", i, price, i % 5, name));
  }
  ok("DELETE FROM r WHERE id % 29 = 0");
  ok("INSERT INTO r VALUES (5000, 24.5, 1, 'z'), (-3, NULL, NULL, NULL)");
  ok("COMMIT");
  EXPECT_NE(rows("EXPLAIN SELECT id FROM r WHERE id >= 1 AND id < 100 ORDER BY price DESC, id LIMIT 5")
                .find("PRIMARY KEY RANGE"),
            std::string::npos);
  const char* orders[] = {"price DESC, id",     "price, id DESC",           "price DESC NULLS FIRST, qty, id",
                          "qty DESC, price",    "name, price DESC",         "name DESC, id",
                          "price NULLS LAST",   "2 DESC, 1",                "qty"};
  const char* limits[] = {"LIMIT 1", "LIMIT 7", "LIMIT 100", "LIMIT 100000", "LIMIT 10 OFFSET 95", "LIMIT 3 OFFSET 9000"};
  struct Range {
    const char* keyed;
    const char* general;
  };
  const Range ranges[] = {{"id >= 100 AND id < 3100", "id + 0 >= 100 AND id + 0 < 3100"},
                          {"id > 3990", "id + 0 > 3990"},
                          {"id <= 40", "id + 0 <= 40"},
                          {"id BETWEEN 57 AND 2000", "id + 0 BETWEEN 57 AND 2000"},
                          {"id >= 4001 AND id < 4999", "id + 0 >= 4001 AND id + 0 < 4999"}};
  for (const Range& range : ranges) {
    for (const char* order : orders) {
      for (const char* limit : limits) {
        const std::string tail = fmt::format("ORDER BY {} {}", order, limit);
        const std::string keyed = fmt::format("SELECT id, price, name FROM r WHERE {} {}", range.keyed, tail);
        EXPECT_EQ(rows(keyed), rows(fmt::format("SELECT id, price, name FROM r WHERE {} {}", range.general, tail)))
            << keyed;
      }
    }
  }
}

TEST_F(RecordOrders, GroupedScanGroupsComeInKeyOrderUnderATiedOrderBy) {
  ok("CREATE TABLE g (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)");
  ok("INSERT INTO g VALUES (1, 5, 1), (2, -3, 1), (3, 12, 1), (4, NULL, 1), (5, 9223372036854775807, 1), "
     "(6, -9223372036854775808, 1), (7, -1, 1), (8, 0, 1)");
  // COUNT ties for every group: the NULL group first, then ascending keys.
  EXPECT_EQ(rows("SELECT k, COUNT(*) FROM g GROUP BY k ORDER BY 2"),
            "Null Integer(1)\nInteger(-9223372036854775808) Integer(1)\nInteger(-3) Integer(1)\n"
            "Integer(-1) Integer(1)\nInteger(0) Integer(1)\nInteger(5) Integer(1)\nInteger(12) Integer(1)\n"
            "Integer(9223372036854775807) Integer(1)\n");
}

TEST_F(RecordOrders, ExactVectorTopkNullsAndTies) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(2))");
  ok("INSERT INTO v VALUES (1, NULL), (2, CAST('[0, 1]' AS VECTOR(2))), (3, CAST('[0, 0]' AS VECTOR(2))), "
     "(4, CAST('[1, 0]' AS VECTOR(2))), (5, NULL), (6, CAST('[0, -1]' AS VECTOR(2)))");
  // Three rows tie at distance 1 (scan order); NULL distances first, in scan
  // order, or last under NULLS LAST.
  EXPECT_EQ(rows("SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 10"),
            "Integer(1)\nInteger(5)\nInteger(3)\nInteger(2)\nInteger(4)\nInteger(6)\n");
  EXPECT_EQ(rows("SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) NULLS LAST LIMIT 10"),
            "Integer(3)\nInteger(2)\nInteger(4)\nInteger(6)\nInteger(1)\nInteger(5)\n");
  // Cosine: the zero-norm vector's distance is NULL too and sorts with the NULLs.
  EXPECT_EQ(rows("SELECT id FROM v ORDER BY e <=> CAST('[1, 0]' AS VECTOR(2)) NULLS LAST LIMIT 10 OFFSET 3"),
            "Integer(1)\nInteger(3)\nInteger(5)\n");
  EXPECT_EQ(rows("SELECT id FROM v ORDER BY e <=> CAST('[1, 0]' AS VECTOR(2)) NULLS FIRST LIMIT 3"),
            "Integer(1)\nInteger(3)\nInteger(5)\n");
}

}  // namespace
}  // namespace quorvel::sql
