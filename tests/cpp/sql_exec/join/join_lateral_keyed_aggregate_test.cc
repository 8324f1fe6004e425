// LATERAL queries keyed by the left row (`SELECT max(v) FROM i WHERE i.k =
// o.k`, or of expressions over the matching rows) answered from one read of
// the inner table, against the same queries run for every left row; and
// WHERE terms over the left sources applied before a LATERAL query runs,
// against the same terms left to the end.
#include "sql_exec/keyed_pair_fixture.h"

namespace quorvel::sql {
namespace {

using LateralKeyedAggregate = KeyedPairFixture;

// "{}" closes the LATERAL query's WHERE: as written it is keyed; with a term
// reading both rows (true for every pair) it runs for every left row.
TEST_F(LateralKeyedAggregate, AgreesWithThePerRowRun) {
  const char* const cases[] = {
      "SELECT o.id, l.c, l.m FROM o, LATERAL (SELECT count(*) AS c, max(v) AS m FROM i WHERE i.k = o.k{}) l "
      "ORDER BY o.id",
      "SELECT * FROM o CROSS JOIN LATERAL (SELECT count(*), sum(v), min(name) FROM i WHERE o.k + 1 = i.k{}) l "
      "ORDER BY o.id",
      "SELECT o.id, l.s FROM o, LATERAL (SELECT coalesce(sum(v), 0) + count(*) AS s FROM i WHERE i.k = o.k * 2 - 1 "
      "AND i.v > 15{}) l ORDER BY o.id",
      // Collations of the key: the left column's NOCASE when written first.
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE o.name = i.name{}) l ORDER BY o.id",
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.name = o.name{}) l ORDER BY o.id",
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.name = lower(o.name){}) l ORDER BY o.id",
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.name COLLATE RTRIM = lower(o.name){}) l "
      "ORDER BY o.id",
      // INTEGER against REAL both ways, and TEXT against a number.
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.rk = o.k{}) l ORDER BY o.id",
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.k = o.r{}) l ORDER BY o.id",
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.name = o.k{}) l ORDER BY o.id",
      // LEFT JOIN with an ON condition, and the WHERE over both sides.
      "SELECT o.id, l.c FROM o LEFT JOIN LATERAL (SELECT count(*) AS c FROM i WHERE i.k = o.k + 1{}) l ON l.c > 1 "
      "ORDER BY o.id",
      "SELECT o.id, l.m FROM o JOIN LATERAL (SELECT max(v) AS m FROM i WHERE i.k = o.k + 1{}) l ON TRUE "
      "WHERE l.m > 10 AND o.id < 6 ORDER BY o.id",
      // Rows of values rather than aggregates: every matching row, none for a LEFT JOIN's padding.
      "SELECT o.id, l.w, l.nm FROM o, LATERAL (SELECT v * 2 AS w, upper(name) AS nm FROM i WHERE i.k = o.k + 1{}) l "
      "ORDER BY o.id, l.w, l.nm",
      "SELECT o.id, l.w FROM o LEFT JOIN LATERAL (SELECT coalesce(v, -1) + n AS w FROM i WHERE i.name = o.name{}) l "
      "ON TRUE ORDER BY o.id, l.w",
      // Ordered, limited and offset per left row, ties kept in table order; LIMIT 0 pads a LEFT JOIN.
      "SELECT o.id, l.w FROM o, LATERAL (SELECT v * 2 AS w FROM i WHERE i.k = o.k + 1{} ORDER BY v DESC LIMIT 1) l "
      "ORDER BY o.id",
      "SELECT o.id, l.u, l.n FROM o, LATERAL (SELECT upper(name) AS u, n FROM i WHERE i.k = o.k + 1{} "
      "ORDER BY name COLLATE NOCASE, v IS NULL LIMIT 2 OFFSET 1) l ORDER BY o.id",
      "SELECT o.id, l.w FROM o LEFT JOIN LATERAL (SELECT v + 1 AS w FROM i WHERE i.k = o.k{} LIMIT 0) l ON TRUE "
      "ORDER BY o.id",
      "SELECT o.id, l.c FROM o LEFT JOIN LATERAL (SELECT count(*) AS c FROM i WHERE i.k = o.k{} OFFSET 1) l ON TRUE "
      "ORDER BY o.id",
      // Groups of the matching rows, in the order the query gives them, a HAVING over the left row.
      "SELECT o.id, l.nm, l.c, l.m FROM o, LATERAL (SELECT name AS nm, count(*) AS c, max(v) AS m FROM i "
      "WHERE i.k = o.k + 1{} GROUP BY name) l ORDER BY o.id",
      "SELECT o.id, l.nm, l.c FROM o LEFT JOIN LATERAL (SELECT name AS nm, count(*) AS c FROM i "
      "WHERE o.name = i.name{} GROUP BY name, k HAVING count(*) >= o.id % 2 ORDER BY k DESC LIMIT 2) l ON TRUE "
      "ORDER BY o.id",
      "SELECT o.id, l.s FROM o, LATERAL (SELECT sum(v) AS s FROM i WHERE i.k = o.r{} GROUP BY rk ORDER BY sum(v)) l "
      "ORDER BY o.id",
      // Aggregates beside plain items: one row per left row, the empty group's for a key without rows.
      "SELECT o.id, l.m, l.nm FROM o, LATERAL (SELECT max(v) AS m, name AS nm FROM i WHERE i.k = o.k + 1{}) l "
      "ORDER BY o.id",
      // Left rows from a join, and a key that fails for one left row.
      "SELECT o.id, l.c FROM o JOIN o AS p ON p.id = o.id, LATERAL (SELECT count(*) AS c FROM i WHERE i.k = p.k{}) l "
      "ORDER BY o.id",
      "SELECT o.id, l.c FROM o, LATERAL (SELECT count(*) AS c FROM i WHERE i.k = 10 / o.k{}) l ORDER BY o.id",
  };
  for (const char* sql : cases) {
    const std::string keyed = fill(sql, "");
    const std::string per_row = row_by_row(sql);
    const std::string got = rows(keyed);
    EXPECT_EQ(got, rows(per_row)) << sql;
    // Only the key 10 / o.k fails (for o.k = 0).
    EXPECT_EQ(got.starts_with("error"), std::string_view(sql).find("10 / o.k") != std::string_view::npos) << got;
    EXPECT_EQ(columns(keyed), columns(per_row)) << sql;
  }
  EXPECT_EQ(rows("SELECT o.id, l.c, l.m FROM o, LATERAL (SELECT count(*) AS c, max(v) AS m FROM i WHERE i.k = o.k + 1) "
                 "l ORDER BY o.id"),
            "Integer(1) Integer(1) Integer(10)\nInteger(2) Integer(3) Integer(30)\nInteger(3) Integer(0) Null\n"
            "Integer(4) Integer(1) Integer(50)\nInteger(5) Integer(3) Integer(30)\nInteger(6) Integer(1) Integer(70)\n");
  // One grouped read of i, not one read per left row.
  const std::string sql = "SELECT sum(l.m) FROM o, LATERAL (SELECT max(v) AS m FROM i WHERE i.k = o.k{}) l";
  for (const std::string& q :
       {sql, std::string("SELECT sum(l.w) FROM o, LATERAL (SELECT v * 2 AS w FROM i WHERE i.k = o.k{} ORDER BY v DESC "
                         "LIMIT 1) l"),
        std::string("SELECT sum(l.m) FROM o, LATERAL (SELECT max(v) AS m FROM i WHERE i.k = o.k{} GROUP BY name) l")}) {
    EXPECT_LE(entries_visited(fill(q, "")), 6u + 7u) << q;
    EXPECT_GT(entries_visited(row_by_row(q)), 6u * 7u) << q;
  }
}

// A WHERE term over the left sources drops rows before the LATERAL query
// runs for them; the answers are those of the term applied at the end (a
// term holding a subquery stays there).
TEST_F(LateralKeyedAggregate, LeftTermsApplyBeforeTheLateralQuery) {
  const char* const cases[] = {
      "SELECT o.id, l.m FROM o, LATERAL (SELECT max(v) AS m FROM i WHERE i.k = o.k OR i.k = o.k + 1) l "
      "WHERE o.id < {} ORDER BY o.id",
      "SELECT o.id, l.v FROM o LEFT JOIN LATERAL (SELECT v FROM i WHERE i.k = o.k OR i.v = o.id * 10) l ON TRUE "
      "WHERE k IS NOT NULL AND o.id < {} AND coalesce(l.v, 0) < 60 ORDER BY o.id, l.v",
      // A term that fails for a row fails the statement either way.
      "SELECT o.id FROM o, LATERAL (SELECT max(v) AS m FROM i WHERE i.k >= o.k) l WHERE 10 / o.k > {} ORDER BY o.id",
      // A bare name the LATERAL query's output makes ambiguous.
      "SELECT count(*) FROM o, LATERAL (SELECT i.n AS id FROM i WHERE i.k = o.k OR i.n = o.id) l WHERE id < {}",
  };
  for (const char* sql : cases) {
    const std::string early = rows(fill(sql, "4"));
    EXPECT_EQ(early, rows(fill(sql, "(SELECT 4)"))) << sql;
  }
  EXPECT_EQ(rows(fill(cases[3], "4")), "error: column 'id' is ambiguous");
  // The LATERAL query runs only for the left rows the term keeps.
  const std::string sql =
      "SELECT count(*) FROM o, LATERAL (SELECT max(v) AS m FROM i WHERE i.k = o.k OR i.n = o.id) l WHERE o.id < {}";
  EXPECT_LT(entries_visited(fill(sql, "2")) * 3, entries_visited(fill(sql, "(SELECT 2)")));
}

}  // namespace
}  // namespace quorvel::sql
