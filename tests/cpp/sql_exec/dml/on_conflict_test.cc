// INSERT ... ON CONFLICT through a connection: target resolution and its
// errors, DO NOTHING and DO UPDATE on the primary key and unique indexes,
// the in-place counter update, RETURNING, and refused rows that leave the
// table and every index unchanged.
#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using V = std::vector<std::string>;

// Every statement proposes the existing key (1, 2), so an accepted one always meets a conflict and
// its action shows in the final row.
TEST_F(DmlDb, OnConflictTargetsAreResolvedOrRefused) {
  ok("CREATE TABLE t (a INTEGER, b INTEGER, c TEXT, n INTEGER, g INTEGER GENERATED ALWAYS AS (n + 1) STORED, "
     "PRIMARY KEY (a, b))");
  ok("CREATE UNIQUE INDEX t_c ON t (c)");
  ok("CREATE INDEX t_n ON t (n)");
  ok("INSERT INTO t (a, b, c, n) VALUES (1, 2, 'x', 0)");
  struct Case {
    const char* sql;
    const char* error;  // empty: accepted
  };
  // The target (b, a) finds the key (a, b), so column order does not matter, while (a, a) has the
  // right length but does not cover b. Constraint names reach unique indexes only: t_n is not
  // unique, and the primary key has no name to use.
  const Case cases[] = {
      {"INSERT INTO t (a, b, c, n) VALUES (1, 2, 'y', 0) ON CONFLICT (b, a) DO UPDATE SET n = n + 1", ""},
      {"INSERT INTO t (a, b, c, n) VALUES (1, 2, 'y', 0) ON CONFLICT DO NOTHING", ""},
      {"INSERT INTO t (a, b, c, n) VALUES (1, 2, 'y', 0) ON CONFLICT DO UPDATE SET n = 1",
       "plan error: ON CONFLICT without target requires DO NOTHING"},
      {"INSERT INTO t (a, b, n) VALUES (1, 2, 0) ON CONFLICT (a, a) DO NOTHING",
       "plan error: ON CONFLICT target does not match any unique constraint"},
      {"INSERT INTO t (a, b, n) VALUES (1, 2, 0) ON CONFLICT ON CONSTRAINT t_n DO NOTHING",
       "plan error: ON CONFLICT ON CONSTRAINT 't_n' requires a unique index"},
      {"INSERT INTO t (a, b, n) VALUES (1, 2, 0) ON CONFLICT ON CONSTRAINT t_pkey DO NOTHING",
       "plan error: unknown constraint 't_pkey'; primary keys cannot be referenced by name, use ON CONFLICT "
       "(col_list)"},
      {"INSERT INTO t (a, b, n) VALUES (1, 2, 0) ON CONFLICT (zz) DO NOTHING", "column 'zz' not found"},
      {"INSERT INTO t (a, b, n) VALUES (1, 2, 0) ON CONFLICT (a, b) DO UPDATE SET g = 1",
       "cannot update generated column 'g'"},
  };
  for (const Case& c : cases) {
    auto r = conn_->execute(c.sql);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.sql << ": " << (r ? "" : r.error().text());
    } else {
      // A statement that wrongly succeeds is compared as "ok", so the failure shows both that and
      // the expected error.
      EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.error) << c.sql;
    }
  }
  // Only the first case changes the row: n goes from 0 to 1 and the stored g follows to 2. c stays
  // 'x' because the proposed 'y' is not assigned.
  EXPECT_EQ(text("SELECT a, b, c, n, g FROM t"), (V{"1|2|x|1|2"}));
}

TEST_F(DmlDb, DoNothingAndDoUpdateOnKeysAndUniqueIndexes) {
  ok("CREATE TABLE u (id INTEGER PRIMARY KEY, email TEXT UNIQUE, n INTEGER, m INTEGER)");
  ok("INSERT INTO u VALUES (1, 'a', 1, 2), (2, 'b', 5, 6)");
  // Without a target every conflict is absorbed and counts no row.
  EXPECT_EQ(affected("INSERT INTO u VALUES (1, 'z', 0, 0), (9, 'b', 0, 0), (3, 'c', 0, 0) ON CONFLICT DO NOTHING"), 1u);
  // A conflict on another unique index than the target's is an error.
  const auto before = table_trees("u");
  // rfind with position 0 tests for a prefix, since the message goes on with the index name. Id 4
  // is free and 'a' belongs to row 1, so the clash is on email while the target is id.
  EXPECT_EQ(err("INSERT INTO u VALUES (4, 'a', 0, 0) ON CONFLICT (id) DO NOTHING").rfind("unique constraint violated on index '", 0), 0u);
  // The reverse case: 'new' is a free email, but id 1 is taken and is not the target.
  EXPECT_EQ(err("INSERT INTO u VALUES (1, 'new', 0, 0) ON CONFLICT (email) DO UPDATE SET n = 0"), "duplicate primary key");
  EXPECT_EQ(table_trees("u"), before);
  // The row holding the email is updated; EXCLUDED reads the proposed row; SET reads OLD.
  EXPECT_EQ(affected("INSERT INTO u VALUES (7, 'b', 10, 20) ON CONFLICT (email) DO UPDATE SET n = m, m = n + excluded.n"),
            1u);
  // Row 2 held n = 5 and m = 6. n becomes 6, and m becomes 5 + 10 = 15; reading the new n would
  // have given 16.
  EXPECT_EQ(text("SELECT id, email, n, m FROM u ORDER BY id"), (V{"1|a|1|2", "2|b|6|15", "3|c|0|0"}));
  // The second source row updates the first one; a false WHERE skips the row.
  EXPECT_EQ(affected("INSERT INTO u VALUES (5, 'e', 1, 1), (5, 'e', 2, 2) ON CONFLICT (id) DO UPDATE SET n = u.n + excluded.n"),
            2u);
  // m is 1 in row 5, so the WHERE is false, and the conflicting row is neither updated, inserted
  // nor counted.
  EXPECT_EQ(affected("INSERT INTO u VALUES (5, 'e', 1, 1) ON CONFLICT (id) DO UPDATE SET n = 0 WHERE u.m IS NULL"), 0u);
  // The first source row stored 1, the second added 2.
  EXPECT_EQ(text("SELECT n FROM u WHERE id = 5"), (V{"3"}));
  // NULL keys never conflict.
  EXPECT_EQ(affected("INSERT INTO u VALUES (6, NULL, 0, 0), (8, NULL, 0, 0) ON CONFLICT (email) DO NOTHING"), 2u);
  // RETURNING shows inserted rows and, for updated ones, OLD and NEW; skipped rows show nothing.
  auto r = conn_->execute(
      "INSERT INTO u VALUES (9, 'i', 1, 1), (1, 'a', 7, 7), (5, 'e', 0, 0) ON CONFLICT (email) DO UPDATE SET n = "
      "excluded.n WHERE u.id = 1 RETURNING id, OLD.n, n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Row 9 is new, so its OLD.n is NULL. Row 1 goes from 1 to 7. Row 5 meets its conflict but fails
  // the WHERE and returns nothing.
  EXPECT_EQ(rows_of(r->query()), (std::vector<Row>{{Value::integer(9), Value(), Value::integer(1)},
                                               {Value::integer(1), Value::integer(1), Value::integer(7)}}));
  expect_consistent("u");
}

// Each constraint kind violated by DO UPDATE leaves the table and every index unchanged.
TEST_F(DmlDb, FailedDoUpdateLeavesTableAndIndexesUnchanged) {
  // Holds only the key 1, so pid = 5 has no parent.
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("INSERT INTO p VALUES (1)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, u TEXT UNIQUE, k INTEGER UNIQUE, n INTEGER NOT NULL CHECK (n < 10), "
     "pid INTEGER REFERENCES p(id))");
  ok("CREATE INDEX t_n ON t (n)");
  ok("INSERT INTO t VALUES (1, 'a', 1, 1, 1), (2, 'b', 2, 2, 1)");
  const auto before = table_trees("t");
  // The failing statements run inside one open transaction that is then committed, so each has to
  // undo its own writes; no rollback of the transaction does it for them.
  ok("BEGIN");
  // In the first five cases row 3 is valid and comes before the conflict on id 1, so the failure
  // has to take out an earlier row of the same statement as well. The DO UPDATE then breaks one
  // rule: 'b' and id 2 belong to row 2, n must be non-NULL and below 10, and parent 5 does not
  // exist.
  const char* cases[][2] = {
      {"INSERT INTO t VALUES (3, 'c', 3, 3, 1), (1, 'x', 9, 1, 1) ON CONFLICT (id) DO UPDATE SET u = 'b'",
       "unique constraint violated on index '"},
      {"INSERT INTO t VALUES (3, 'c', 3, 3, 1), (1, 'x', 9, 1, 1) ON CONFLICT (id) DO UPDATE SET id = 2",
       "duplicate primary key"},
      {"INSERT INTO t VALUES (3, 'c', 3, 3, 1), (1, 'x', 9, 1, 1) ON CONFLICT (id) DO UPDATE SET n = NULL",
       "NOT NULL constraint failed: n"},
      {"INSERT INTO t VALUES (3, 'c', 3, 3, 1), (1, 'x', 9, 1, 1) ON CONFLICT (id) DO UPDATE SET n = 50",
       "CHECK constraint failed: n"},
      {"INSERT INTO t VALUES (3, 'c', 3, 3, 1), (1, 'x', 9, 1, 1) ON CONFLICT (id) DO UPDATE SET pid = 5",
       "FOREIGN KEY constraint violated: p"},
      // A conflict on the last unique index leaves no entry of the row in the first one.
      {"INSERT INTO t VALUES (3, 'c', 2, 3, 1) ON CONFLICT (u) DO NOTHING", "unique constraint violated on index '"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c[0]).rfind(c[1], 0), 0u) << c[0];
  ok("COMMIT");
  EXPECT_EQ(table_trees("t"), before);
  expect_consistent("t");
}

// Adding a constant to an integer column may overwrite just that value in the stored record. The
// test compares the record's bytes before and after, then tries NULL, overflow and a form with
// more assignments.
TEST_F(DmlDb, CounterUpsertRewritesTheStoredRowInPlace) {
  ok("CREATE TABLE hits (k TEXT PRIMARY KEY, label TEXT, n INTEGER, r REAL)");
  ok("INSERT INTO hits VALUES ('a', 'label', 41, 1.5)");
  // Kept as a copy of the tree's contents, key to record, to compare with the state after the
  // update.
  const auto before = trees({"hits"})["hits"];
  auto r = conn_->execute(
      "INSERT INTO hits VALUES ('a', 'other', 1, 0.0) ON CONFLICT (k) DO UPDATE SET n = n + 1 RETURNING OLD.n, n, label");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->query().rows.size(), 1u);
  // n goes from 41 to 42; the label stays, as the proposed 'other' is never assigned.
  EXPECT_EQ(rows_of(r->query())[0], (Row{Value::integer(41), Value::integer(42), Value::text("label")}));
  const auto after = trees({"hits"})["hits"];
  ASSERT_EQ(after.size(), 1u);
  const std::string& b0 = before.begin()->second;
  const std::string& b1 = after.begin()->second;
  // Equal length is required first, because the loop below reads both records at the same offsets.
  ASSERT_EQ(b0.size(), b1.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < b0.size(); ++i) differing += b0[i] != b1[i];
  // An integer's payload takes 8 bytes, so a larger difference would mean that something besides n
  // was rewritten.
  EXPECT_LE(differing, 8u);
  // 'b' starts with a NULL counter and 'c' with the largest 64-bit integer, the two values where
  // plain addition goes wrong.
  ok("INSERT INTO hits VALUES ('b', NULL, NULL, NULL), ('c', NULL, 9223372036854775807, NULL)");
  EXPECT_EQ(affected("INSERT INTO hits VALUES ('b', NULL, 1, NULL) ON CONFLICT (k) DO UPDATE SET n = n - 1"), 1u);
  // NULL - 1 is NULL, yet the row still counts as updated.
  EXPECT_EQ(text("SELECT n FROM hits WHERE k = 'b'"), (V{"NULL"}));
  // Going past the largest integer is an error; the counter does not wrap round.
  EXPECT_EQ(err("INSERT INTO hits VALUES ('c', NULL, 1, NULL) ON CONFLICT (k) DO UPDATE SET n = n + 1"), "integer overflow");
  // Other forms take the general path with the same meaning.
  EXPECT_EQ(affected("INSERT INTO hits VALUES ('a', NULL, 5, NULL) ON CONFLICT (k) DO UPDATE SET n = excluded.n + n, "
                     "r = r - 1"),
            1u);
  // 42 + 5 = 47 and 1.5 - 1 = 0.5.
  EXPECT_EQ(text("SELECT n, r FROM hits WHERE k = 'a'"), (V{"47|0.5"}));
  expect_consistent("hits");
}

// The target (code) finds the partial index without repeating its WHERE. A proposed row conflicts
// only if it satisfies the predicate itself.
TEST_F(DmlDb, PartialUniqueIndexConflictsOnlyInsideItsPredicate) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, code TEXT, live INTEGER)");
  ok("CREATE UNIQUE INDEX t_live_code ON t (code) WHERE live = 1");
  ok("INSERT INTO t VALUES (1, 'x', 1)");
  // With live = 0 the row is outside the index and is inserted although 'x' exists. A conflict
  // would have set row 1 to 9.
  EXPECT_EQ(affected("INSERT INTO t VALUES (2, 'x', 0) ON CONFLICT (code) DO UPDATE SET live = 9"), 1u);
  // With live = 1 the row meets row 1, which is updated to 7 and so leaves the index. Row 3 is not
  // inserted.
  EXPECT_EQ(affected("INSERT INTO t VALUES (3, 'x', 1) ON CONFLICT (code) DO UPDATE SET live = 7"), 1u);
  EXPECT_EQ(text("SELECT id, live FROM t ORDER BY id"), (V{"1|7", "2|0"}));
  expect_consistent("t");
}

// Under NOCASE 'abc' and 'ABC' are one key although their bytes differ, so finding the conflict by
// the exact stored key would miss it.
TEST_F(DmlDb, CollationAwarePrimaryKeyConflictsThroughItsIndex) {
  ok("CREATE TABLE c (k TEXT COLLATE NOCASE PRIMARY KEY, n INTEGER)");
  ok("INSERT INTO c VALUES ('abc', 1)");
  EXPECT_EQ(err("INSERT INTO c VALUES ('ABC', 1)"), "duplicate primary key");
  EXPECT_EQ(affected("INSERT INTO c VALUES ('ABC', 5) ON CONFLICT (k) DO UPDATE SET n = n + excluded.n"), 1u);
  EXPECT_EQ(affected("INSERT INTO c VALUES ('Abc', 5) ON CONFLICT DO NOTHING"), 0u);
  // n is 1 + 5 = 6, and the key keeps the spelling it was first stored with.
  EXPECT_EQ(text("SELECT k, n FROM c"), (V{"abc|6"}));
  // The new key equals only the row's own old key, so changing the letter case is no duplicate.
  EXPECT_EQ(affected("UPDATE c SET k = 'ABC'"), 1u);
  ok("INSERT INTO c VALUES ('x', 0)");
  // The WHERE finds 'ABC' by its collation, and 'X' clashes with the other row's 'x'.
  EXPECT_EQ(err("UPDATE c SET k = 'X' WHERE k = 'abc'"), "duplicate primary key");
  EXPECT_EQ(text("SELECT k, n FROM c ORDER BY k"), (V{"ABC|6", "x|0"}));
  expect_consistent("c");
}

}  // namespace
}  // namespace quorvel::sql::update_test
