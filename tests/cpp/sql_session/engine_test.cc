// CREATE TABLE, INSERT and SELECT through Connection::execute with the
// registered executors, and the connection's TEMP tables.
#include <algorithm>
#include <atomic>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/session/ann_bookkeeping.h"
#include "sql/session/read_budget_scope.h"
#include "sql/session/temp_tables.h"
#include "sql/values/key_encoding.h"
#include "sql/values/text_render.h"
#include "sql_session/session_fixture.h"

namespace quorvel::sql::session_test {
namespace {

using Strings = std::vector<std::string>;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_sql_engine();
    db = memory_database();
    ASSERT_TRUE(db);
    conn = open();
    ASSERT_TRUE(conn);
  }
  std::unique_ptr<Connection> open() {
    auto c = Connection::open(db);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
  // Every row as "a|b|..." texts, in result order.
  static Strings rows(Connection& c, std::string_view sql) { return text_rows(c, sql); }
  static bool has_table(Connection& c, std::string_view name) {
    auto names = c.tables();
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  std::shared_ptr<database::DatabaseCore> db;
  std::unique_ptr<Connection> conn;
};

TEST_F(EngineTest, CreateInsertSelect) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, age INTEGER)"));
  auto n = conn->execute("INSERT INTO people VALUES (1, 'ada', 36), (2, 'bob', NULL), (3, 'cy', 41)");
  ASSERT_SQL_OK(n);
  EXPECT_EQ(n->affected(), 3u);
  const std::vector<Value> p = {Value::integer(4), Value::text("dee")};
  ASSERT_SQL_OK(conn->execute("INSERT INTO people (id, name) VALUES ($1, $2)", p));
  EXPECT_EQ(rows(*conn, "SELECT id, name FROM people ORDER BY id"), (Strings{"1|ada", "2|bob", "3|cy", "4|dee"}));
  const std::vector<Value> limit = {Value::integer(40)};
  auto older = conn->query("SELECT name FROM people WHERE age > $1", limit);
  ASSERT_SQL_OK(older);
  ASSERT_EQ(older->rows.size(), 1u);
  EXPECT_EQ(older->rows[0][0].as_text(), "cy");
  // Another connection sees the table and its rows at its next statement.
  auto other = open();
  EXPECT_EQ(rows(*other, "SELECT name FROM people WHERE id = 2"), Strings{"bob"});
  EXPECT_TRUE(has_table(*other, "people"));
}

TEST_F(EngineTest, FailedStatementsLeaveNoTrace) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  // Autocommit: the duplicate key fails the whole statement.
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (1, 'a'), (1, 'b')"));
  EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM t"), Strings{"0"});
  // A failed CREATE TABLE leaves the cached catalog as it was.
  EXPECT_FALSE(conn->execute("CREATE TABLE bad (id INTEGER PRIMARY KEY, id TEXT)"));
  EXPECT_FALSE(has_table(*conn, "bad"));
  EXPECT_FALSE(conn->execute("CREATE TABLE t (x INTEGER PRIMARY KEY)"));
  EXPECT_TRUE(has_table(*conn, "t"));

  // Inside a transaction: whatever the failed statement wrote never commits.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (2, 'b'), (1, 'dup')"));
  (void)conn->execute("COMMIT");
  EXPECT_TRUE(conn->session().txn.is_none());
  const Strings after = rows(*open(), "SELECT id FROM t ORDER BY id");
  EXPECT_TRUE(after == Strings{} || after == Strings{"1"}) << ::testing::PrintToString(after);
}

TEST_F(EngineTest, DdlInsideATransactionFollowsCommitAndRollback) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("CREATE TABLE a (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO a VALUES (1)"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT s"));
  ASSERT_SQL_OK(conn->execute("CREATE TABLE b (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO s"));
  EXPECT_FALSE(has_table(*conn, "b"));
  EXPECT_FALSE(conn->execute("SELECT * FROM b"));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(rows(*open(), "SELECT id FROM a"), Strings{"1"});

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("CREATE TABLE c (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  EXPECT_FALSE(has_table(*conn, "c"));
  ASSERT_SQL_OK(conn->execute("CREATE TABLE c (id INTEGER PRIMARY KEY)"));
}

TEST_F(EngineTest, TempTablesArePrivateToTheirConnection) {
  auto other = open();
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_SQL_OK(other->execute("CREATE TEMP TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'mine')"));
  ASSERT_SQL_OK(other->execute("INSERT INTO t VALUES (2, 'theirs')"));
  EXPECT_EQ(rows(*conn, "SELECT v FROM t"), Strings{"mine"});
  EXPECT_EQ(rows(*other, "SELECT v FROM t"), Strings{"theirs"});

  EXPECT_EQ(conn->execute("CREATE TEMP TABLE T (id INTEGER PRIMARY KEY)").error().text(),
            "table 'T' already exists");
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY)"));
  EXPECT_EQ(conn->session().temp_tables.size(), 1u);

  // DROP TABLE of a TEMP table forgets its alias; the name can be used again.
  ASSERT_SQL_OK(conn->execute("DROP TABLE t"));
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE t (id INTEGER PRIMARY KEY)"));

  ASSERT_SQL_OK(conn->execute("BEGIN READ ONLY"));
  EXPECT_EQ(conn->execute("CREATE TEMP TABLE r (id INTEGER PRIMARY KEY)").error().text(),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
  ASSERT_SQL_OK(conn->execute("COMMIT"));

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT s"));
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE u (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO s"));
  EXPECT_FALSE(conn->execute("SELECT * FROM u"));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
}

// A TEMP child of a TEMP parent is a child like any other: the key is
// enforced, other tables stay writable and more TEMP tables can be made.
TEST_F(EngineTest, TempTablesReferenceTempParents) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE other (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE tp (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE tc (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES tp(id))"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO other VALUES (1)"));
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE more (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO tp VALUES (1)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO tc VALUES (10, 1)"));
  auto orphan = conn->execute("INSERT INTO tc VALUES (11, 2)");
  ASSERT_FALSE(orphan);
  EXPECT_NE(orphan.error().text().find("FOREIGN KEY"), std::string::npos) << orphan.error().text();
  EXPECT_FALSE(conn->execute("DELETE FROM tp WHERE id = 1"));
  EXPECT_EQ(rows(*conn, "SELECT tc.id, tp.id FROM tc JOIN tp ON tp.id = tc.pid"), Strings{"10|1"});
  // Another connection's tables of the same names are its own.
  auto other = open();
  ASSERT_SQL_OK(other->execute("CREATE TEMP TABLE tp (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(other->execute("CREATE TEMP TABLE tc (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES tp(id))"));
  ASSERT_SQL_OK(other->execute("INSERT INTO tp VALUES (2)"));
  ASSERT_SQL_OK(other->execute("INSERT INTO tc VALUES (11, 2)"));
  EXPECT_FALSE(other->execute("INSERT INTO tc VALUES (12, 1)"));
  ASSERT_SQL_OK(conn->execute("DROP TABLE tc"));
  ASSERT_SQL_OK(conn->execute("DELETE FROM tp WHERE id = 1"));

  // A key to the TEMP table itself, and one added by ALTER TABLE.
  ASSERT_SQL_OK(conn->execute("CREATE TEMP TABLE tree (id INTEGER PRIMARY KEY, up INTEGER REFERENCES tree(id))"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO tree VALUES (1, NULL), (2, 1)"));
  EXPECT_FALSE(conn->execute("INSERT INTO tree VALUES (3, 9)"));
  ASSERT_SQL_OK(conn->execute("ALTER TABLE tree ADD COLUMN pid INTEGER REFERENCES tp(id)"));
  EXPECT_FALSE(conn->execute("UPDATE tree SET pid = 5 WHERE id = 1"));
  // The alias is this connection's alone: a permanent table may not use it.
  EXPECT_EQ(conn->execute("CREATE TABLE perm (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES tp(id))").error().text(),
            "unsupported: constraints on permanent tables may reference only permanent tables");
  EXPECT_EQ(conn->execute("ALTER TABLE other ADD COLUMN pid INTEGER REFERENCES tp(id)").error().text(),
            "unsupported: constraints on permanent tables may reference only permanent tables");
  ASSERT_TRUE(open());

  // When the connection goes away its children are dropped before their
  // parents; other connections see no failure.
  other.reset();
  ASSERT_SQL_OK(conn->execute("CREATE TABLE after_drop (id INTEGER PRIMARY KEY)"));
  EXPECT_TRUE(conn->refresh_schema().has_value());
  std::size_t temps = 0;
  for (const std::string& n : conn->tables()) temps += n.starts_with("__temp_") ? 1 : 0;
  EXPECT_EQ(temps, 3u);  // tp, tree and more of this connection
}

TEST_F(EngineTest, TempTablesAreDroppedAfterTheirConnectionGoesAway) {
  auto temps = [&] {
    Strings out;
    EXPECT_TRUE(conn->refresh_schema().has_value());
    for (const std::string& n : conn->tables())
      if (n.starts_with("__temp_")) out.push_back(n);
    return out;
  };
  {
    auto gone = open();
    ASSERT_SQL_OK(gone->execute("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)"));
    ASSERT_SQL_OK(gone->execute("INSERT INTO scratch VALUES (1)"));
    EXPECT_EQ(temps().size(), 1u);
  }
  EXPECT_EQ(temps(), Strings{});

  // Released while another connection writes: dropped once the writer is done.
  {
    auto gone = open();
    ASSERT_SQL_OK(gone->execute("CREATE TEMP TABLE later (id INTEGER PRIMARY KEY)"));
    ASSERT_SQL_OK(conn->execute("BEGIN"));
    ASSERT_SQL_OK(conn->execute("CREATE TABLE keep (id INTEGER PRIMARY KEY)"));
  }
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  ASSERT_SQL_OK(conn->execute("SELECT 1"));
  EXPECT_EQ(temps(), Strings{});
  EXPECT_TRUE(has_table(*conn, "keep"));
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

// Leftovers of connections that no longer exist are dropped when a connection opens.
TEST_F(EngineTest, OpenDropsTempTablesOfVanishedConnections) {
  auto crashed = open();
  ASSERT_SQL_OK(crashed->execute("CREATE TEMP TABLE left_over (id INTEGER PRIMARY KEY)"));
  // As if its process had ended: it is no longer open and hands nothing over.
  note_connection_closed(crashed->session().connection_id());
  crashed->session().temp_tables.clear();
  crashed.reset();
  ASSERT_SQL_OK(conn->refresh_schema());
  const auto names = conn->tables();
  ASSERT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("__temp_"); }), 1);

  auto fresh = open();
  ASSERT_SQL_OK(conn->refresh_schema());
  for (const std::string& n : conn->tables()) EXPECT_FALSE(n.starts_with("__temp_")) << n;
}

TEST_F(EngineTest, DeferredForeignKeysAreCheckedAtCommit) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_SQL_OK(conn->execute(
      "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  // The child comes before its parent: accepted at COMMIT.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO c VALUES (1, 10)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO p VALUES (10)"));
  ASSERT_SQL_OK(conn->execute("COMMIT"));

  // Without the parent the COMMIT fails and nothing of the transaction stays.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO p VALUES (11)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO c VALUES (2, 20)"));
  auto failed = conn->execute("COMMIT");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(SqlError::Kind::ForeignKeyViolation)) << failed.error().text();
  EXPECT_TRUE(conn->session().txn.is_none());
  EXPECT_EQ(rows(*conn, "SELECT id FROM p ORDER BY id"), Strings{"10"});

  // A deferred child deleted before COMMIT is not checked.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO c VALUES (3, 30)"));
  ASSERT_TRUE(conn->session().txn.write()->delete_key("c", encode_key_values(std::vector<Value>{Value::integer(3)})));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(rows(*conn, "SELECT id FROM c ORDER BY id"), Strings{"1"});
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

TEST_F(EngineTest, LiteralInsertsShareOneCachedStatement) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, r REAL)"));
  for (int i = 0; i < 100; ++i)
    ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (" + std::to_string(i) + ", 'v''" + std::to_string(i) + "', 1.5)"));
  StatementCache& cache = conn->session().cache;
  EXPECT_NE(cache.find("INSERT INTO t VALUES ($1, $2, $3)"), nullptr);
  EXPECT_EQ(cache.find("INSERT INTO t VALUES (5, 'v''5', 1.5)"), nullptr);
  EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM t"), Strings{"100"});
  EXPECT_EQ(rows(*conn, "SELECT v, r FROM t WHERE id = 42"), Strings{"v'42|1.5"});
  // Inside a transaction too, and a failing one leaves nothing.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (100, 'x', 0.5)"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (1, 'dup', 0.5)"));
  EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM t"), Strings{"100"});
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

// A key lookup reads its row only, whatever fused whole-table path the
// SELECT shape would otherwise qualify for: under a budget far smaller than
// the table, each of these succeeds.
TEST_F(EngineTest, KeyLookupsNeverWalkTheWholeTable) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER)"));
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  for (int i = 0; i < 2000; ++i) {
    const std::vector<Value> row = {Value::integer(i), Value::text(std::string(200, 'x')), Value::integer(i % 7)};
    ASSERT_SQL_OK(conn->execute_params("INSERT INTO t VALUES ($1, $2, $3)", row));
  }
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  ReadBudgetScope scope(std::make_shared<core::ReadBudget>(16 * 1024, 1 << 20));
  for (const char* text : {"SELECT id, v, n FROM t WHERE id = 1234", "SELECT * FROM t WHERE id = 1234",
                           "SELECT COUNT(*), SUM(n) FROM t WHERE id BETWEEN 10 AND 12",
                           "SELECT DISTINCT n FROM t WHERE id = 5", "SELECT id FROM t WHERE id > 1990 ORDER BY n LIMIT 2"}) {
    auto r = conn->query(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text();
    EXPECT_FALSE(r->rows.empty()) << text;
  }
}


// One cached SELECT run with changing parameters: each run's result replaces
// the kept one (larger, smaller, empty), and a repeat is answered as computed.
TEST_F(EngineTest, CachedSelectAnswersEachParameterWithItsOwnRows) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"));
  const std::string long_text(40, 'L');
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 1, '" + long_text + "'), (2, 1, 's'), (3, 1, 't'), (4, 2, 'u')"));
  const char* sql = "SELECT id, b FROM t WHERE a = $1";
  auto run = [&](std::int64_t a) {
    Strings out;
    const std::vector<Value> p{Value::integer(a)};
    auto r = conn->query(sql, p);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return out;
    for (std::span<const Value> row : r->rows)
      out.push_back(std::to_string(row[0].as_integer()) + "|" + std::string(row[1].as_text()));
    return out;
  };
  const Strings three{"1|" + long_text, "2|s", "3|t"};
  const struct {
    std::int64_t a;
    Strings rows;
  } cases[] = {{1, three}, {2, {"4|u"}}, {3, {}}, {1, three}, {1, three}, {2, {"4|u"}}, {2, {"4|u"}}};
  for (const auto& c : cases) EXPECT_EQ(run(c.a), c.rows) << "a = " << c.a;
  // A commit moves the key: the kept rows of a = 2 are not served again.
  ASSERT_SQL_OK(conn->execute("UPDATE t SET b = 'v' WHERE id = 4"));
  EXPECT_EQ(run(2), Strings{"4|v"});
}
TEST_F(EngineTest, BoundedQueriesAcceptReadOnlySelectsOnly) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  {
    ReadBudgetScope scope(std::make_shared<core::ReadBudget>(1 << 20, 1 << 20));
    for (const char* text : {"INSERT INTO t VALUES (2, 'b')", "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x",
                             "EXPLAIN SELECT 1", "BEGIN"}) {
      auto r = conn->query(text);
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().text(), "unsupported: bounded queries accept read-only SELECT statements only");
    }
    EXPECT_EQ(conn->query("SELECT v FROM t WHERE id = $1").error().text(),
              "parameter count mismatch: expected 1, got 0");
    auto r = conn->query("SELECT v FROM t");
    ASSERT_SQL_OK(r);
    EXPECT_EQ(r->rows.size(), 1u);
    // Inside a transaction: its own rows are seen, and the budget leaves with the query.
    ASSERT_SQL_OK(conn->execute("BEGIN"));
    ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
    r = conn->query("SELECT v FROM t");
    ASSERT_SQL_OK(r);
    EXPECT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(conn->session().txn.write()->read_budget, nullptr);
    ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  }
  EXPECT_EQ(current_read_budget(), nullptr);
  ASSERT_SQL_OK(conn->query("INSERT INTO t VALUES (3, 'c')"));
}

// Pushes and pops come in pairs: a pop with nothing pushed is a broken
// invariant that fails the operation with an internal error, not the process.
TEST(ReadBudgetScope, PoppingAnEmptyStackIsAnInternalError) {
  auto empty = pop_read_budget_scope();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().text().ends_with("read-budget scope stack remains balanced")) << empty.error().text();
  push_read_budget_scope(std::make_shared<core::ReadBudget>(64, 64));
  EXPECT_TRUE(pop_read_budget_scope().has_value());
  EXPECT_FALSE(pop_read_budget_scope().has_value());
  EXPECT_EQ(current_read_budget(), nullptr);
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

TEST_F(EngineTest, RecoveryBatchesCommitTogetherAndIgnoreCancellation) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  using Batch = std::vector<SessionState::RecoveryStatement>;
  auto run = [&](const Batch& b) { return conn->session().execute_recovery_batch(*db, b); };
  const Value one = Value::integer(1), two = Value::integer(2);

  auto r = run(Batch{{"INSERT INTO t VALUES ($1, 'a')", {one}}, {"SELECT 1", {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "unsupported: uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE");
  r = run(Batch{{"INSERT INTO t VALUES ($1, 'a')", {one, two}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "parameter count mismatch: expected 1, got 2");
  r = run(Batch{});
  ASSERT_SQL_OK(r);
  EXPECT_TRUE(r->empty());

  // The second statement fails: the first one's row is not committed.
  r = run(Batch{{"INSERT INTO t VALUES ($1, 'a')", {one}}, {"INSERT INTO t VALUES ($1, 'b'), ($1, 'c')", {two}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(conn->session().txn.is_none());
  EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM t"), Strings{"0"});

  // A tripped cancel token does not stop a batch.
  auto token = std::make_shared<core::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  auto single = conn->execute_recovery_statement("INSERT INTO t VALUES ($1, 'x')", std::vector<Value>{one});
  ASSERT_SQL_OK(single);
  EXPECT_EQ(single->affected(), 1u);
  db->set_cancel(nullptr);
  EXPECT_EQ(rows(*conn, "SELECT v FROM t"), Strings{"x"});

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  r = run(Batch{{"DELETE FROM t", {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transaction already active");
  EXPECT_TRUE(conn->in_transaction());
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

TEST_F(EngineTest, IndexBuiltConcurrentlyRunsInATransactionOfItsOwn) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  ASSERT_SQL_OK(conn->execute("CREATE INDEX CONCURRENTLY t_v ON t (v)"));
  EXPECT_TRUE(conn->session().txn.is_none());
  auto t = conn->table_schema("T");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->indexes().size(), 1u);
  EXPECT_EQ(t->indexes()[0].name, "t_v");
  EXPECT_EQ(rows(*conn, "SELECT id FROM t WHERE v = 'b'"), Strings{"2"});
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

SqlResult<ExecutionResult> refusing_drop(StatementContext&, const Statement&) {
  return sql_fail(SqlError::unsupported("drop refused"));
}

TEST_F(EngineTest, AFailedDeferredDropIsReportedOnceAndRetried) {
  const StatementHandler real_drop = statement_handler(StatementKind::DropTable);
  struct Restore {
    StatementHandler h;
    ~Restore() { register_drop_table_handler(h); }
  } restore{real_drop};
  {
    auto gone = open();
    ASSERT_SQL_OK(gone->execute("CREATE TEMP TABLE scratch (id INTEGER PRIMARY KEY)"));
    register_drop_table_handler(refusing_drop);
  }
  EXPECT_EQ(conn->execute("SELECT 1").error().text(), "unsupported: drop refused");
  ASSERT_SQL_OK(conn->execute("SELECT 1"));  // the same failure is not reported again
  register_drop_table_handler(real_drop);
  ASSERT_SQL_OK(conn->execute("SELECT 1"));  // the retried pass drops it
  ASSERT_SQL_OK(conn->refresh_schema());
  for (const std::string& n : conn->tables()) EXPECT_FALSE(n.starts_with("__temp_")) << n;
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

TEST_F(EngineTest, CommitsLeaveAnnMarkersForTheTablesTheyChanged) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')"));
  // Freshness counts committed transaction ids, as a snapshot's slot carries them.
  const std::uint64_t first = db->manager()->committed_slot()->txn_id;
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (10, 'c')"));
  auto history = std::static_pointer_cast<const AnnAppendHistory>(db->ann_cache().get(ann_append_history_key("T")));
  ASSERT_NE(history, nullptr);
  ASSERT_EQ(history->pairs.size(), 2u);
  EXPECT_EQ(history->pairs[0].min_key, 1);
  EXPECT_EQ(history->pairs[1].min_key, 10);
  // An index built after the first append and covering keys up to 2 still
  // holds every row it covers; one covering up to 20 misses row 10.
  EXPECT_FALSE(history->stale_for(first, 2));
  EXPECT_TRUE(history->stale_for(first, 20));
  EXPECT_EQ(db->ann_cache().get(ann_pending_key("t")), nullptr);
  EXPECT_EQ(db->ann_cache().get(ann_dml_gen_key("t")), nullptr);

  // A change other than an append invalidates at its committed transaction id.
  ASSERT_SQL_OK(conn->execute("TRUNCATE t"));
  auto dml = std::static_pointer_cast<const AnnDmlGeneration>(db->ann_cache().get(ann_dml_gen_key("t")));
  ASSERT_NE(dml, nullptr);
  EXPECT_EQ(dml->generation, db->manager()->committed_slot()->txn_id);
}

// The history folds the pairs it lets go into one summary, but keeps, for
// the build generation of each index cached as they leave, the smallest key
// appended after that build: such an index stays admitted while every
// append since its build lies above it, however many appends outlast the
// history, and an append among its keys keeps it stale once folded away.
TEST(AnnAppendHistoryTest, KeepsTheCachedIndexesJudgedExactlyPastItsBound) {
  constexpr std::uint64_t kRounds = 3 * AnnAppendHistory::kMaxPairs;
  for (const bool among : {false, true}) {
    AnnAppendHistory h;
    const std::uint64_t cached[] = {10};
    h.record(5, 1, cached);  // before the build at 10, among its keys (up to 100)
    if (among) h.record(11, 50, cached);
    for (std::uint64_t g = 12; g < 12 + kRounds; ++g) {
      h.record(g, static_cast<std::int64_t>(100 + g), cached);
      ASSERT_EQ(h.stale_for(10, 100), among) << g;
    }
    EXPECT_TRUE(h.has_evicted);
    EXPECT_EQ(h.pairs.size(), AnnAppendHistory::kMaxPairs);
    EXPECT_EQ(h.evicted_min_key, 1);
    // The first append after the build, folded away, decides a wider index.
    EXPECT_TRUE(h.stale_for(10, 112));
    EXPECT_TRUE(h.stale_for(10, -1));
  }
}

// The cached indexes of a table leave the cache with the commit that makes
// them stale, and with a failed commit; another table's stay. (Without the
// vector layer no index tells what it covers, so any append drops them too.)
TEST_F(EngineTest, CommitsDropTheCachedIndexesOfTheTablesTheyChanged) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  database::AnnCache& cache = db->ann_cache();
  const std::vector<std::string> own = {"ann:t:1:l2", "ann:t:1:cosine"};
  auto cache_indexes = [&] {
    for (const std::string& k : own) cache.put(k, std::make_shared<int>(1));
    cache.put("ann:tt:1:l2", std::make_shared<int>(2));
  };
  auto own_left = [&] {
    return std::count_if(own.begin(), own.end(), [&](const std::string& k) { return cache.get(k) != nullptr; });
  };
  for (const char* change : {"UPDATE t SET v = 'b'", "DELETE FROM t WHERE id = 1", "INSERT INTO t VALUES (5, 'c')"}) {
    cache_indexes();
    ASSERT_SQL_OK(conn->execute(change));
    EXPECT_EQ(own_left(), 0) << change;
    EXPECT_NE(cache.get("ann:tt:1:l2"), nullptr) << change;
  }

  // A commit that fails takes them out as well and leaves its failure marker.
  cache_indexes();
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("UPDATE t SET v = 'd'"));
  std::unique_ptr<txn::WriteTxn> write = conn->session().txn.take().take_write();
  ASSERT_NE(write, nullptr);
  const std::uint64_t id = write->base_id;
  (void)write->latch(core::DbError::interrupted());
  EXPECT_FALSE(commit_with_ann_markers(std::move(write), conn->session(), cache));
  EXPECT_EQ(own_left(), 0);
  EXPECT_NE(cache.get("ann:tt:1:l2"), nullptr);
  auto failed = std::static_pointer_cast<const AnnFailedCommit>(cache.get(ann_failed_commit_key("t")));
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->id, id);
  EXPECT_EQ(cache.get(ann_pending_key("t")), nullptr);
}

// A statement that changes no row of a table leaves its cached indexes and
// its markers alone, whichever path runs it, alone or inside a transaction;
// a real change through the same paths still takes them out.
TEST_F(EngineTest, StatementsThatChangeNoRowKeepTheCachedIndexes) {
  for (const char* ddl : {"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)",
                          "CREATE TABLE ix (id INTEGER PRIMARY KEY, v TEXT)", "CREATE INDEX ix_v ON ix (v)",
                          "CREATE TABLE e (id INTEGER PRIMARY KEY, v TEXT)",
                          "INSERT INTO t VALUES (1, 'a'), (2, 'b')", "INSERT INTO ix VALUES (1, 'a'), (2, 'b')"})
    ASSERT_SQL_OK(conn->execute(ddl));
  database::AnnCache& cache = db->ann_cache();
  auto index_key = [](std::string_view table) { return fmt::format("ann:{}:1:l2", table); };
  for (const char* table : {"t", "ix", "e"}) cache.put(index_key(table), std::make_shared<int>(1));
  auto markers = [&](std::string_view table) {
    return std::vector<std::shared_ptr<void>>{cache.get(index_key(table)), cache.get(ann_dml_gen_key(table)),
                                             cache.get(ann_append_history_key(table))};
  };
  struct Case {
    const char* sql;
    const char* table;
  };
  const Case no_ops[] = {
      {"DELETE FROM t WHERE id < 0", "t"},
      {"DELETE FROM t WHERE id = 99", "t"},
      {"DELETE FROM t WHERE id IN (98, 99) RETURNING id", "t"},
      {"DELETE FROM t WHERE id IN (SELECT 99)", "t"},
      {"DELETE FROM ix WHERE v = 'none'", "ix"},
      {"DELETE FROM e", "e"},
      {"DELETE FROM e RETURNING id", "e"},
      {"UPDATE t SET v = v WHERE id < 0", "t"},
      {"UPDATE t SET v = 'x' WHERE id = 99", "t"},
      {"UPDATE t SET v = 'x' WHERE v = 'none'", "t"},
      {"UPDATE t SET v = (SELECT 'q') WHERE id < 0", "t"},
      {"UPDATE ix SET v = v WHERE id < 0", "ix"},
      {"INSERT INTO t VALUES (1, 'z') ON CONFLICT (id) DO NOTHING", "t"},
      {"INSERT INTO t VALUES (1, 'z') ON CONFLICT (id) DO UPDATE SET v = excluded.v WHERE t.v = 'none'", "t"},
      {"INSERT INTO ix VALUES (1, 'z') ON CONFLICT (id) DO NOTHING", "ix"},
      {"INSERT INTO t SELECT * FROM e", "t"},
  };
  for (const Case& c : no_ops) {
    const auto before = markers(c.table);
    for (int run = 0; run < 2; ++run) ASSERT_SQL_OK(conn->execute(c.sql));  // the second run is compiled
    EXPECT_EQ(markers(c.table), before) << c.sql;
  }
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  for (const Case& c : no_ops) ASSERT_SQL_OK(conn->execute(c.sql));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  for (const char* table : {"t", "ix", "e"}) EXPECT_NE(cache.get(index_key(table)), nullptr) << table;

  const Case changes[] = {
      {"UPDATE t SET v = v WHERE id = 1", "t"},
      {"UPDATE t SET v = v WHERE id < 5", "t"},
      {"UPDATE t SET v = (SELECT 'q') WHERE id = 2", "t"},
      {"UPDATE ix SET v = 'w' WHERE id = 1", "ix"},
      {"INSERT INTO t VALUES (1, 'z') ON CONFLICT (id) DO UPDATE SET v = excluded.v", "t"},
      {"INSERT INTO ix VALUES (1, 'z') ON CONFLICT (id) DO UPDATE SET v = excluded.v", "ix"},
      {"DELETE FROM t WHERE id IN (2, 99) RETURNING id", "t"},
      {"DELETE FROM ix WHERE v = 'z'", "ix"},
      {"INSERT INTO e VALUES (1, 'a')", "e"},
      {"DELETE FROM e", "e"},
  };
  for (const Case& c : changes) {
    cache.put(index_key(c.table), std::make_shared<int>(1));
    ASSERT_SQL_OK(conn->execute(c.sql));
    EXPECT_EQ(cache.get(index_key(c.table)), nullptr) << c.sql;
  }
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

// Connections on several threads, each with a TEMP table, writing through the
// one write transaction: every row arrives and no TEMP table outlives them.
TEST_F(EngineTest, ConnectionsOnSeveralThreads) {
  ASSERT_SQL_OK(conn->execute("CREATE TABLE shared (id INTEGER PRIMARY KEY)"));
  constexpr int kThreads = 4, kRows = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto c = Connection::open(db);
      if (!c) return void(++failures);
      // The write transaction may be busy: retry until it is free.
      auto retry = [&](const std::string& sql) {
        for (;;) {
          auto r = (*c)->execute(sql);
          if (r) return true;
          if (r.error().text() != "storage error: a write transaction is already active") return false;
          std::this_thread::yield();
        }
      };
      if (!retry("CREATE TEMP TABLE mine (id INTEGER PRIMARY KEY)")) ++failures;
      for (int i = 0; i < kRows; ++i) {
        const std::string id = std::to_string(t * kRows + i);
        if (!retry("INSERT INTO shared VALUES (" + id + ")") || !retry("INSERT INTO mine VALUES (" + id + ")"))
          ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_SQL_OK(conn->execute("SELECT 1"));  // a statement boundary runs any drop still queued
  EXPECT_EQ(rows(*conn, "SELECT COUNT(*) FROM shared"), Strings{std::to_string(kThreads * kRows)});
  ASSERT_SQL_OK(conn->refresh_schema());
  for (const std::string& n : conn->tables()) EXPECT_FALSE(n.starts_with("__temp_")) << n;
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

// A plain parameter INSERT stores its row without the general executor. The
// same statements against a twin table that a CHECK keeps on the general
// road give the same outcome, error text and stored row, case by case.
TEST_F(EngineTest, PlainParameterInsertsMatchTheGeneralExecutor) {
  for (const char* name : {"plain", "checked"}) {
    const std::string check = std::string(name) == "checked" ? " CHECK (id > -1000000)" : "";
    ASSERT_SQL_OK(conn->execute(std::string("CREATE TABLE ") + name +
                                " (id INTEGER PRIMARY KEY" + check +
                                ", gone TEXT, name TEXT NOT NULL, price REAL, qty INTEGER, flag BOOLEAN)"));
    // A dropped column leaves its stored slot behind.
    ASSERT_SQL_OK(conn->execute(std::string("ALTER TABLE ") + name + " DROP COLUMN gone"));
  }
  const std::string all = " (id, name, price, qty, flag) VALUES ($1, $2, $3, $4, $5)";
  const std::string some = " (qty, name, id) VALUES ($1, $2, $3)";
  const struct {
    const std::string* columns;
    std::vector<Value> params;
  } cases[] = {
      {&all, {Value::integer(1), Value::text("a"), Value::real(2.5), Value::integer(3), Value::boolean(true)}},
      {&all, {Value::integer(2), Value::text("b"), Value::integer(7), Value::integer(12), Value::null()}},  // converted
      {&all, {Value::integer(9), Value::text("b"), Value::real(1), Value::text("12"), Value::null()}},  // mismatch
      {&some, {Value::integer(4), Value::text(std::string(40, 'L')), Value::integer(3)}},  // untargeted NULLs
      {&all, {Value::integer(1), Value::text("dup"), Value::real(1), Value::integer(1), Value::null()}},
      {&all, {Value::integer(5), Value::null(), Value::real(1), Value::integer(1), Value::null()}},  // NOT NULL
      {&all, {Value::integer(6), Value::text("c"), Value::text("x"), Value::integer(1), Value::null()}},  // mismatch
      {&all, {Value::null(), Value::text("d"), Value::real(1), Value::integer(1), Value::null()}},  // NULL key
      {&some, {Value::text("y"), Value::null(), Value::integer(7)}},  // first failure in VALUES order wins
      {&all, {Value::integer(8), Value::text("e"), Value::real(1), Value::integer(1)}},  // too few parameters
  };
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  for (const auto& c : cases) {
    auto plain = conn->execute_params("INSERT INTO plain" + *c.columns, c.params);
    auto checked = conn->execute_params("INSERT INTO checked" + *c.columns, c.params);
    const std::string label = *c.columns + " with " + (c.params.empty() ? "" : c.params[0].debug());
    ASSERT_EQ(plain.has_value(), checked.has_value()) << label << ": " << (plain ? checked.error().text() : plain.error().text());
    if (plain)
      EXPECT_EQ(plain->affected(), checked->affected()) << label;
    else
      EXPECT_EQ(plain.error().text(), checked.error().text()) << label;
  }
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  const Strings stored = rows(*conn, "SELECT id, name, price, qty, flag FROM checked ORDER BY id");
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(rows(*conn, "SELECT id, name, price, qty, flag FROM plain ORDER BY id"), stored);

  // Another connection rebuilds the table in another shape: the cached
  // statement follows the new catalog, not the plan built for the old one.
  auto other = open();
  ASSERT_TRUE(other);
  ASSERT_SQL_OK(other->execute("DROP TABLE plain"));
  ASSERT_SQL_OK(other->execute("CREATE TABLE plain (flag BOOLEAN, qty INTEGER NOT NULL, price REAL, name TEXT, "
                               "id INTEGER PRIMARY KEY)"));
  const std::vector<Value> row{Value::integer(10), Value::text("z"), Value::real(0.5), Value::integer(4), Value::null()};
  ASSERT_SQL_OK(conn->execute_params("INSERT INTO plain" + all, row));
  EXPECT_EQ(rows(*conn, "SELECT * FROM plain"), Strings{"NULL|4|0.5|z|10"});
  EXPECT_EQ(conn->execute_params("INSERT INTO plain" + some, std::vector<Value>{Value::null(), Value::text("n"),
                                                                              Value::integer(11)})
                .error()
                .text(),
            "NOT NULL constraint failed: qty");
}

}  // namespace
}  // namespace quorvel::sql::session_test
