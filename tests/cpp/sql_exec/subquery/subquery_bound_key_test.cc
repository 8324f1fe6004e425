// A correlated subquery run for one outer row holds that row's values as
// constants: a key equality against an outer value (or an expression over
// it) reads the inner table by its key instead of scanning it whole, with
// the rows unchanged. A TEXT value keys only where the comparison's
// collation is the key's.
#include "sql_exec/join_fixture.h"
#include "txn/access_counter.h"

namespace quorvel::sql {
namespace {

class SubqueryBoundKey : public SqlConnFixture {
 protected:
  std::uint64_t entries_visited(std::string_view sql) {
    auto counter = txn::push_access_counter(*core_->manager());
    auto r = conn_->query(sql, {});
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
    return counter.value();
  }
  // t (a INTEGER PRIMARY KEY, <second> INTEGER, r REAL), 400 rows: the
  // second column NULL on every `null_every`th row (from row `null_at`) and
  // `base` + a on the others, r 0.5 on every 5th row and a as REAL on the others.
  void fill_t(std::string_view second, int null_every, int null_at, int base) {
    ok(fmt::format("CREATE TABLE t (a INTEGER PRIMARY KEY, {} INTEGER, r REAL)", second));
    std::string values;
    for (int a = 0; a < 400; ++a) {
      values += fmt::format("{}({}, {}, {})", a ? ", " : "", a,
                            a % null_every == null_at ? "NULL" : std::to_string(base + a),
                            a % 5 == 0 ? "0.5" : std::to_string(a) + ".0");
    }
    ok("INSERT INTO t VALUES " + values);
  }
  // `sql` with {} replaced by `term` and by the same term wrapped so that it
  // keys nothing: both read the same rows. With `max_entries` the keyed form
  // visits no more table entries than that.
  void expect_keyed_rows(std::string_view sql, std::string_view term, std::uint64_t max_entries) {
    const std::string keyed = fmt::format(fmt::runtime(sql), term);
    const std::string scanned = fmt::format(fmt::runtime(sql), fmt::format("coalesce({}, FALSE)", term));
    // Counted on the first run: a repeated statement may not read the table again.
    const std::uint64_t visited = entries_visited(keyed);
    const std::string expected = rows(scanned);
    ASSERT_FALSE(expected.starts_with("error")) << scanned << ": " << expected;
    EXPECT_EQ(rows(keyed), expected) << keyed;
    EXPECT_EQ(run(keyed), script(scanned)) << keyed;
    if (max_entries) {
      EXPECT_LE(visited, max_entries) << keyed;
    }
  }
};

TEST_F(SubqueryBoundKey, OuterValuesKeyTheInnerRead) {
  // b is NULL on every 7th row, and 1000 + a on the others.
  fill_t("b", 7, 3, 1000);
  ok("CREATE INDEX t_b ON t (b)");
  // A full scan per outer row would visit 400 * 400 entries.
  const std::uint64_t keyed = 400 * 12;
  const char* queries[] = {
      "SELECT sum(x), count(x) FROM (SELECT (SELECT (SELECT i.b FROM t i WHERE {})) AS x FROM t o) z",
      "SELECT o.a, (SELECT i.b FROM t i WHERE {}) FROM t o ORDER BY 1",
      "SELECT count(*) FROM t o WHERE EXISTS (SELECT 1 FROM t i WHERE {} AND i.b > o.a + 1000)",
  };
  for (const char* q : queries) {
    for (const char* term : {"i.a = o.a", "o.a = i.a", "i.a = o.a + 0", "i.a = o.a AND o.b >= 0",
                             "i.a = o.a - 1", "i.b = o.a + 1000", "i.a = CAST(o.a AS INTEGER)"}) {
      expect_keyed_rows(q, term, keyed);
    }
    // An outer value that gives no key (NULL; a REAL that names no integer)
    // leaves that row's read a scan, with the same rows.
    for (const char* term : {"i.a = o.b - 1000", "i.a = o.r", "i.a <= o.a AND i.a > o.a - 1"}) {
      expect_keyed_rows(q, term, 0);
    }
  }
  // A scalar subquery that only wraps another is that subquery, read by key
  // too; several rows for one outer row are refused as before.
  const std::string wrapped = "SELECT count(*) FROM (SELECT (SELECT (SELECT i.a FROM t i WHERE {})) AS x FROM t o) z";
  expect_keyed_rows(wrapped, "i.b = o.b", keyed);
  expect_keyed_rows("SELECT o.a, (SELECT (SELECT i.a FROM t i WHERE {} AND i.b IS NULL)) FROM t o WHERE o.r = 1.0",
                    "i.r = o.r", 0);
  const std::string many = rows(fmt::format(fmt::runtime(wrapped), "i.r = o.r"));
  EXPECT_EQ(many, "error: scalar subquery returned more than one row");
  EXPECT_EQ(many, rows(fmt::format(fmt::runtime(wrapped), "coalesce(i.r = o.r, FALSE)")));
}

TEST_F(SubqueryBoundKey, ComputedKeysReadTheInnerTableOnce) {
  // c (no index) is NULL on every 11th row and 2000 + a on the others.
  fill_t("c", 11, 4, 2000);
  // A subquery run per outer row scans t for each: 400 * 400 entries. Read
  // once and looked up, t is read twice over.
  const std::uint64_t once = 400 * 3;
  const char* queries[] = {
      "SELECT sum(x), count(x) FROM (SELECT (SELECT (SELECT i.a FROM t i WHERE {0})) AS x FROM t o) z",
      "SELECT o.a, (SELECT count(*) FROM t i WHERE {0}), (SELECT max(i.r) FROM t i WHERE {0}) FROM t o ORDER BY 1",
      "SELECT o.a FROM t o WHERE o.a = (SELECT i.a FROM t i WHERE {0}) ORDER BY 1",
  };
  for (const char* q : queries) {
    for (const char* term : {"i.c = o.a + 2000", "o.a + 2000 = i.c", "i.c = o.c + 0",
                             "i.c = abs(o.a) + 2000 AND i.r >= 1", "i.c = CAST(o.a + 2000 AS TEXT)",
                             "i.c = o.r + 2000", "i.c = o.a + 2000 AND i.r = o.r * 1", "i.c = o.a + 2000 AND o.c >= 0",
                             "i.c = 2400 - o.a"}) {
      expect_keyed_rows(q, term, once);
    }
  }
  // An outer expression that reads the inner row, or a term that is not an
  // equality, keeps the subquery run per row, with the same rows.
  for (const char* term : {"i.c + i.a = o.a * 2 + 2000", "i.c >= o.a + 2000 AND i.c <= o.a + 2000"}) {
    expect_keyed_rows(queries[0], term, 0);
  }
  // A key of several rows fails the plain subquery as the per-row run does.
  const std::string many = rows(fmt::format(fmt::runtime(queries[0]), "i.r = o.r + 0"));
  EXPECT_EQ(many, "error: scalar subquery returned more than one row");
  EXPECT_EQ(many, rows(fmt::format(fmt::runtime(queries[0]), "coalesce(i.r = o.r + 0, FALSE)")));
  // A computed key that fails to compute fails the statement, as the per-row run does.
  const char* overflowing = "i.c = o.a + 9223372036854775807";
  const std::string overflow = rows(fmt::format(fmt::runtime(queries[0]), overflowing));
  EXPECT_TRUE(overflow.starts_with("error:")) << overflow;
  EXPECT_EQ(overflow, rows(fmt::format(fmt::runtime(queries[0]), fmt::format("coalesce({}, FALSE)", overflowing))));
  // Over no inner row the key is never computed, as in the per-row run.
  const std::string none = "SELECT o.a, (SELECT count(*) FROM t i WHERE {} AND i.a < 0) FROM t o WHERE o.a < 2";
  EXPECT_EQ(rows(fmt::format(fmt::runtime(none), overflowing)), "Integer(0) Integer(0)\nInteger(1) Integer(0)\n");
  EXPECT_EQ(rows(fmt::format(fmt::runtime(none), fmt::format("coalesce({}, FALSE)", overflowing))),
            "Integer(0) Integer(0)\nInteger(1) Integer(0)\n");
}

TEST_F(SubqueryBoundKey, TextKeysFollowTheComparisonCollation) {
  // words.w is a BINARY key; nocase_words.w an index over a NOCASE column.
  ok("CREATE TABLE words (w TEXT PRIMARY KEY, n INTEGER)");
  ok("INSERT INTO words VALUES ('ann', 1), ('ANN', 2), ('bob', 3), ('cy ', 4)");
  ok("CREATE TABLE nocase_words (id INTEGER PRIMARY KEY, w TEXT COLLATE NOCASE)");
  ok("INSERT INTO nocase_words VALUES (1, 'Ann'), (2, 'BOB'), (3, 'bob'), (4, 'dee')");
  ok("CREATE INDEX nocase_words_w ON nocase_words (w)");
  ok("CREATE TABLE o (id INTEGER PRIMARY KEY, plain TEXT, folded TEXT COLLATE NOCASE)");
  ok("INSERT INTO o VALUES (1, 'ann', 'ann'), (2, 'ANN', 'ANN'), (3, 'Bob', 'Bob'), (4, NULL, NULL), "
     "(5, 'cy', 'cy')");
  const char* queries[] = {
      "SELECT id, (SELECT sum(n) FROM words WHERE {}) FROM o ORDER BY id",
      "SELECT id, (SELECT count(*) FROM nocase_words WHERE {}) FROM o ORDER BY id",
  };
  for (const char* term : {"words.w = o.plain", "o.plain = words.w", "words.w = o.folded", "o.folded = words.w",
                           "words.w = lower(o.folded)", "words.w = o.plain COLLATE NOCASE"}) {
    expect_keyed_rows(queries[0], term, 1000);
  }
  for (const char* term : {"nocase_words.w = o.plain", "o.plain = nocase_words.w", "nocase_words.w = o.folded",
                           "nocase_words.w = upper(o.plain)", "nocase_words.w = o.folded COLLATE BINARY"}) {
    expect_keyed_rows(queries[1], term, 1000);
  }
  // Keys computed from the outer row (the lookup of the whole inner table)
  // compare under the comparison's collation too.
  for (const char* term : {"words.w = o.plain || ''", "o.folded || '' = words.w", "words.w = rtrim(o.plain || ' ')",
                           "words.w = lower(o.plain) COLLATE NOCASE", "o.plain || ' ' = words.w COLLATE RTRIM"}) {
    expect_keyed_rows(queries[0], term, 1000);
  }
  for (const char* term : {"nocase_words.w = o.plain || ''", "trim(o.folded) = nocase_words.w",
                           "nocase_words.w = o.plain || '' COLLATE BINARY", "upper(o.plain) = nocase_words.w"}) {
    expect_keyed_rows(queries[1], term, 1000);
  }
  // The folded outer value compares without case against the binary key:
  // both spellings of ann count, which a key lookup of 'ann' alone would miss.
  EXPECT_EQ(rows("SELECT id, (SELECT sum(n) FROM words WHERE o.folded = words.w) FROM o WHERE id < 3 ORDER BY id"),
            "Integer(1) Integer(3)\nInteger(2) Integer(3)\n");
}

}  // namespace
}  // namespace quorvel::sql
