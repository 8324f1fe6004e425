// Exact vector top-k: distance order with ties in key order, NULL and
// zero-norm vectors first unless NULLS LAST, OFFSET past the end, filters,
// and agreement with the general pipeline over a table large enough for
// parallel shards.
#include <algorithm>
#include <random>
#include <vector>

#include "page/page.h"
#include "sql_exec/join_fixture.h"
#include "txn/manager.h"
#include "txn/read_txn.h"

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
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0, 0]' AS VECTOR(3)) LIMIT 1", "error: invalid value: ANN query vector dim 3 does not match column dim 2 (column v.e)"},
      // LIMIT 0 or below keeps no row (on the general path).
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT 0", ""},
      {"SELECT id FROM v ORDER BY e <-> CAST('[0, 0]' AS VECTOR(2)) LIMIT -2 OFFSET 1", ""},
      // A quoted vector is TEXT until it is cast.
      {"SELECT id FROM v ORDER BY e <-> '[2, 0]'::vector(2) LIMIT 2", "Integer(3)\nInteger(6)\n"},
      {"SELECT id FROM v WHERE id > 3 ORDER BY e <-> '[2, 0]'",
       "error: type mismatch: expected VECTOR, got VECTOR(2) vs TEXT (cast a vector literal with ::vector(2))"},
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

// Stored vectors are scored where they lie, many side by side; rows the
// in-place reading cannot take (a column added after the row, a row on
// overflow pages) go through the evaluator between them, and NULL vectors
// are ranked at once, all in scan order so equal distances keep key order. A table of
// several hundred leaves is read in parallel shards whose leaves load on the
// pool. Every answer must be the general pipeline's, ties in key order.
TEST_F(VectorTopk, InPlaceScoringAgreesWithTheEvaluator) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, n INTEGER, pad TEXT)");
  ok("INSERT INTO v VALUES (1, 0, NULL), (2, 1, NULL), (3, 2, NULL)");
  std::mt19937 rng(46);
  auto vec = [&](int dim, bool big) {
    std::string s = "CAST('[";
    for (int j = 0; j < dim; ++j) s += fmt::format("{}{}", j ? ", " : "", big ? (rng() % 3) * 1000 : rng() % 3);
    return s + fmt::format("]' AS VECTOR({}))", dim);
  };
  // Rows stored before the column existed hold its default.
  ok("ALTER TABLE v ADD COLUMN e VECTOR(24) DEFAULT " + vec(24, false));
  // Every 101st row is long enough for overflow pages; it and the row
  // before it hold `twin`, so they tie at distance 0 from it.
  const std::string twin = vec(24, false);
  std::string sql;
  for (int i = 4; i <= 24000; ++i) {
    sql += sql.empty() ? "INSERT INTO v VALUES " : ", ";
    // Coordinates 0..2: many exactly equal distances; every 97th vector NULL.
    const std::string e = i % 101 == 0 || i % 101 == 100 ? twin : i % 97 == 0 ? "NULL" : vec(24, i % 5 == 0);
    sql += fmt::format("({}, {}, {}, {})", i, rng() % 10, i % 101 == 0 ? "'" + std::string(9000, 'x') + "'" : "NULL", e);
    if (i % 1000 == 0) {
      ok(sql);
      sql.clear();
    }
  }
  for (const char* tail : {"ORDER BY e <-> {} LIMIT 30", "ORDER BY {} <#> e LIMIT 9 OFFSET 40",
                           "ORDER BY e <=> {} NULLS LAST LIMIT 50", "ORDER BY e <=> {} LIMIT 5",
                           // More rows than a shard holds: the answer spans shards folded out of order.
                           "ORDER BY e <-> {} LIMIT 3000 OFFSET 7", "twin"}) {
    // An odd LIMIT fills up between the two rows of a tied pair.
    const std::string order = std::string_view(tail) == "twin" ? "ORDER BY e <-> " + twin + " NULLS LAST LIMIT 29"
                                                               : fmt::format(fmt::runtime(tail), vec(24, false));
    for (const char* where : {"", "WHERE n < 5 "}) {
      const std::string fused = fmt::format("SELECT id FROM v {}{}", where, order);
      const std::string general =
          fmt::format("SELECT id FROM v {}{} {}", where, *where ? "AND EXISTS (SELECT 1)" : "WHERE EXISTS (SELECT 1)", order);
      const std::string got = rows(fused);
      ASSERT_EQ(got.find("error"), std::string::npos) << got;
      EXPECT_EQ(got, rows(general)) << fused;
    }
  }
  // Vectors too long for a leaf live on overflow pages.
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, e VECTOR(3000))");
  for (int i = 1; i <= 40; ++i) ok(fmt::format("INSERT INTO w VALUES ({}, {})", i, i % 7 == 0 ? "NULL" : vec(3000, false)));
  const std::string q = vec(3000, false);
  EXPECT_EQ(rows(fmt::format("SELECT id FROM w ORDER BY e <-> {} LIMIT 12", q)),
            rows(fmt::format("SELECT id FROM w WHERE EXISTS (SELECT 1) ORDER BY e <-> {} LIMIT 12", q)));
}

// A table of more leaves than the page cache holds is read past it, runs of
// consecutive leaves in one read each; a leaf damaged in the middle of such a
// run fails the query with that page named, as a read of that leaf alone
// would.
TEST_F(VectorTopk, ADamagedLeafInTheMiddleOfARunIsNamed) {
  ok("CREATE TABLE v (id INTEGER PRIMARY KEY, e VECTOR(24))");
  std::string sql;
  for (int i = 1; i <= 36000; ++i) {
    sql += sql.empty() ? "INSERT INTO v VALUES " : ", ";
    sql += fmt::format("({}, CAST('[{}]' AS VECTOR(24)))", i, fmt::join(std::vector<int>(24, i % 13), ", "));
    if (i % 1000 == 0) {
      ok(sql);
      sql.clear();
    }
  }
  const std::string query = "SELECT id FROM v ORDER BY e <-> CAST('[" + fmt::format("{}", fmt::join(std::vector<int>(24, 5), ", ")) +
                            "]' AS VECTOR(24)) LIMIT 3";
  const std::string before = rows(query);
  ASSERT_EQ(before.find("error"), std::string::npos) << before;
  std::vector<core::PageId> leaves;
  {
    txn::ReadTxn r = core_->manager()->begin_read();
    auto pages = r.collect_leaf_pages("v");
    ASSERT_TRUE(pages) << pages.error().text();
    for (const page::PageRef& pg : *pages) leaves.push_back(page::Page::page_id(pg.body()));
  }
  ASSERT_GT(leaves.size(), core_->manager()->cache_capacity());
  // A leaf whose neighbours on both sides are leaves of the table too.
  std::sort(leaves.begin(), leaves.end());
  core::PageId target = core::kNoPage;
  for (std::size_t i = leaves.size() / 2; i + 1 < leaves.size(); ++i) {
    if (leaves[i - 1] + 1 == leaves[i] && leaves[i] + 1 == leaves[i + 1]) {
      target = leaves[i];
      break;
    }
  }
  ASSERT_NE(target, core::kNoPage);
  ASSERT_NO_FATAL_FAILURE(damage_file_and_reopen(512 + static_cast<std::uint64_t>(target) * 8208 + 3000, 0x21));
  EXPECT_EQ(rows(query), "error: " + SqlError::storage(core::DbError::page_tampered(target)).text());
}

}  // namespace
}  // namespace quorvel::sql
