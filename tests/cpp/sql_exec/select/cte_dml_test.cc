// INSERT, UPDATE and DELETE inside WITH: RETURNING rows feed the rest of the
// statement, a body without RETURNING is an empty relation, and a failing
// part undoes every change of the statement.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql_exec/update_fixture.h"

namespace quorvel::sql::update_test {
namespace {

using Lines = std::vector<std::string>;

class CteDmlDb : public DmlDb {
 protected:
  CteDmlDb() {
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    ok("CREATE INDEX t_a ON t (a)");
    ok("CREATE TABLE archive (id INTEGER PRIMARY KEY, a INTEGER)");
    ok("CREATE UNIQUE INDEX archive_a ON archive (a)");
    ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  }
  Lines t_rows() { return text("SELECT id, a FROM t ORDER BY id"); }
  Lines archive_rows() { return text("SELECT id, a FROM archive ORDER BY id"); }
};

TEST_F(CteDmlDb, DeletedRowsMoveThroughReturning) {
  auto r = conn_->execute("WITH moved AS (DELETE FROM t WHERE id <= 2 RETURNING *) "
                          "INSERT INTO archive SELECT * FROM moved");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->is_rows_affected());
  EXPECT_EQ(r->affected(), 2u);
  EXPECT_EQ(t_rows(), Lines{"3|30"});
  EXPECT_EQ(archive_rows(), (Lines{"1|10", "2|20"}));
  expect_consistent("t");
  expect_consistent("archive");
}

TEST_F(CteDmlDb, ReturningRowsFeedTheOuterQuery) {
  EXPECT_EQ(text("WITH u AS (UPDATE t SET a = a * 10 WHERE id >= 2 RETURNING id, a) "
                 "SELECT id, a + 1 FROM u ORDER BY id"),
            (Lines{"2|201", "3|301"}));
  EXPECT_EQ(text("WITH i AS (INSERT INTO archive VALUES (7, 70), (8, 80) RETURNING id), "
                 "d AS (DELETE FROM t WHERE id = 1 RETURNING a) "
                 "SELECT (SELECT sum(id) FROM i), (SELECT a FROM d)"),
            Lines{"15|10"});
  EXPECT_EQ(t_rows(), (Lines{"2|200", "3|300"}));
  EXPECT_EQ(archive_rows(), (Lines{"7|70", "8|80"}));
  expect_consistent("t");
}

TEST_F(CteDmlDb, BodyWithoutReturningIsAnEmptyRelation) {
  EXPECT_EQ(text("WITH d AS (DELETE FROM t WHERE id = 1) SELECT count(*) FROM d"), Lines{"0"});
  EXPECT_EQ(t_rows(), (Lines{"2|20", "3|30"}));
  // The main body's own result: a count without RETURNING, rows with it.
  auto counted = conn_->execute("WITH x AS (SELECT 5 AS n) UPDATE t SET a = a + 1");
  ASSERT_TRUE(counted.has_value()) << counted.error().text();
  ASSERT_TRUE(counted->is_rows_affected());
  EXPECT_EQ(counted->affected(), 2u);
  EXPECT_EQ(text("WITH x AS (SELECT 1 AS n) DELETE FROM t WHERE id = 2 RETURNING a"), Lines{"21"});
}

// A statement's CTEs are seen by every subquery of its body, whatever the
// body's kind: WHERE, SET, RETURNING, EXISTS, scalar and nested subqueries.
// What an UPDATE or DELETE writes is always a stored table of its name, and
// the trigger bodies it fires read stored tables only.
TEST_F(CteDmlDb, EveryBodySeesTheStatementsCtesInItsSubqueries) {
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO w VALUES (1, 1), (2, 2), (3, 3), (4, 4)");
  EXPECT_EQ(text("WITH c AS (SELECT id FROM t) DELETE FROM w WHERE w.id IN (SELECT c.id FROM c) RETURNING w.id"),
            (Lines{"1", "2", "3"}));
  EXPECT_EQ(text("SELECT id FROM w"), Lines{"4"});
  ok("INSERT INTO w VALUES (1, 1), (2, 2)");
  EXPECT_EQ(text("WITH c AS (SELECT id FROM t) UPDATE w SET a = 0 WHERE id IN (SELECT id FROM c) RETURNING id"),
            (Lines{"1", "2"}));
  EXPECT_EQ(text("WITH c AS (SELECT id, a FROM t) UPDATE w SET a = (SELECT c.a FROM c WHERE c.id = w.id) + 1 "
                 "WHERE EXISTS (SELECT 1 FROM c WHERE c.id = w.id) RETURNING id, a"),
            (Lines{"1|11", "2|21"}));
  EXPECT_EQ(text("WITH c AS (SELECT id, a FROM t), d AS (SELECT id FROM c WHERE a > 15) "
                 "UPDATE w SET a = -a WHERE id IN (SELECT id FROM d WHERE id IN (SELECT id FROM c)) RETURNING id"),
            Lines{"2"});
  EXPECT_EQ(text("WITH c AS (SELECT 4 AS id) DELETE FROM w WHERE id = (SELECT max(id) FROM c) RETURNING id"),
            Lines{"4"});
  // A DML body inside WITH reads the CTEs before it.
  EXPECT_EQ(text("WITH k AS (SELECT 2 AS n), u AS (UPDATE t SET a = 0 WHERE id IN (SELECT k.n FROM k) "
                 "RETURNING id) SELECT * FROM u"),
            Lines{"2"});
  // The target is the stored table even where a CTE has its name.
  EXPECT_EQ(err("WITH k AS (SELECT 2 AS id), d AS (DELETE FROM k RETURNING id) SELECT * FROM d"),
            "table 'k' not found");
  EXPECT_EQ(text("WITH w AS (SELECT 1 AS id) UPDATE w SET a = 7 WHERE id IN (SELECT id FROM t) RETURNING id, a"),
            (Lines{"1|7", "2|7"}));
  EXPECT_EQ(text("WITH t AS (SELECT 2 AS id) DELETE FROM t WHERE a = 30 RETURNING id"), Lines{"3"});
  // An INSERT body reads them too.
  ok("WITH k AS (SELECT 5 AS id, 50 AS a), i AS (INSERT INTO archive SELECT * FROM k RETURNING id) "
     "SELECT * FROM i");
  EXPECT_EQ(archive_rows(), Lines{"5|50"});
  // A trigger body names the stored table, not the CTE of the firing statement.
  ok("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  ok("CREATE TRIGGER wlog AFTER UPDATE ON w FOR EACH ROW BEGIN "
     "INSERT INTO log SELECT NEW.id, count(*) FROM archive; END");
  EXPECT_EQ(text("WITH archive AS (SELECT 1 AS id UNION ALL SELECT 2) UPDATE w SET a = 1 "
                 "WHERE id IN (SELECT id FROM archive) RETURNING id"),
            (Lines{"1", "2"}));
  EXPECT_EQ(text("SELECT n FROM log"), (Lines{"1", "1"}));
  expect_consistent("w");
}

// A later part that fails (a unique clash in the main body, an error in a
// later CTE) takes back what the earlier CTE bodies wrote; inside an
// explicit transaction the transaction stays usable.
TEST_F(CteDmlDb, FailingPartUndoesTheWholeStatement) {
  ok("INSERT INTO archive VALUES (100, 30)");
  const char* failing[] = {
      "WITH moved AS (DELETE FROM t RETURNING *) INSERT INTO archive SELECT * FROM moved",
      "WITH u AS (UPDATE t SET a = a + 1 RETURNING id), d AS (DELETE FROM t WHERE id = 1 / 0 RETURNING id) "
      "SELECT * FROM u",
      "WITH i AS (INSERT INTO t VALUES (4, 40) RETURNING id) INSERT INTO t SELECT id, 0 FROM i",
  };
  for (bool explicit_txn : {false, true}) {
    if (explicit_txn) ok("BEGIN");
    for (const char* sql : failing) {
      err(sql);
      EXPECT_EQ(t_rows(), (Lines{"1|10", "2|20", "3|30"})) << sql;
      EXPECT_EQ(archive_rows(), Lines{"100|30"}) << sql;
    }
    if (explicit_txn) {
      ok("INSERT INTO t VALUES (9, 90)");
      ok("COMMIT");
      EXPECT_EQ(text("SELECT count(*) FROM t"), Lines{"4"});
      ok("DELETE FROM t WHERE id = 9");
    }
  }
  expect_consistent("t");
  expect_consistent("archive");
}

}  // namespace
}  // namespace quorvel::sql::update_test
