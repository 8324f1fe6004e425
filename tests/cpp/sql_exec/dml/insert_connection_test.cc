// INSERT through a connection: tables made by CREATE TABLE, the statement
// handler, parameters, and a failing statement inside an explicit
// transaction that leaves the transaction usable and the table unchanged.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sql/engine/engine.h"
#include "sql/session/connection.h"
#include "sql_session/session_fixture.h"
#include "sql_exec/update_fixture.h"
#include "txn/write_txn.h"

namespace quorvel::sql::insert_test {
namespace {

class ConnDb : public update_test::DmlDb {
 protected:
  // Committed entries of a tree.
  std::size_t entries(std::string_view tree) {
    auto w = core_->begin_write();
    EXPECT_TRUE(w.has_value());
    auto n = (*w)->table_entry_count(tree);
    EXPECT_TRUE(n.has_value()) << tree;
    return n ? *n : 0;
  }
};

TEST_F(ConnDb, InsertsRowsWithTheirIndexEntries) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, email TEXT UNIQUE, qty INTEGER DEFAULT 1 CHECK (qty > 0))");
  ok("CREATE INDEX t_qty ON t (qty)");
  auto r = conn_->execute("INSERT INTO t (id, email) VALUES (1, 'a'), ($1, $2)",
                          std::vector<Value>{Value::integer(2), Value::text("b")});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->affected(), 2u);
  EXPECT_EQ(entries("t"), 2u);
  EXPECT_EQ(entries("__idx_t_t_qty"), 2u);
  auto ret = conn_->execute("INSERT INTO t VALUES (3, 'c', 5) RETURNING id, qty * 2 AS q");
  ASSERT_TRUE(ret.has_value()) << ret.error().text();
  EXPECT_EQ(ret->query().columns, (std::vector<std::string>{"id", "q"}));
  EXPECT_EQ(rows_of(ret->query()).at(0).at(1), Value::integer(10));
}

TEST_F(ConnDb, FailedStatementInExplicitTransactionChangesNothing) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, email TEXT UNIQUE)");
  ok("CREATE INDEX t_email2 ON t (email)");
  ok("BEGIN");
  ok("INSERT INTO t VALUES (1, 'a')");
  // The second row is refused by the UNIQUE index; the first one is taken out again.
  EXPECT_EQ(err("INSERT INTO t VALUES (2, 'b'), (3, 'a')").rfind("unique constraint violated on index '", 0), 0u);
  ok("INSERT INTO t VALUES (2, 'b')");  // the transaction was not marked failed
  ok("COMMIT");
  EXPECT_EQ(entries("t"), 2u);
  EXPECT_EQ(entries("__idx_t_t_email2"), 2u);
}

TEST_F(ConnDb, InsertSelectReadsAllSourceRowsFirst) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  ok("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  auto r = conn_->execute("INSERT INTO t SELECT id + 10, v FROM t");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->affected(), 2u);
  EXPECT_EQ(entries("t"), 4u);
  EXPECT_EQ(err("INSERT INTO t SELECT id FROM t"), "invalid value: INSERT ... SELECT column count mismatch: expected 2, got 1");
}

TEST_F(ConnDb, SubqueriesInValuesRunOnceBeforeTheRows) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, flag BOOLEAN)");
  ok("INSERT INTO t VALUES (1, 'a', NULL)");
  auto r = conn_->execute(
      "INSERT INTO t VALUES ((SELECT max(id) FROM t) + 1, 'b', EXISTS (SELECT 1 FROM t WHERE v = 'a')), "
      "((SELECT max(id) FROM t) + 2, 'c', 2 IN (SELECT id FROM t)) RETURNING id, flag");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto& rows = r->query().rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], Value::integer(2));  // both rows saw the table as it was before the statement
  EXPECT_EQ(rows[1][0], Value::integer(3));
  EXPECT_EQ(rows[0][1], Value::boolean(true));
  EXPECT_EQ(rows[1][1], Value::boolean(false));
  EXPECT_EQ(err("INSERT INTO t VALUES ((SELECT id FROM t), 'x', NULL)"), "scalar subquery returned more than one row");
  EXPECT_EQ(err("INSERT INTO t VALUES (9, 'x', 1 IN (SELECT id, v FROM t))"), "subquery must return exactly one column");
  EXPECT_EQ(entries("t"), 3u);
}

TEST_F(ConnDb, DeferredForeignKeysAreCheckedAtCommit) {
  ok("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  ok("CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  ok("BEGIN");
  ok("INSERT INTO c VALUES (1, 7)");  // the parent comes later in the transaction
  ok("INSERT INTO p VALUES (7)");
  ok("COMMIT");
  EXPECT_EQ(entries("c"), 1u);

  ok("BEGIN");
  ok("INSERT INTO c VALUES (2, 8)");
  EXPECT_NE(err("COMMIT"), "");
  EXPECT_EQ(entries("c"), 1u);
}

}  // namespace
}  // namespace quorvel::sql::insert_test
