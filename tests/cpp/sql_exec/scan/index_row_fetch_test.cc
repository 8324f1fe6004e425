// Rows reached through a secondary index or an IN list of keys: fetched by
// key from the leaves the keys fall on, and tested only on the WHERE terms
// the index bounds leave open. Each answer is checked against the same
// statement with the indexed columns hidden behind expressions, which reads
// and tests every row.
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class IndexRowFetch : public SqlConnFixture {
 protected:
  void SetUp() override {
    ok("CREATE TABLE a (id INTEGER PRIMARY KEY, region_id INTEGER NOT NULL, kind TEXT NOT NULL COLLATE NOCASE, "
       "x INTEGER, body TEXT)");
    ok("CREATE INDEX a_rk ON a (region_id, kind)");
    // Rows of several leaves, a kind spread thinly over them, some values
    // large enough to be stored apart from their leaf, some x NULL.
    std::string values;
    for (int i = 1; i <= 3000; ++i) {
      const std::string x = i % 11 == 0 ? "NULL" : std::to_string(i % 7);
      const std::string body = i % 97 == 0 ? fmt::format("'{}'", std::string(9000, 'b')) : fmt::format("'b{}'", i);
      values += fmt::format("{}({}, {}, 'k{}', {}, {})", i > 1 ? ", " : "", i, i % 3, i % 5, x, body);
    }
    ok("INSERT INTO a VALUES " + values);
    // Gaps among the keys an index walk collects.
    ok("DELETE FROM a WHERE id % 13 = 0");
  }

  // `{r}` and `{k}` stand for region_id and kind: as columns they take the
  // index, behind expressions (keeping the column's collation) they cannot.
  void expect_as_full_scan(std::string_view sql, const char* when) {
    const std::string indexed = fmt::format(fmt::runtime(sql), fmt::arg("r", "region_id"), fmt::arg("k", "kind"));
    const std::string scanned =
        fmt::format(fmt::runtime(sql), fmt::arg("r", "(region_id + 0)"), fmt::arg("k", "((kind || '') COLLATE NOCASE)"));
    EXPECT_EQ(rows(indexed), rows(scanned)) << when << indexed;
  }
};

constexpr const char* kCases[] = {
    // The bounds enforce the whole WHERE.
    "SELECT id, x, length(body) FROM a WHERE {r} = 1 AND {k} = 'k3'",
    // Terms left to test on the rows: comparisons, NULL tests, an OR.
    "SELECT id, x FROM a WHERE {r} = 2 AND {k} = 'k1' AND x > 3",
    "SELECT id FROM a WHERE x IS NULL AND {k} = 'k4' AND {r} = 0",
    "SELECT id, x FROM a WHERE {r} = 1 AND (x IS NULL OR x < 2) AND {k} = 'k0'",
    "SELECT id FROM a WHERE {r} = 1 AND {k} = 'k2' AND body LIKE 'b1%' AND x <> 0",
    // The collation of the column decides the equality the index keys keep.
    "SELECT id FROM a WHERE {r} = 2 AND {k} = 'K3' AND x >= 1",
    // The same column fixed twice, alike or not.
    "SELECT id FROM a WHERE {r} = 1 AND {k} = 'k3' AND {k} = 'k3'",
    "SELECT id FROM a WHERE {r} = 1 AND {k} = 'k3' AND {k} = 'k4'",
    // A term that is no truth value fails as it does in the whole AND.
    "SELECT id FROM a WHERE {r} = 1 AND {k} = 'k3' AND x + 1",
    // Large values among the rows of a leaf.
    "SELECT id, length(body) FROM a WHERE {r} = 0 AND {k} = 'k2' AND length(body) > 100",
    // Keys listed out of order, repeated, or missing.
    "SELECT id, x FROM a WHERE id IN (2950, 5, 97, 4, 1940, 5, 13, 9999, 3, 2) AND {r} >= 0",
    "SELECT id FROM a WHERE id IN (2999, 1, 1500) AND x IS NOT NULL",
};

TEST_F(IndexRowFetch, SameRowsAsTestingEveryRow) {
  EXPECT_NE(rows("EXPLAIN SELECT id FROM a WHERE region_id = 2 AND kind = 'k1' AND x > 3").find("a_rk"),
            std::string::npos);
  for (const char* c : kCases) expect_as_full_scan(c, "");
  // Inside a write transaction, over its own uncommitted rows.
  ok("BEGIN");
  ok("DELETE FROM a WHERE id IN (97, 100, 1501)");
  ok("INSERT INTO a VALUES (3001, 1, 'k3', 5, 'new'), (3002, 2, 'K1', 6, 'new')");
  ok("UPDATE a SET x = NULL, body = 'moved' WHERE id IN (4, 2950)");
  for (const char* c : kCases) expect_as_full_scan(c, "in a transaction: ");
  ok("ROLLBACK");
}

}  // namespace
}  // namespace quorvel::sql
