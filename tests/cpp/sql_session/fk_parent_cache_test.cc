// Foreign-key probes through the write transaction's parent-key cache: a
// parent row confirmed for one child row and then deleted, re-keyed, cleared
// or rolled back must not let the next child row in, on the general INSERT
// path and on the prepared INSERT fast path alike; and a run of child rows
// that reference one parent reads the parent once.
//
// RELEASE of user savepoints gives their restore points back to the write
// transaction: older savepoints still roll back to the right rows, a restore
// point shared with an older savepoint survives the release, and a long
// transaction that keeps setting and releasing savepoints stays bounded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql_session/session_fixture.h"

namespace quorvel::sql::session_test {
namespace {

using Strings = std::vector<std::string>;

// A connection over a fresh in-memory database.
class ConnectionDb : public MemoryConnectionTest {
 protected:
  void run(const Strings& statements) {
    for (const std::string& sql : statements) ASSERT_SQL_OK(conn->execute(sql));
  }
  txn::WriteTxn& write() { return *conn->session().txn.write(); }
};

class FkParentCache : public ConnectionDb {
 protected:
  void SetUp() override {
    ConnectionDb::SetUp();
    ASSERT_SQL_OK(conn->execute("CREATE TABLE parent (id INTEGER PRIMARY KEY, name TEXT)"));
    ASSERT_SQL_OK(conn->execute("CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES parent(id))"));
  }
  // A child row through the cached parameterised statement (the prepared
  // fast path) or as literal text (the general executor).
  SqlResult<ExecutionResult> insert_child(bool prepared, std::int64_t id, std::int64_t pid) {
    if (prepared) {
      const std::vector<Value> p = {Value::integer(id), Value::integer(pid)};
      return conn->execute("INSERT INTO child VALUES ($1, $2)", p);
    }
    return conn->execute("INSERT INTO child VALUES (" + std::to_string(id) + ", " + std::to_string(pid) + ")");
  }
  std::uint64_t parent_reads() { return write().parent_keys.tree_lookups(); }
};

TEST_F(FkParentCache, ParentGoneAfterAConfirmedProbeFailsTheNextChild) {
  struct Case {
    const char* what;
    Strings before;  // after BEGIN, before the first child row
    Strings after;   // between the first child row and the second
  };
  const std::vector<Case> cases = {
      {"delete of the parent row", {"INSERT INTO parent VALUES (1, 'a')"},
       {"DELETE FROM child", "DELETE FROM parent WHERE id = 1"}},
      {"delete of every parent row", {"INSERT INTO parent VALUES (1, 'a'), (2, 'b')"},
       {"DELETE FROM child", "DELETE FROM parent"}},
      {"update of the parent key", {"INSERT INTO parent VALUES (1, 'a')"},
       {"DELETE FROM child", "UPDATE parent SET id = 2 WHERE id = 1"}},
      {"rollback to a savepoint before the parent", {"SAVEPOINT s", "INSERT INTO parent VALUES (1, 'a')"},
       {"ROLLBACK TO s"}},
      {"rollback to a savepoint after an earlier release",
       {"SAVEPOINT s", "INSERT INTO parent VALUES (1, 'a')", "SAVEPOINT t", "INSERT INTO parent VALUES (3, 'c')",
        "RELEASE t"},
       {"ROLLBACK TO s"}},
  };
  for (bool prepared : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (prepared ? ", prepared" : ", literal"));
      ASSERT_SQL_OK(conn->execute("BEGIN"));
      run(c.before);
      ASSERT_SQL_OK(insert_child(prepared, 10, 1));
      run(c.after);
      EXPECT_EQ(error_text(insert_child(prepared, 11, 1)), "FOREIGN KEY constraint violated: parent");
      ASSERT_SQL_OK(conn->execute("ROLLBACK"));
    }
  }
}

TEST_F(FkParentCache, ARunOfChildrenReadsTheParentOnce) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO parent VALUES (1, 'a'), (2, 'b')"));
  for (bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "literal");
    const std::int64_t base = prepared ? 100 : 200;
    ASSERT_SQL_OK(conn->execute("UPDATE parent SET name = 'y' WHERE id = 1"));
    const std::uint64_t before = parent_reads();
    for (std::int64_t i = 0; i < 20; ++i) ASSERT_SQL_OK(insert_child(prepared, base + i, 1));
    EXPECT_EQ(parent_reads() - before, 1u);
    // Any write to the parent, even one that keeps its keys, forces a new read.
    ASSERT_SQL_OK(conn->execute("UPDATE parent SET name = 'x' WHERE id = 2"));
    ASSERT_SQL_OK(insert_child(prepared, base + 50, 1));
    EXPECT_EQ(parent_reads() - before, 2u);
  }
  // One multi-row statement: one read for the run.
  const std::uint64_t before = parent_reads();
  ASSERT_SQL_OK(conn->execute("INSERT INTO child VALUES (300, 2), (301, 2), (302, 2), (303, 2)"));
  EXPECT_EQ(parent_reads() - before, 1u);
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  auto n = conn->query("SELECT COUNT(*) FROM child");
  ASSERT_SQL_OK(n);
  EXPECT_EQ(rows_of(n->rows).at(0).at(0).as_integer(), 46);
}

class SavepointRelease : public ConnectionDb {
 protected:
  void SetUp() override {
    ConnectionDb::SetUp();
    ASSERT_SQL_OK(conn->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v INTEGER)"));
    ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (0, 0)"));
  }
  Strings keys() {
    Strings out;
    auto r = conn->query("SELECT k FROM t ORDER BY k");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (r) {
      for (std::span<const Value> row : r->rows) out.push_back(std::to_string(row[0].as_integer()));
    }
    return out;
  }
};

TEST_F(SavepointRelease, RollbackToAnOuterSavepointAfterInnerReleases) {
  struct Case {
    const char* what;
    Strings statements;  // run after BEGIN
    Strings keys;        // rows of t afterwards
  };
  const std::vector<Case> cases = {
      {"two inner savepoints released, then the outer rolled back",
       {"SAVEPOINT a", "INSERT INTO t VALUES (1, 1)", "SAVEPOINT b", "INSERT INTO t VALUES (2, 2)", "RELEASE b",
        "INSERT INTO t VALUES (3, 3)", "SAVEPOINT c", "UPDATE t SET v = 9 WHERE k = 0", "RELEASE SAVEPOINT c",
        "ROLLBACK TO a"},
       {"0"}},
      {"release of a middle savepoint with a newer one set",
       {"SAVEPOINT a", "INSERT INTO t VALUES (1, 1)", "SAVEPOINT b", "INSERT INTO t VALUES (2, 2)", "SAVEPOINT c",
        "INSERT INTO t VALUES (3, 3)", "RELEASE b", "INSERT INTO t VALUES (4, 4)", "ROLLBACK TO a",
        "INSERT INTO t VALUES (5, 5)"},
       {"0", "5"}},
      {"a capture shared with the outer savepoint survives the inner release",
       {"SAVEPOINT a", "SAVEPOINT b", "INSERT INTO t VALUES (1, 1)", "RELEASE b", "INSERT INTO t VALUES (2, 2)",
        "ROLLBACK TO a"},
       {"0"}},
      {"rollback to the inner savepoint, release it, then the outer",
       {"SAVEPOINT a", "INSERT INTO t VALUES (1, 1)", "SAVEPOINT b", "INSERT INTO t VALUES (2, 2)", "ROLLBACK TO b",
        "INSERT INTO t VALUES (3, 3)", "RELEASE b", "ROLLBACK TO a", "INSERT INTO t VALUES (4, 4)"},
       {"0", "4"}},
      {"a rolled-back savepoint shared with its outer one, then the outer",
       {"SAVEPOINT a", "SAVEPOINT b", "INSERT INTO t VALUES (1, 1)", "ROLLBACK TO b", "INSERT INTO t VALUES (2, 2)",
        "RELEASE b", "ROLLBACK TO a"},
       {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_SQL_OK(conn->execute("BEGIN"));
    run(c.statements);
    EXPECT_EQ(keys(), c.keys);
    ASSERT_SQL_OK(conn->execute("COMMIT"));
    EXPECT_EQ(keys(), c.keys);
    run({"DELETE FROM t WHERE k > 0", "UPDATE t SET v = 0"});
  }
}

TEST_F(SavepointRelease, ManyReleasedSavepointsKeepTheTransactionBounded) {
  for (int i = 1; i <= 200; ++i) {
    const std::vector<Value> p = {Value::integer(i)};
    ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES ($1, 0)", p));
  }
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  // Each round changes the same rows under a fresh savepoint, then either
  // keeps the change or rolls it back, and releases the savepoint.
  auto round = [&](int i) {
    run({"SAVEPOINT s", "UPDATE t SET v = v + 1 WHERE k < 50"});
    if (i % 3 == 0) run({"ROLLBACK TO s"});
    run({"RELEASE s"});
  };
  for (int i = 0; i < 30; ++i) round(i);
  const std::size_t pages_early = write().pages.size();
  for (int i = 30; i < 600; ++i) round(i);
  EXPECT_TRUE(write().open_savepoints.empty());
  EXPECT_LE(write().pages.size(), pages_early + 8);
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  auto v = conn->query("SELECT v FROM t WHERE k = 1");
  ASSERT_SQL_OK(v);
  EXPECT_EQ(rows_of(v->rows).at(0).at(0).as_integer(), 400);  // 600 rounds, every third rolled back
}

}  // namespace
}  // namespace quorvel::sql::session_test
