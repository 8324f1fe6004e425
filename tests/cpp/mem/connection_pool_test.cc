// The engine's idle connections: what goes back, and what a reused one sees.
#include "mem/core/statement.h"
#include "mem_fixture.h"

namespace quorvel::mem::testing {
namespace {

class ConnectionPoolTest : public MemDb {};

TEST_F(ConnectionPoolTest, ACleanConnectionIsReusedAndOneLeftInATransactionIsClosed) {
  auto engine = open_engine();
  ConnectionPool& pool = engine->connections();
  sql::Connection* first = nullptr;
  {
    auto c = open_connection(*engine);
    ASSERT_TRUE(c);
    // Kept only so its address can be compared later. The handle `c` still owns the connection, so
    // nothing reads through this pointer once the scope has ended.
    first = c->get();
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    auto c = open_connection(*engine);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->get(), first);
    EXPECT_EQ(pool.idle(), 0u);
    // The transaction is never committed, so the row can turn up later only if closing the
    // connection did not roll it back.
    ASSERT_TRUE(execute(**c, "BEGIN"));
    ASSERT_TRUE(execute(**c, "INSERT INTO memory_meta (key, value) VALUES ('left_open', 1)"));
  }
  // Dropped inside its transaction: closed, and what it wrote rolled back.
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(rows("SELECT value FROM memory_meta WHERE key = 'left_open'"), "");
  auto c = open_connection(*engine);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->in_transaction());
}

TEST_F(ConnectionPoolTest, AReusedConnectionSeesTablesCreatedMeanwhile) {
  auto engine = open_engine();
  { ASSERT_TRUE(open_connection(*engine)); }
  // Makes sure that a connection older than the table is waiting; otherwise the check below could
  // pass on a freshly opened one.
  ASSERT_EQ(engine->connections().idle(), 1u);
  ok("CREATE TABLE made_elsewhere (id INTEGER PRIMARY KEY)");
  auto c = open_connection(*engine);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->table_schema("made_elsewhere").has_value());
}

TEST_F(ConnectionPoolTest, AConnectionReturnedAfterItsEngineIsGoneIsClosed) {
  auto engine = open_engine();
  auto c = open_connection(*engine);
  ASSERT_TRUE(c);
  // Watches the pool without keeping it alive. The handle `c` is still out when the engine goes,
  // so expired() also shows that a handle does not own its pool.
  std::weak_ptr<ConnectionPool> pool = engine->connections().weak_from_this();
  engine.reset();
  EXPECT_TRUE(pool.expired());
  // Returned after its engine: simply closed.
  c->reset();
}

}  // namespace
}  // namespace quorvel::mem::testing
