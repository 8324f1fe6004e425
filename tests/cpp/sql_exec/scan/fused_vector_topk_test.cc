// Exact vector top-k: distance order with ties in key order, NULL and
// zero-norm vectors first unless NULLS LAST, OFFSET past the end, filters,
// and agreement with the general pipeline over a table large enough for
// parallel shards.
#include <random>

#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class VectorTopk : public SqlConnFixture {};

TEST_F(VectorTopk, DistanceOrderTiesNullsAndErrors) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(2), tag TEXT)");
  ok("INSERT INTO v VALUES (1, CAST('[3, 0]' AS VECTOR(2)), 'a'), (2, CAST('[1, 0]' AS VECTOR(2)), 'b'), (3, NULL, 'a'), (4, CAST('[0, 1]' AS VECTOR(2)), 'b'), "
     "(5, CAST('[0, 0]' AS VECTOR(2)), 'a'), (6, CAST('[2, 0]' AS VECTOR(2)), 'b')");
  struct Case {
    const char* sql;
    const char* expected;
  };
  const Case cases[] = {
      // [1,0] and [0,1] tie at distance 1 from the origin: key order (the
      // NULL vector of row 3 first).
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 4",
       "Integer(3)\nInteger(5)\nInteger(2)\nInteger(4)\n"},
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) NULLS LAST LIMIT 2 OFFSET 1",
       "Integer(2)\nInteger(4)\n"},
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 10 OFFSET 9", ""},
      // NULL distances (a NULL vector, a zero-norm vector under cosine) come
      // first, as the lowest values, or last under NULLS LAST.
      {"SELECT id FROM v ORDER BY e <=> CAST('[1, 0]' AS VECTOR(2)) LIMIT 10",
       "Integer(3)\nInteger(5)\nInteger(1)\nInteger(2)\nInteger(6)\nInteger(4)\n"},
      {"SELECT id FROM v ORDER BY e <=> CAST('[1, 0]' AS VECTOR(2)) NULLS FIRST LIMIT 2", "Integer(3)\nInteger(5)\n"},
      {"SELECT id FROM v ORDER BY e <=> CAST('[1, 0]' AS VECTOR(2)) NULLS LAST LIMIT 10 OFFSET 3",
       "Integer(4)\nInteger(3)\nInteger(5)\n"},
      {"SELECT id, tag FROM v WHERE tag = 'b' ORDER BY CAST('[0, 0]' AS VECTOR(2)) <-> e LIMIT 2",
       "Integer(2) Text(\"b\")\nInteger(4) Text(\"b\")\n"},
      {"SELECT id FROM v WHERE tag = 'zz' ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 2", ""},
      {"SELECT id FROM v WHERE length(tag) = 1 AND id > 4 ORDER BY e <#> CAST('[1, 1]' AS VECTOR(2)) LIMIT 1", "Integer(6)\n"},
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0, 0]' AS VECTOR(3)) LIMIT 1", "error: invalid value: ANN query vector dim 3 does not match column dim 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.expected) << c.sql;
  EXPECT_EQ(columns("SELECT id AS k, e <-> CAST('[0, 0]' AS VECTOR(2)) AS d FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 1"), "k|d");
}

// The fused operator answers a LIMIT, the row pipeline the same ORDER BY
// without one: the first answer is a prefix of the second.
TEST_F(VectorTopk, LimitGivesAPrefixOfTheFullOrder) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(2))");
  ok("INSERT INTO v VALUES (1, CAST('[1, 1]' AS VECTOR(2))), (2, NULL), (3, CAST('[0, 0]' AS VECTOR(2))), "
     "(4, CAST('[2, -1]' AS VECTOR(2))), (5, NULL), (6, CAST('[1, 1]' AS VECTOR(2)))");
  for (const char* order : {"e <-> CAST('[1, 0]' AS VECTOR(2))", "e <=> CAST('[1, 0]' AS VECTOR(2))",
                            "e <#> CAST('[1, 0]' AS VECTOR(2)) NULLS FIRST", "e <-> CAST('[1, 0]' AS VECTOR(2)) NULLS LAST",
                            "e <=> CAST('[1, 0]' AS VECTOR(2)) NULLS LAST"}) {
    const std::string full = rows(fmt::format("SELECT id FROM v ORDER BY {}", order));
    ASSERT_EQ(full.find("error"), std::string::npos) << full;
    for (int limit = 1; limit <= 6; ++limit) {
      const std::string part = rows(fmt::format("SELECT id FROM v ORDER BY {} LIMIT {}", order, limit));
      EXPECT_TRUE(full.starts_with(part)) << order << " LIMIT " << limit << ": " << part << " vs " << full;
      EXPECT_EQ(std::count(part.begin(), part.end(), '\n'), limit) << order;
    }
  }
  // NULL is the lowest value: first unless NULLS LAST.
  EXPECT_TRUE(rows("SELECT id FROM v ORDER BY e <-> CAST('[1, 0]' AS VECTOR(2)) LIMIT 2") == "Integer(2)\nInteger(5)\n");
}

TEST_F(VectorTopk, AgreesWithTheGeneralPipelineOnLargeTables) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(3), n INTEGER)");
  std::mt19937 rng(9);
  std::string sql;
  for (int i = 1; i <= 30000; ++i) {
    sql += sql.empty() ? "INSERT INTO v VALUES " : ", ";
    // Small integer coordinates: many exact ties.
    sql += fmt::format("({}, CAST('[{}, {}, {}]' AS VECTOR(3)), {})", i, rng() % 5, rng() % 5, rng() % 5, rng() % 10);
    if (i % 1000 == 0) {
      ok(sql);
      sql.clear();
    }
  }
  for (const char* tail : {"ORDER BY e <-> CAST('[1, 2, 3]' AS VECTOR(3)) LIMIT 25", "ORDER BY e <#> CAST('[1, 0, 1]' AS VECTOR(3)) LIMIT 7 OFFSET 30",
                           "ORDER BY e <=> CAST('[1, 1, 1]' AS VECTOR(3)) NULLS LAST LIMIT 40"}) {
    const std::string fused = fmt::format("SELECT id, n FROM v WHERE n < 5 {}", tail);
    // A subquery keeps the general pipeline; no distance here is NULL.
    const std::string general = fmt::format("SELECT id, n FROM v WHERE n < 5 AND EXISTS (SELECT 1) {}", tail);
    EXPECT_EQ(rows(fused), rows(general)) << fused;
  }
}

}  // namespace
}  // namespace quorvel::sql
