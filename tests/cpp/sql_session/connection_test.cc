// The connection's road through transactions, driven by SQL text with
// stand-in statement handlers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/catalog/schema_cache.h"
#include "sql/session/session_state.h"
#include "sql_session/session_fixture.h"

namespace quorvel::sql::session_test {
namespace {

using Strings = std::vector<std::string>;

// Gives each test a fresh in-memory database holding one empty table t, with conn open on it.
// Tests send SQL text through conn and compare the result with kv_rows, error_text or the fields
// of conn->session(). Rows read back through conn can include its own uncommitted work, so checks
// on what was really committed go through second(), another connection to the same database. Tests
// that swap a handler or set a cancel token act on state outside conn, so the order of swapping
// and restoring matters within them.
class ConnectionTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use db, conn and t
  // without checking them again.
  void SetUp() override {
    db = memory_database();
    ASSERT_TRUE(db);
    auto c = Connection::open(db);
    ASSERT_SQL_OK(c);
    conn = std::move(*c);
    ASSERT_SQL_OK(conn->execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"));
  }
  // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and the
  // caller receives nullptr.
  std::unique_ptr<Connection> second() {
    auto c = Connection::open(db);
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  // Members are destroyed in reverse order: conn goes first, then the fixture's share of db, and
  // the handlers last. Keep this order so that closing a connection still finds both.
  StandInHandlers handlers;
  std::shared_ptr<database::DatabaseCore> db;
  std::unique_ptr<Connection> conn;
};

// Expected from any statement, a COMMIT included, sent to a transaction in which an earlier
// statement failed after it had begun to change data.
constexpr const char* kLatched =
    "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back";

// Without BEGIN each statement is its own transaction. The second INSERT gets row 3 in before the
// duplicate key 1 stops it, so finding only rows 1 and 2 shows that the whole statement was
// undone, not just its last row.
TEST_F(ConnectionTest, AutocommitCommitsEachStatementAndAFailedOneLeavesNoTrace) {
  auto r = conn->execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  ASSERT_SQL_OK(r);
  EXPECT_EQ(r->affected(), 2u);
  // Row 3 is written before the duplicate 1 fails the statement.
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (3, 'c'), (1, 'x')"));
  // A failed autocommit statement must also close the transaction it ran in, or the session would
  // look as if a BEGIN were open.
  EXPECT_TRUE(conn->session().txn.is_none());
  auto other = second();
  EXPECT_EQ(kv_rows(*other, "t"), (Strings{"1=a", "2=b"}));
  EXPECT_EQ(kv_rows(*conn, "t"), (Strings{"1=a", "2=b"}));
}

// Follows one connection through COMMIT, ROLLBACK and misplaced transaction control. Row 1 becomes
// visible to others at COMMIT, row 2 is visible to its own connection until ROLLBACK removes it,
// and row 3 shows that a refused BEGIN does no harm to the open transaction.
TEST_F(ConnectionTest, ExplicitTransactionCommitAndRollback) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  EXPECT_EQ(kv_rows(*second(), "t"), Strings{});  // not visible before COMMIT
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(kv_rows(*second(), "t"), Strings{"1=a"});

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
  EXPECT_EQ(kv_rows(*conn, "t"), (Strings{"1=a", "2=b"}));
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"1=a"});

  // Transaction control in the wrong state.
  EXPECT_EQ(error_text(conn->execute("COMMIT")), "no active transaction");
  EXPECT_EQ(error_text(conn->execute("ROLLBACK")), "no active transaction");
  EXPECT_EQ(error_text(conn->execute("RELEASE a")), "no active transaction");
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  // Transactions do not nest. The second BEGIN is an error but neither ends nor latches the first,
  // which still takes row 3 and commits it.
  EXPECT_EQ(error_text(conn->execute("BEGIN")), "transaction already active");
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (3, 'c')"));  // the first one is still open
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(kv_rows(*conn, "t"), (Strings{"1=a", "3=c"}));
}

// What latches a transaction is not the failure but whether the statement had changed something by
// then. An unknown table fails early and costs nothing; a duplicate in the second row leaves row 3
// half done, and from there even a SELECT is refused.
TEST_F(ConnectionTest, FailedStatementInsideTransactionLatchesItUntilRollback) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  // Fails before writing anything: the transaction stays usable.
  EXPECT_FALSE(conn->execute("INSERT INTO missing VALUES (9, 'z')"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
  // Writes row 3, then fails on the duplicate: the transaction is latched.
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (3, 'c'), (1, 'x')"));
  EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (4, 'd')")), kLatched);
  EXPECT_EQ(error_text(conn->execute("SELECT * FROM t")), kLatched);
  // COMMIT on a latched transaction reports the error and still ends it, so no ROLLBACK is needed
  // afterwards. Rows 1 and 2 are lost too, though their own statements succeeded.
  EXPECT_EQ(error_text(conn->execute("COMMIT")), kLatched);
  // The failed COMMIT ended the transaction and nothing of it survives.
  EXPECT_TRUE(conn->session().txn.is_none());
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{});

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  // The first 5 is written and the second collides with it, so one statement can latch the
  // transaction by itself. This time ROLLBACK ends it, and the next autocommit INSERT must work.
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (5, 'e'), (5, 'e')"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (6, 'f')"));
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"6=f"});
}

// Each savepoint marks the state before the next row: a holds row 1, b rows 1 and 2, c rows 1 to
// 3. Rolling back to c drops row 4, and going on to a drops rows 2 and 3 together with the newer
// savepoints b and c.
TEST_F(ConnectionTest, SavepointsNestedThreeDeep) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT a"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT b"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (3, 'c')"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT c"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (4, 'd')"));

  ASSERT_SQL_OK(conn->execute("ROLLBACK TO c"));
  EXPECT_EQ(kv_rows(*conn, "t"), (Strings{"1=a", "2=b", "3=c"}));
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO SAVEPOINT a"));
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"1=a"});
  // b and c were newer than a and are gone; a itself stays.
  EXPECT_EQ(error_text(conn->execute("ROLLBACK TO b")), "savepoint 'b' does not exist");
  // Row 5 gives the second ROLLBACK TO a something to undo. Its disappearance shows that a
  // savepoint can be rolled back to more than once.
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (5, 'e')"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO a"));  // captured again by the INSERT after the first ROLLBACK TO
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"1=a"});
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (6, 'f')"));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  // Read through another connection, so this is the committed result: row 1 from before the
  // savepoints and row 6 from after the last rollback.
  EXPECT_EQ(kv_rows(*second(), "t"), (Strings{"1=a", "6=f"}));
}

// Savepoint s was taken while the transaction was healthy, so going back to it removes the
// half-done row 2 and the latch with it. Row 1, written before s, stays, and the transaction can
// commit.
TEST_F(ConnectionTest, RollbackToAnEarlierSavepointHealsALatchedTransaction) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT s"));
  EXPECT_FALSE(conn->execute("INSERT INTO t VALUES (2, 'b'), (1, 'x')"));
  EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (3, 'c')")), kLatched);
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO s"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (3, 'c')"));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(kv_rows(*conn, "t"), (Strings{"1=a", "3=c"}));
}

// Savepoint names may repeat. With two entries called a, the first RELEASE takes the newer one (2
// to 1) and the second takes the other (1 to 0). Later b sits on top of a, so releasing a removes
// b as well.
TEST_F(ConnectionTest, ReleaseRemovesTheNewestEntryOfANameAndEverythingNewer) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT a"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT a"));
  ASSERT_SQL_OK(conn->execute("RELEASE a"));
  EXPECT_EQ(conn->session().savepoints.size(), 1u);
  ASSERT_SQL_OK(conn->execute("RELEASE SAVEPOINT a"));
  EXPECT_EQ(conn->session().savepoints.size(), 0u);
  ASSERT_SQL_OK(conn->execute("SAVEPOINT a"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT b"));
  ASSERT_SQL_OK(conn->execute("RELEASE a"));
  EXPECT_EQ(error_text(conn->execute("ROLLBACK TO b")), "savepoint 'b' does not exist");
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
}

// Mutations are refused by kind, without latching anything: the transaction still ends with a
// normal COMMIT, and the INSERT after it runs in autocommit mode.
TEST_F(ConnectionTest, ReadOnlyTransactionRefusesMutations) {
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  ASSERT_SQL_OK(conn->execute("BEGIN READ ONLY"));
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"1=a"});
  const std::string refused = "unsupported: cannot execute mutating statement inside a read-only transaction";
  EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (2, 'b')")), refused);
  EXPECT_EQ(error_text(conn->execute("DROP TABLE t")), refused);
  // The outer statement is a SELECT, but the DELETE in its WITH clause makes it mutating. A check
  // of the outermost statement kind alone would let it through.
  EXPECT_EQ(error_text(conn->execute("WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d")), refused);
  // SAVEPOINT needs a write transaction and answers as if none were open, whereas RELEASE gets as
  // far as looking up the name and BEGIN does see the open transaction. The three messages differ
  // for the same state.
  EXPECT_EQ(error_text(conn->execute("SAVEPOINT a")), "no active transaction");
  EXPECT_EQ(error_text(conn->execute("RELEASE a")), "savepoint 'a' does not exist");
  EXPECT_EQ(error_text(conn->execute("BEGIN")), "transaction already active");
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
}

// The expected count is the highest parameter number, not the number of placeholders: SELECT $2
// has one placeholder but expects 2 values. Surplus values are an error too, as SELECT 1 with one
// value shows.
TEST_F(ConnectionTest, ParameterCountIsChecked) {
  const Value one = Value::integer(1), two = Value::integer(2);
  const std::vector<Value> just_one = {one}, both = {one, two};
  EXPECT_EQ(error_text(conn->execute("SELECT $2", just_one)), "parameter count mismatch: expected 2, got 1");
  EXPECT_EQ(error_text(conn->execute("SELECT 1", just_one)), "parameter count mismatch: expected 0, got 1");
  // Values are bound by number, not by order of appearance, so $2, $1 returns 2 and then 1.
  auto r = conn->query("SELECT $2, $1", both);
  ASSERT_SQL_OK(r);
  EXPECT_EQ(rows_of(r->rows).at(0).at(0).as_integer(), 2);
  EXPECT_EQ(rows_of(r->rows).at(0).at(1).as_integer(), 1);
  // Parameters reach INSERT too.
  const std::vector<Value> row = {Value::integer(7), Value::text("seven")};
  ASSERT_SQL_OK(conn->execute_params("INSERT INTO t VALUES ($1, $2)", row));
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"7=seven"});
}

// A read-only transaction keeps seeing the state it started from: row 2, committed by conn
// meanwhile, shows up in reader after its own COMMIT and not before.
TEST_F(ConnectionTest, ReaderSnapshotIsStableWhileAnotherConnectionCommits) {
  auto reader = second();
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  ASSERT_SQL_OK(reader->execute("BEGIN READ ONLY"));
  EXPECT_EQ(kv_rows(*reader, "t"), Strings{"1=a"});
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
  EXPECT_EQ(kv_rows(*reader, "t"), Strings{"1=a"});
  ASSERT_SQL_OK(reader->execute("COMMIT"));
  EXPECT_EQ(kv_rows(*reader, "t"), (Strings{"1=a", "2=b"}));

  // One writer at a time; reads go on beside it.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (3, 'c')"));
  // An autocommit INSERT needs a write transaction of its own, so it fails at once while conn
  // holds one; it does not wait.
  EXPECT_EQ(error_text(reader->execute("INSERT INTO t VALUES (4, 'd')")),
            "storage error: a write transaction is already active");
  // A plain BEGIN claims the write transaction immediately rather than at the first change, so it
  // is BEGIN that fails here. It must leave the session with no transaction, or the following read
  // would not run in autocommit mode.
  EXPECT_EQ(error_text(reader->execute("BEGIN")), "storage error: a write transaction is already active");
  EXPECT_TRUE(reader->session().txn.is_none());
  EXPECT_EQ(kv_rows(*reader, "t"), (Strings{"1=a", "2=b"}));
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  ASSERT_SQL_OK(reader->execute("INSERT INTO t VALUES (4, 'd')"));
}

// The inner block destroys the connection with its transaction still open. The INSERT through conn
// then checks two things: the write transaction was given back, as otherwise it would be refused
// as already active, and row 1 was not kept.
TEST_F(ConnectionTest, ReleasingAConnectionRollsItsTransactionBack) {
  {
    auto doomed = second();
    ASSERT_SQL_OK(doomed->execute("BEGIN"));
    ASSERT_SQL_OK(doomed->execute("INSERT INTO t VALUES (1, 'a')"));
  }
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (2, 'b')"));
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"2=b"});
}

TEST_F(ConnectionTest, StatementClockIsPinnedInsideATransaction) {
  auto clocks = [&] {
    auto r = conn->query("SELECT * FROM ctx");
    EXPECT_TRUE(r.has_value());
    return r ? rows_of(r->rows).at(0) : Row{};
  };
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  const Row a = clocks();
  const Row b = clocks();
  // Two statements of one transaction must see the same statement clock, while the wall clock may
  // be equal or later, hence GE below and not GT.
  EXPECT_EQ(a[0].as_integer(), b[0].as_integer());
  EXPECT_GE(b[1].as_integer(), b[0].as_integer());  // the wall clock moves on
  EXPECT_TRUE(a[3].as_boolean());
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  const Row c = clocks();
  EXPECT_EQ(c[0].as_integer(), c[1].as_integer());  // autocommit: statement clock = wall clock
  EXPECT_GE(c[0].as_integer(), a[0].as_integer());
  EXPECT_FALSE(c[3].as_boolean());
}

// A zone change is part of the transaction's state. SET LOCAL ends with the transaction, plain SET
// survives COMMIT but not ROLLBACK, and ROLLBACK TO restores the zone in force at the savepoint.
TEST_F(ConnectionTest, TimeZoneSettingsFollowTheTransaction) {
  auto zone = [&] { return conn->session().zone.name; };
  EXPECT_EQ(zone(), "UTC");
  EXPECT_EQ(error_text(conn->execute("SET LOCAL TIME ZONE 'Europe/Paris'")), "no active transaction");

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET LOCAL TIME ZONE '+02:00'"));
  EXPECT_EQ(zone(), "+02:00");
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{});
  // Reads the zone as a statement receives it, which shows that the setting reaches the execution
  // context and not just the session field.
  auto ctx = conn->query("SELECT * FROM ctx");
  ASSERT_SQL_OK(ctx);
  EXPECT_EQ(rows_of(ctx->rows).at(0).at(2).as_text(), "+02:00");
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(zone(), "UTC");  // LOCAL ends with the transaction

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE 'Europe/Paris'"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  EXPECT_EQ(zone(), "UTC");  // undone by ROLLBACK

  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE ' Europe/Paris '"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT s"));
  // Changes the zone after the savepoint, so that ROLLBACK TO s has to bring back Europe/Paris,
  // itself set earlier in this same uncommitted transaction.
  ASSERT_SQL_OK(conn->execute("SET LOCAL TIME ZONE 'UTC'"));
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO s"));
  EXPECT_EQ(zone(), "Europe/Paris");
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  EXPECT_EQ(zone(), "Europe/Paris");  // kept by COMMIT, name trimmed

  // A refused offset or an unknown name must leave the previous zone in place, so the zone is read
  // again after each failure.
  EXPECT_NE(error_text(conn->execute("SET TIME ZONE '+16:00'")).find("outside PostgreSQL's"), std::string::npos);
  EXPECT_EQ(zone(), "Europe/Paris");
  EXPECT_FALSE(conn->execute("SET TIME ZONE 'Nowhere/Else'"));
  EXPECT_EQ(zone(), "Europe/Paris");
  // A bare number counts as hours, so -1 becomes -01:00.
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE -1"));
  EXPECT_EQ(zone(), "-01:00");
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE DEFAULT"));
  EXPECT_EQ(zone(), "UTC");
}

// The token belongs to the database and stays cancelled until it is replaced. ROLLBACK has to work
// regardless, or a cancelled transaction could not be ended; ordinary statements are refused both
// inside and outside a transaction.
TEST_F(ConnectionTest, CancelledTokenRefusesStatementsButNotTransactionEnd) {
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  auto token = std::make_shared<core::CancelToken>();
  token->cancel();
  db->set_cancel(token);
  EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (2, 'b')")), "storage error: the operation was cancelled");
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  EXPECT_EQ(error_text(conn->execute("SELECT * FROM t")), "storage error: the operation was cancelled");
  // Without this the final read would be refused like the SELECT above.
  db->set_cancel(nullptr);
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{});
}

// A script is not a transaction: each statement commits on its own, so row 1 stays when the second
// statement fails and the third is not run. Parsing covers the whole text first, so the misspelt
// SELEKT keeps even the valid INSERT of row 3 from running.
TEST_F(ConnectionTest, ScriptsStopAtTheFirstErrorAndParseErrorsRunNothing) {
  auto r = conn->execute_script(
      "INSERT INTO t VALUES (1, 'a'); INSERT INTO nope VALUES (1, 'a'); INSERT INTO t VALUES (2, 'b')");
  EXPECT_EQ(r.results.size(), 1u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"1=a"});

  r = conn->execute_script("INSERT INTO t VALUES (3, 'c'); SELEKT oops");
  EXPECT_TRUE(r.results.empty());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{"1=a"});

  // A script can hold a whole transaction.
  r = conn->execute_script("BEGIN; INSERT INTO t VALUES (4, 'd'); ROLLBACK; INSERT INTO t VALUES (5, 'e')");
  // The streamed message is evaluated only when the expectation fails, which is when error holds a
  // value, so the dereference is sound.
  EXPECT_FALSE(r.error.has_value()) << r.error->text();
  EXPECT_EQ(kv_rows(*conn, "t"), (Strings{"1=a", "5=e"}));
}

// query() also accepts statements that return no rows of their own. An INSERT yields one row with
// its count under rows_affected, and a CREATE TABLE yields neither columns nor rows.
TEST_F(ConnectionTest, QueryShapesCountsAndOk) {
  auto n = conn->query("INSERT INTO t VALUES (1, 'a')");
  ASSERT_SQL_OK(n);
  EXPECT_EQ(n->columns, Strings{"rows_affected"});
  EXPECT_EQ(rows_of(n->rows).at(0).at(0).as_integer(), 1);
  auto ok = conn->query("CREATE TABLE u (k INTEGER PRIMARY KEY)");
  ASSERT_SQL_OK(ok);
  EXPECT_TRUE(ok->columns.empty());
  EXPECT_TRUE(ok->rows.empty());
}

TEST_F(ConnectionTest, UnregisteredKindsFailClearly) {
  register_update_handler(nullptr);  // the fixture puts the registered ones back
  register_create_view_handler(nullptr);
  EXPECT_EQ(error_text(conn->execute("UPDATE t SET v = 'x'")), "unsupported: UPDATE is not supported yet");
  EXPECT_EQ(error_text(conn->execute("CREATE VIEW w AS SELECT 1")), "unsupported: CREATE VIEW is not supported yet");
  EXPECT_TRUE(conn->session().txn.is_none());
}

// SELECT 1 and 63 other texts make 64 entries, so nothing has to go yet. Running SELECT 1 again
// makes it the most recent, and the 64 new texts that follow then push it out. The number ranges
// 100 to 162 and 200 to 263 do not overlap, so each text is a new key.
TEST_F(ConnectionTest, StatementCacheKeepsTheSixtyFourMostRecentTexts) {
  StatementCache& cache = conn->session().cache;
  ASSERT_SQL_OK(conn->execute("SELECT 1"));
  // Kept to compare addresses: the same Statement object later proves that the text was not parsed
  // a second time. It must not be dereferenced once the entry may have been evicted.
  const Statement* first = cache.find("SELECT 1")->statement.get();
  for (int i = 0; i < 63; ++i) ASSERT_SQL_OK(conn->execute("SELECT " + std::to_string(100 + i)));
  ASSERT_SQL_OK(conn->execute("SELECT 1"));  // 63 others in between: still cached, not parsed again
  ASSERT_NE(cache.find("SELECT 1"), nullptr);
  EXPECT_EQ(cache.find("SELECT 1")->statement.get(), first);
  for (int i = 0; i < 64; ++i) ASSERT_SQL_OK(conn->execute("SELECT " + std::to_string(200 + i)));
  EXPECT_EQ(cache.find("SELECT 1"), nullptr);  // evicted
  EXPECT_EQ(cache.size(), StatementCache::kCapacity);
  // DDL texts are never cached; texts are keys byte for byte.
  EXPECT_EQ(cache.find("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"), nullptr);
  // Differs from SELECT 1 only in case, yet gets an entry of its own and does not bring the
  // evicted one back.
  ASSERT_SQL_OK(conn->execute("select 1"));
  EXPECT_NE(cache.find("select 1"), nullptr);
  EXPECT_EQ(cache.find("SELECT 1"), nullptr);
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

// A prepared plan that answers SELECT * FROM compiled with what it was given.
class EchoPlan final : public CompiledStatement {
 public:
  // Static because the builder is a free function with no access to the test. It keeps its value
  // between tests, so a test sets it to 0 before counting.
  static inline int built = 0;
  // Returns one row: how many parameters arrived, and whether the statement runs in a write
  // transaction.
  SqlResult<ExecutionResult> execute(StatementContext& ctx, const Statement&) override {
    QueryResult q{{"params", "in_write"},
                  table_of(2, {{Value::integer(static_cast<std::int64_t>(ctx.params.size())),
                                Value::boolean(ctx.write_txn)}})};
    return ExecutionResult::rows(std::move(q));
  }
  bool binds_parameters() const override { return false; }
  bool is_context_free() const override { return true; }
  bool uses_statement_clock() const override { return false; }
};

// Accepts a plain SELECT from the table compiled and declines everything else with nullptr. The
// is_select test has to come before std::get, which throws if the variant holds another
// alternative. Only accepted statements are counted.
CompiledStatementPtr build_echo(SessionState&, const Statement& stmt) {
  const auto* sel = stmt.get_if<Statement::Select>();
  if (sel == nullptr || !sel->query->body.is_select()) return nullptr;
  if (std::get<Box<SelectStmt>>(sel->query->body.node)->from != "compiled") return nullptr;
  ++EchoPlan::built;
  return std::make_shared<EchoPlan>();
}

// Three runs of one text share a single plan, kept in the statement's cache entry. When the
// catalog generation moves, that plan is out of date and the next run builds a second one,
// although the text is unchanged.
TEST_F(ConnectionTest, CompiledStatementsAreBuiltOncePerCatalogGeneration) {
  register_compiled_statement_builder(StatementKind::Select, build_echo);
  EchoPlan::built = 0;
  const std::vector<Value> one = {Value::integer(1)};
  for (int i = 0; i < 3; ++i) {
    auto r = conn->query("SELECT * FROM compiled WHERE x = $1", one);
    ASSERT_SQL_OK(r);
    EXPECT_EQ(rows_of(r->rows).at(0).at(0).as_integer(), 1);
    EXPECT_FALSE(rows_of(r->rows).at(0).at(1).as_boolean());
  }
  EXPECT_EQ(EchoPlan::built, 1);
  ASSERT_NE(conn->session().cache.find("SELECT * FROM compiled WHERE x = $1")->compiled, nullptr);
  conn->session().schema().bump_generation();  // as DDL does
  ASSERT_SQL_OK(conn->query("SELECT * FROM compiled WHERE x = $1", one));
  EXPECT_EQ(EchoPlan::built, 2);
  // Inside an explicit write transaction the plan runs in it.
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  auto r = conn->query("SELECT * FROM compiled WHERE x = $1", one);
  ASSERT_SQL_OK(r);
  EXPECT_TRUE(rows_of(r->rows).at(0).at(1).as_boolean());
  ASSERT_SQL_OK(conn->execute("COMMIT"));
  register_compiled_statement_builder(StatementKind::Select, nullptr);
}

// Cancels before reading, so the cancellation arrives while a statement that changes nothing is
// already running.
SqlResult<ExecutionResult> tripping_select(StatementContext& ctx, const Statement& s) {
  if (auto token = ctx.db.active_cancel_token()) token->cancel();
  return kv_select(ctx, s);
}

// A cancelled SELECT has changed no rows, so the later INSERT gets the plain cancellation text,
// caused by the token still being cancelled, and not the demand for a rollback that the test after
// this one expects.
TEST_F(ConnectionTest, CancellationDuringAStatementOfAnExplicitTransaction) {
  auto token = std::make_shared<core::CancelToken>();
  db->set_cancel(token);
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  register_select_handler(tripping_select);
  EXPECT_EQ(error_text(conn->execute("SELECT * FROM t")), "storage error: the operation was cancelled");
  register_select_handler(kv_select);
  EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (2, 'b')")), "storage error: the operation was cancelled");
  ASSERT_SQL_OK(conn->execute("ROLLBACK"));
  db->set_cancel(nullptr);
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{});
}

// Writes its rows, then trips the database's token: the cancellation lands
// after the statement changed rows.
SqlResult<ExecutionResult> tripping_insert(StatementContext& ctx, const Statement& s) {
  // The insert itself succeeds and its result is passed on, so the error the caller sees has to
  // come from a check of the token made after the handler ran.
  auto written = kv_insert(ctx, s);
  if (auto token = ctx.db.active_cancel_token()) token->cancel();
  return written;
}

// When a cancelled statement may have changed rows, the transaction remembers it. Later statements
// are refused with an explanation, ROLLBACK TO an earlier savepoint clears the state, and COMMIT
// ends the transaction with a message of its own.
TEST_F(ConnectionTest, ACancelledChangeSaysTheTransactionMustBeRolledBack) {
  const std::string must_roll_back =
      "storage error: the operation was cancelled: a statement cancelled earlier in this transaction may have "
      "changed some rows, so the transaction cannot go on; roll it back (ROLLBACK, or ROLLBACK TO a savepoint taken "
      "before that statement)";
  const std::string rolled_back =
      "storage error: the operation was cancelled: a statement cancelled earlier in this transaction may have "
      "changed some rows, so COMMIT rolled the transaction back and none of its changes were kept";
  // Puts the normal handler back and removes the token before returning. Errors after this call
  // therefore come from what the transaction remembers, not from a token that is still cancelled.
  auto cancel_a_change = [&] {
    auto token = std::make_shared<core::CancelToken>();
    db->set_cancel(token);
    register_insert_handler(tripping_insert);
    EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (2, 'b')")), "storage error: the operation was cancelled");
    register_insert_handler(kv_insert);
    db->set_cancel(nullptr);
  };
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (1, 'a')"));
  ASSERT_SQL_OK(conn->execute("SAVEPOINT before"));
  cancel_a_change();
  EXPECT_EQ(error_text(conn->execute("SELECT * FROM t")), must_roll_back);
  EXPECT_EQ(error_text(conn->execute("INSERT INTO t VALUES (3, 'c')")), must_roll_back);
  // A savepoint taken before the cancelled statement makes it usable again.
  ASSERT_SQL_OK(conn->execute("ROLLBACK TO before"));
  ASSERT_SQL_OK(conn->execute("INSERT INTO t VALUES (3, 'c')"));
  // Cancels again after the recovery, this time with no rollback to a savepoint, so COMMIT meets
  // the damaged transaction. Rows 1 and 3 are lost as well, although their statements succeeded.
  cancel_a_change();
  EXPECT_EQ(error_text(conn->execute("COMMIT")), rolled_back);
  EXPECT_TRUE(conn->session().txn.is_none());
  EXPECT_EQ(kv_rows(*conn, "t"), Strings{});
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

// Creates the table's tree and then fails, without moving the mutation counter.
SqlResult<ExecutionResult> half_create_table(StatementContext& ctx, const Statement& s) {
  // A real failure of the creation is returned as it is; the made-up one below applies only once
  // the tree exists.
  if (auto made = kv_create_table(ctx, s); !made) return made;
  return fail_invalid("failed after creating the tree");
}

// Counting row mutations is not enough to decide whether a failed statement left something behind.
// Here the counter has not moved, yet COMMIT must be refused or the orphan tree would be kept.
TEST_F(ConnectionTest, AFailedStatementThatOnlyCreatedATreeLatchesTheTransaction) {
  register_create_table_handler(half_create_table);
  ASSERT_SQL_OK(conn->execute("BEGIN"));
  EXPECT_FALSE(conn->execute("CREATE TABLE orphan (k INTEGER PRIMARY KEY)"));
  EXPECT_EQ(error_text(conn->execute("COMMIT")), kLatched);
  // Looks in the database directly, below the SQL layer, and checks the error kind so that some
  // other failure to open the table does not pass for its absence.
  auto snapshot = db->begin_read();
  auto found = snapshot.open_table("orphan");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind(), core::DbError::Kind::TableNotFound);
}

}  // namespace
}  // namespace quorvel::sql::session_test

namespace quorvel::sql::session_test {
namespace {

TEST_F(ConnectionTest, LegacyCatalogRecoveryModeAdmitsOnlyRepairStatements) {
  // Setting this finding by hand is enough to put the session in recovery mode, and its text
  // reappears in the refusal.
  conn->session().schema().findings.volatile_expression = "generated column \"t.stamp\"";
  const std::string refused =
      "unsupported: legacy catalog recovery required: generated column \"t.stamp\"; only DROP INDEX, DROP TABLE, or "
      "ALTER TABLE DROP COLUMN is allowed until every volatile persisted expression is removed";
  // Transaction control and a real change of zone are refused too, not just queries and writes.
  // SET TIME ZONE DEFAULT passes below because the zone is already the default.
  for (const char* text : {"SELECT 1", "INSERT INTO t VALUES (1, 'a')", "BEGIN", "SAVEPOINT a",
                           "SET TIME ZONE 'Europe/Paris'"})
    EXPECT_EQ(error_text(conn->execute(text)), refused) << text;
  ASSERT_SQL_OK(conn->execute("SET TIME ZONE DEFAULT"));  // unchanged
  EXPECT_EQ(error_text(conn->execute("COMMIT")), "no active transaction");  // dispatched
  const SessionState::RecoveryStatement insert{"INSERT INTO t VALUES (1, 'a')", {}};
  // The batch entry point applies the same rule as execute(): an INSERT gets the same refusal, and
  // the failed batch leaves no transaction open.
  auto batch = conn->session().execute_recovery_batch(*db, std::span(&insert, 1));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().text(), refused);
  EXPECT_TRUE(conn->session().txn.is_none());
  ASSERT_SQL_OK(conn->execute("DROP TABLE t"));
}

// The connections are all open at the same time, so an id taken from something they share, such as
// the database, would fail here.
TEST_F(ConnectionTest, ConnectionsGetDistinctIds) {
  auto a = second();
  auto b = second();
  EXPECT_NE(a->session().connection_id(), b->session().connection_id());
  EXPECT_NE(a->session().connection_id(), conn->session().connection_id());
}

}  // namespace
}  // namespace quorvel::sql::session_test
