// CREATE INDEX CONCURRENTLY and REFRESH MATERIALIZED VIEW CONCURRENTLY in
// autocommit: entries and rows computed in a read snapshot, written in a
// short write transaction; entries recomputed when another writer committed
// in between. The engine's DDL services are wrapped here to count the phases.
#include "sql/session/concurrent_ddl.h"
#include "sql_exec/join_fixture.h"
#include "txn/read_txn.h"
#include "txn/write_txn.h"

namespace quorvel::sql {
namespace {

struct Observed {
  int prebuilds = 0;
  int installs_with_prebuilt = 0;
  int installs_recomputed = 0;
  int refresh_reads = 0;
  std::function<void()> between_phases;
};
Observed g_seen;

// Counting wrappers over the services the DDL registers with the engine.
const ConcurrentDdlServices* g_base = nullptr;

SqlResult<std::shared_ptr<void>> prebuild(txn::ReadTxn& snap, const TableSchema& table, const CreateIndexStmt& stmt) {
  auto built = g_base->prebuild_index(snap, table, stmt);
  if (built) ++g_seen.prebuilds;
  if (g_seen.between_phases) g_seen.between_phases();
  return built;
}

SqlResult<TableSchema> install(txn::WriteTxn& txn, const TableSchema& table, const CreateIndexStmt& stmt,
                               std::shared_ptr<void> prebuilt) {
  ++(prebuilt ? g_seen.installs_with_prebuilt : g_seen.installs_recomputed);
  return g_base->install_index(txn, table, stmt, std::move(prebuilt));
}

SqlResult<std::shared_ptr<void>> read_refresh(StatementContext& ctx, const RefreshMatviewStmt& stmt) {
  ++g_seen.refresh_reads;
  return g_base->read_refresh(ctx, stmt);
}

SqlResult<ExecutionResult> finish_refresh(txn::WriteTxn& txn, SchemaCache& cache, const RefreshMatviewStmt& stmt,
                                          std::shared_ptr<void> input) {
  return g_base->finish_refresh(txn, cache, stmt, std::move(input));
}

const ConcurrentDdlServices kServices{&prebuild, &install, &read_refresh, &finish_refresh};

class ConcurrentDdl : public SqlConnFixture {
 protected:
  ConcurrentDdl() {
    g_seen = Observed{};
    if (g_base == nullptr) g_base = concurrent_ddl_services();  // the engine's own, registered by the fixture
    register_concurrent_ddl_services(&kServices);
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
    ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 10)");
  }
  ~ConcurrentDdl() override { register_concurrent_ddl_services(g_base); }
  std::string err(std::string_view sql) {
    auto r = conn_->execute(sql);
    return r ? "ok" : r.error().text();
  }
};

TEST_F(ConcurrentDdl, IndexBuiltFromTheSnapshotOrRecomputed) {
  ok("CREATE INDEX CONCURRENTLY t_a ON t (a)");
  EXPECT_EQ(g_seen.prebuilds, 1);
  EXPECT_EQ(g_seen.installs_with_prebuilt, 1);
  EXPECT_EQ(rows("SELECT id FROM t WHERE a = 10 ORDER BY id"), "Integer(1)\nInteger(3)\n");

  EXPECT_EQ(err("CREATE INDEX CONCURRENTLY IF NOT EXISTS T_A ON t (a)"), "ok");
  EXPECT_EQ(err("CREATE INDEX CONCURRENTLY T_A ON t (a)"), "index 'T_A' already exists");
  EXPECT_EQ(err("CREATE INDEX CONCURRENTLY x ON missing (a)"), "table 'missing' not found");
  EXPECT_EQ(g_seen.prebuilds, 1);

  // Another connection commits between the phases: the entries are
  // recomputed in the write transaction and the new row is indexed.
  auto other = Connection::open(core_);
  ASSERT_TRUE(other);
  g_seen.between_phases = [&] { ASSERT_TRUE((*other)->execute("INSERT INTO t VALUES (4, 20)")); };
  ok("CREATE INDEX CONCURRENTLY t_a2 ON t (a, id)");
  EXPECT_EQ(g_seen.installs_recomputed, 1);
  EXPECT_EQ(rows("SELECT id FROM t WHERE a = 20 ORDER BY id"), "Integer(2)\nInteger(4)\n");
  EXPECT_EQ(rows("SELECT id FROM t WHERE a = 20 AND id > 2"), "Integer(4)\n");
  g_seen.between_phases = nullptr;

  // A UNIQUE index refuses duplicates and leaves nothing behind.
  EXPECT_EQ(err("CREATE UNIQUE INDEX CONCURRENTLY u ON t (a)").find("unique"), 0u);
  EXPECT_EQ(err("CREATE UNIQUE INDEX CONCURRENTLY u ON t (id)"), "ok");

  // Inside a transaction the ordinary executor runs, without the two phases.
  const int before = g_seen.prebuilds;
  ok("BEGIN");
  ok("CREATE INDEX CONCURRENTLY t_b ON t (id, a)");
  ok("COMMIT");
  EXPECT_EQ(g_seen.prebuilds, before);
  EXPECT_TRUE(conn_->table_schema("t")->find_index("t_b"));
}

TEST_F(ConcurrentDdl, MaterializedViewRefresh) {
  ok("CREATE MATERIALIZED VIEW empty AS SELECT id, a FROM t WITH NO DATA");
  EXPECT_EQ(err("REFRESH MATERIALIZED VIEW CONCURRENTLY empty"),
            "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view 'empty' is "
            "not populated");
  ok("CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t");
  EXPECT_EQ(err("REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: cannot refresh materialized view 'mv' concurrently \u2014 it requires a UNIQUE index");
  ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  ok("INSERT INTO t VALUES (5, 50)");
  const int before = g_seen.refresh_reads;
  ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(g_seen.refresh_reads, before + 1);
  EXPECT_EQ(rows("SELECT id, a FROM mv WHERE id = 5"), "Integer(5) Integer(50)\n");
}

}  // namespace
}  // namespace quorvel::sql
