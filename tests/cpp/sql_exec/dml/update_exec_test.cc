// UPDATE through a connection: SET semantics, index maintenance, every
// constraint kind violated with the table and its indexes unchanged,
// RETURNING, and subqueries in WHERE and SET.
#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using V = std::vector<std::string>;

TEST_F(DmlDb, UpdateSetsColumnsFromOldValuesAndKeepsIndexesInStep) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, s TEXT UNIQUE, "
     "g INTEGER GENERATED ALWAYS AS (a * 10) STORED)");
  ok("CREATE INDEX t_a ON t (a)");
  ok("CREATE INDEX t_b_part ON t (b) WHERE b > 5");
  ok("INSERT INTO t (id, a, b, s) VALUES (1, 1, 2, 'x'), (2, 3, 4, 'y'), (3, 5, 6, 'z')");
  // Every expression reads OLD: a and b swap; the STORED column follows a.
  EXPECT_EQ(affected("UPDATE t SET a = b, B = a WHERE id <= $1", {Value::integer(2)}), 2u);
  EXPECT_EQ(text("SELECT id, a, b, g FROM t ORDER BY id"), (V{"1|2|1|20", "2|4|3|40", "3|5|6|50"}));
  // Moving rows in and out of the partial index, and changing the key.
  EXPECT_EQ(affected("UPDATE t SET b = b + 3"), 3u);
  EXPECT_EQ(affected("UPDATE t SET id = id + 10 WHERE s = 'y'"), 1u);
  EXPECT_EQ(affected("UPDATE t SET a = a, s = s || '!' WHERE id = 99"), 0u);
  EXPECT_EQ(text("SELECT id, b, s FROM t WHERE b > 5 ORDER BY id"), (V{"3|9|z", "12|6|y"}));
  expect_consistent("t");
  EXPECT_EQ(err("UPDATE t SET nope = 1"), "column 'nope' not found");
  EXPECT_EQ(err("UPDATE t SET g = 1"), "cannot update generated column 'g'");
  EXPECT_EQ(err("UPDATE Missing SET a = 1"), "table 'Missing' not found");
}

// A SET target that is missing or generated fails before any row is read,
// with the same text whether rows match or not, on every road: the write
// loop of a plain table, the general path of an indexed one, an empty table,
// a subquery in WHERE or SET, and the compiled plan of a repeated statement.
TEST_F(DmlDb, BadSetTargetsFailBeforeRowsAreRead) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL)");
  ok("CREATE TABLE ix (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a * 2) STORED)");
  ok("CREATE INDEX ix_a ON ix (a)");
  ok("CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a) STORED)");
  ok("INSERT INTO p (id, a) VALUES (1, 1)");
  ok("INSERT INTO ix (id, a) VALUES (1, 1)");
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"UPDATE p SET nosuch = 1", "column 'nosuch' not found"},
      {"UPDATE p SET nosuch = 1 WHERE id = 99", "column 'nosuch' not found"},
      {"UPDATE p SET a = 2, NoSuch = 1 WHERE id = 99", "column 'NoSuch' not found"},
      {"UPDATE p SET G = 1 WHERE id = 99", "cannot update generated column 'g'"},
      {"UPDATE p SET g = 1 WHERE a > 5", "cannot update generated column 'g'"},
      {"UPDATE ix SET nosuch = 1 WHERE a = 99", "column 'nosuch' not found"},
      {"UPDATE ix SET g = 1 WHERE id = 99", "cannot update generated column 'g'"},
      {"UPDATE e SET nosuch = 1", "column 'nosuch' not found"},
      {"UPDATE e SET g = 1", "cannot update generated column 'g'"},
      {"UPDATE p SET g = 1 WHERE id IN (SELECT id FROM e)", "cannot update generated column 'g'"},
      {"UPDATE p SET nosuch = (SELECT max(id) FROM e) WHERE id = 99", "column 'nosuch' not found"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(err(c.sql), c.message) << c.sql;
  }
  EXPECT_EQ(text("SELECT id, a, g FROM p"), (V{"1|1|2"}));
}

// Each constraint kind violated by the last row of a multi-row UPDATE: the
// statement fails and the table and its indexes are exactly as before.
TEST_F(DmlDb, FailedUpdateLeavesTableAndIndexesUnchanged) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("INSERT INTO p VALUES (1), (2)");
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, u TEXT UNIQUE, n INTEGER NOT NULL, "
     "c INTEGER CHECK (c < 100), pid INTEGER REFERENCES p(id), CHECK (n <> c))");
  ok("CREATE INDEX t_n ON t (n)");
  ok("CREATE INDEX t_pid ON t (pid)");
  ok("INSERT INTO t VALUES (1, 'a', 1, 10, 1), (2, 'b', 2, 20, 2), (3, 'c', 3, 30, 1)");
  const auto before = table_trees("t");
  ok("BEGIN");
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE t SET u = 'a' WHERE id >= 2", "unique constraint violated on index '"},
      {"UPDATE t SET id = 3 WHERE id = 1", "duplicate primary key"},
      {"UPDATE t SET n = CASE WHEN id = 3 THEN NULL ELSE n + 5 END", "NOT NULL constraint failed: n"},
      {"UPDATE t SET c = c * 4, n = n + 1", "CHECK constraint failed: c"},
      {"UPDATE t SET n = c WHERE id >= 2", "CHECK constraint failed: "},
      {"UPDATE t SET pid = CASE WHEN id = 3 THEN 7 ELSE 2 END", "FOREIGN KEY constraint violated: p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(err(c.sql).rfind(c.error, 0), 0u) << c.sql;
  }
  ok("COMMIT");
  EXPECT_EQ(table_trees("t"), before);
  expect_consistent("t");
  // The transaction stayed usable after every failure.
  EXPECT_EQ(affected("UPDATE t SET n = n + 1"), 3u);
}

TEST_F(DmlDb, UpdateAndDeleteReturning) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w INTEGER GENERATED ALWAYS AS (v + 1) VIRTUAL)");
  ok("INSERT INTO t (id, v) VALUES (1, 10), (2, 20), (3, 30)");
  auto r = conn_->execute("UPDATE t SET v = v + 1 WHERE id < 3 RETURNING id, OLD.v AS was, v, w");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto& q = r->query();
  EXPECT_EQ(q.columns, (V{"id", "was", "v", "w"}));
  ASSERT_EQ(q.rows.size(), 2u);
  EXPECT_EQ(rows_of(q)[1], (Row{Value::integer(2), Value::integer(20), Value::integer(21), Value::integer(22)}));
  auto d = conn_->execute("DELETE FROM t WHERE id = 3 RETURNING *");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  ASSERT_EQ(d->query().rows.size(), 1u);
  EXPECT_EQ(rows_of(d->query())[0], (Row{Value::integer(3), Value::integer(30), Value::integer(31)}));
  // The whole-table DELETE with RETURNING still reports the rows it removed.
  auto all = conn_->execute("DELETE FROM t RETURNING id");
  ASSERT_TRUE(all.has_value()) << all.error().text();
  EXPECT_EQ(all->query().rows.size(), 2u);
  EXPECT_TRUE(rows("SELECT * FROM t").empty());
}

TEST_F(DmlDb, SubqueriesInWhereAndSet) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)");
  ok("CREATE TABLE o (k INTEGER PRIMARY KEY, v INTEGER)");
  ok("INSERT INTO t VALUES (1, 1, 0), (2, 2, 0), (3, 3, 0)");
  ok("INSERT INTO o VALUES (1, 100), (3, 300)");
  EXPECT_EQ(affected("UPDATE t SET x = (SELECT v FROM o WHERE o.k = t.k) WHERE EXISTS (SELECT 1 FROM o WHERE o.k = t.k)"),
            2u);
  EXPECT_EQ(affected("UPDATE t SET x = (SELECT max(v) FROM o) + x WHERE id IN (SELECT k FROM o WHERE v < 200)"), 1u);
  EXPECT_EQ(text("SELECT id, x FROM t ORDER BY id"), (V{"1|400", "2|0", "3|300"}));
  // Correlated SET subqueries read the table as it was before the statement.
  ok("UPDATE t SET x = (SELECT sum(x) FROM t AS s WHERE s.id <> t.id)");
  EXPECT_EQ(text("SELECT id, x FROM t ORDER BY id"), (V{"1|300", "2|700", "3|400"}));
  EXPECT_EQ(affected("DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM o WHERE o.k = t.k)"), 1u);
  EXPECT_EQ(text("SELECT id FROM t ORDER BY id"), (V{"1", "3"}));
}

TEST_F(DmlDb, DeleteRemovesRowsAndIndexEntries) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b INTEGER UNIQUE)");
  ok("CREATE INDEX t_a ON t (a)");
  ok("INSERT INTO t VALUES (1, 'x', 1), (2, 'y', NULL), (3, 'x', 3), (4, NULL, NULL)");
  EXPECT_EQ(affected("DELETE FROM t WHERE a = 'x' AND id > 1"), 1u);
  EXPECT_EQ(affected("DELETE FROM t WHERE b IS NULL"), 2u);
  expect_consistent("t");
  EXPECT_EQ(text("SELECT id FROM t"), (V{"1"}));
  EXPECT_EQ(affected("DELETE FROM t"), 1u);
  expect_consistent("t");
  EXPECT_EQ(trees({"__idx_t_t_a"}).begin()->second.size(), 0u);
  ok("CREATE VIEW vw AS SELECT * FROM t");
  EXPECT_EQ(err("DELETE FROM vw"), "cannot modify view 'vw'");
  EXPECT_EQ(err("UPDATE vw SET a = 'z'"), "cannot modify view 'vw'");
}

// GIN entries follow changed and deleted rows: afterwards the inverted tree
// holds exactly the entries of a fresh build.
TEST_F(DmlDb, InvertedIndexEntriesFollowChangedRows) {
  ok("CREATE TABLE d (id INTEGER PRIMARY KEY, doc JSONB)");
  ok("CREATE INDEX d_doc ON d USING gin (doc)");
  ok("INSERT INTO d VALUES (1, '{\"a\": 1}'), (2, '{\"b\": [1, 2]}'), (3, NULL)");
  ok("UPDATE d SET doc = '{\"c\": true}' WHERE id = 1");
  ok("UPDATE d SET id = 5 WHERE id = 2");
  ok("UPDATE d SET doc = '{\"late\": 1}' WHERE id = 3");
  ok("DELETE FROM d WHERE id = 5");
  const auto after = table_trees("d");
  ok("DROP INDEX d_doc");
  ok("CREATE INDEX d_doc ON d USING gin (doc)");
  EXPECT_EQ(table_trees("d"), after);
  EXPECT_FALSE(after.at("__idx_d_d_doc").empty());
}

TEST_F(DmlDb, CancelledStatementsChangeNothingAndLeaveTheTransactionUsable) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t(id) ON DELETE CASCADE)");
  ok("INSERT INTO t VALUES (1, 1), (2, 2)");
  ok("INSERT INTO c VALUES (1, 1)");
  ok("BEGIN");
  auto token = std::make_shared<core::CancelToken>();
  token->cancel();
  core_->set_cancel(token);
  for (const char* sql : {"UPDATE t SET v = $1", "DELETE FROM t WHERE id = $1",
                          "INSERT INTO t VALUES (2, 0) ON CONFLICT (id) DO UPDATE SET v = $1"}) {
    EXPECT_EQ(err(sql, {Value::integer(9)}), "storage error: the operation was cancelled") << sql;
  }
  core_->set_cancel(nullptr);
  EXPECT_EQ(affected("UPDATE t SET v = $1 WHERE id = $2", {Value::integer(7), Value::integer(2)}), 1u);
  ok("COMMIT");
  EXPECT_EQ(text("SELECT id, v FROM t ORDER BY id"), (V{"1|1", "2|7"}));
  EXPECT_EQ(text("SELECT id FROM c"), (V{"1"}));
}

TEST_F(DmlDb, StatementRollbackKeepsUserSavepointsUsable) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)");
  ok("BEGIN");
  ok("INSERT INTO t VALUES (1, 1), (2, 2)");
  ok("SAVEPOINT s");
  EXPECT_EQ(affected("UPDATE t SET v = v + 10 WHERE id = 1"), 1u);
  EXPECT_EQ(err("UPDATE t SET v = 2 WHERE id = 1").rfind("unique constraint violated", 0), 0u);
  EXPECT_EQ(affected("DELETE FROM t WHERE id = 2"), 1u);
  ok("ROLLBACK TO SAVEPOINT s");
  EXPECT_EQ(affected("UPDATE t SET v = v * 5"), 2u);
  ok("COMMIT");
  EXPECT_EQ(text("SELECT id, v FROM t ORDER BY id"), (V{"1|5", "2|10"}));
  expect_consistent("t");
}

}  // namespace
}  // namespace quorvel::sql::update_test
