// Joins whose right table is far larger than their left rows read that table
// a chunk at a time, and a large driving table beside small joined ones is
// read a chunk at a time too: the same rows in the same order as the whole-table join
// (checked against the same statements inside a write transaction, which
// reads inputs whole), with NULL extension, tied and NULL keys, residual ON
// terms and WHERE terms on either side; a small working-memory limit no
// longer stops them, while matches beyond it still fail the statement. A
// large driving table's leaves are loaded on the pool: the rows are those of
// one thread, and a leaf that fails its check fails the join as it fails a
// one-thread scan.
#include <fstream>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "crypto/page_cipher.h"
#include "database/builder.h"
#include "sql/exec/join/join_driver.h"
#include "sql/exec/scan/fused_walk.h"
#include "sql/session/session_state.h"
#include "sql/session/work_memory.h"
#include "sql_exec/join_fixture.h"

namespace quorvel::sql {
namespace {

class JoinStream : public SqlConnFixture {
 protected:
  static constexpr int kBigRows = static_cast<int>(kStreamMinimumRows) + 4000;

  JoinStream() {
    ok("CREATE TABLE s (id INTEGER PRIMARY KEY, k INTEGER, t TEXT, f INTEGER)");
    ok("CREATE TABLE b (id INTEGER PRIMARY KEY, k INTEGER, t TEXT, v INTEGER)");
    ok("BEGIN");
    // Keys scattered over the table, each on about two rows, some NULL.
    std::string sql;
    for (int i = 1; i <= kBigRows; ++i) {
      const int k = i * 7919 % 35011;
      sql += fmt::format("{}({}, {}, {}, {})", sql.empty() ? "INSERT INTO b VALUES " : ", ", i,
                         i % 97 == 0 ? "NULL" : std::to_string(k), i % 97 == 0 ? "NULL" : fmt::format("'key{}'", k),
                         i % 10);
      if (i % 2000 == 0 || i == kBigRows) {
        ok(sql);
        sql.clear();
      }
    }
    // 60 left rows: a NULL key and keys without partners among them.
    for (int i = 1; i <= 60; ++i) {
      const int k = i * 613 % 36000;
      ok(fmt::format("INSERT INTO s VALUES ({}, {}, {}, {})", i, i == 17 ? "NULL" : std::to_string(k),
                     i == 17 ? "NULL" : fmt::format("'key{}'", k), i % 3));
    }
    ok("COMMIT");
  }
  void limit(std::uint64_t bytes) { conn_->session().work_memory = bytes; }
  // The rows of `sql` read in a snapshot (cached and uncached) equal those
  // read inside a write transaction, in order.
  void agree(const std::string& sql) {
    ok("BEGIN");
    const std::string want = script(sql);
    ok("ROLLBACK");
    EXPECT_NE(want.find("Integer"), std::string::npos) << sql << ": " << want;
    EXPECT_EQ(script(sql), want) << sql;
    EXPECT_EQ(run(sql), want) << sql << " (cached statement)";
  }
};

const char* const kJoinShapes[] = {
    "SELECT s.id, b.id, b.v FROM s JOIN b ON s.k = b.k",
    "SELECT s.id, b.id, b.v FROM s LEFT JOIN b ON s.k = b.k",
    "SELECT s.id, b.id FROM s JOIN b ON b.t = s.t WHERE s.f = 1",
    "SELECT s.id, b.id FROM s LEFT JOIN b ON s.t = b.t",
    "SELECT s.id, b.id FROM s LEFT JOIN b ON s.k = b.k AND b.v > 3",
    "SELECT s.id, b.id, b.v FROM s JOIN b ON s.k = b.k WHERE b.v < 5 AND s.f <> 2",
    "SELECT s.id, b.id FROM s LEFT JOIN b ON s.k = b.k AND s.f = b.v WHERE b.id > 20000 OR b.id IS NULL",
    "SELECT s.id, b.id FROM s JOIN b ON s.k = b.k WHERE b.id BETWEEN 10000 AND 50000",
    "SELECT s.id, b.id, u.id FROM s JOIN b ON s.k = b.k LEFT JOIN s u ON u.f = b.v",
    "SELECT * FROM s JOIN b ON s.k = b.k",
    "SELECT COUNT(*), SUM(b.v) FROM s JOIN b ON s.f = b.v",
    "SELECT s.id, b.id FROM s, b WHERE s.k = b.k AND s.id < 30",
    // The large table drives: it is read a chunk at a time against the small one.
    "SELECT b.id, s.id FROM b JOIN s ON b.k = s.k",
    "SELECT b.id, s.id, s.f FROM b LEFT JOIN s ON b.k = s.k AND s.f <> 1 WHERE b.v = 3",
    "SELECT COUNT(*), SUM(s.f), MAX(b.id) FROM b JOIN s ON b.t = s.t",
    "SELECT b.id, s.id, u.id FROM b JOIN s ON b.k = s.k LEFT JOIN s u ON u.id = b.v + 10",
    "SELECT b.id, s.id FROM b JOIN s ON b.k = s.k WHERE s.f = 1",
    "SELECT b.id, b.v FROM b, s WHERE b.k = s.k AND b.id > 30000",
    "SELECT COUNT(*), MIN(s.id) FROM b JOIN s ON b.k = s.k WHERE b.v = 11",
};

TEST_F(JoinStream, ChunkedRightInputsGiveTheWholeReadsRows) {
  for (const char* c : kJoinShapes) agree(c);
}

TEST_F(JoinStream, DrivingReadsNarrowedToTheJoinedKeysKeepEveryPartner) {
  // The INNER form reads b through `k IN (keys of s with f = 1)`, tested on
  // the stored bytes; the LEFT form reads b whole. NULL keys join nothing.
  const std::string narrowed = script("SELECT b.id, s.id FROM b JOIN s ON b.k = s.k WHERE s.f = 1");
  EXPECT_NE(narrowed.find("Integer"), std::string::npos);
  EXPECT_EQ(narrowed, script("SELECT b.id, s.id FROM b LEFT JOIN s ON b.k = s.k AND s.f = 1 WHERE s.id IS NOT NULL"));
  EXPECT_EQ(run("SELECT b.id, s.id FROM b JOIN s ON b.k = s.k WHERE s.f = 1"), narrowed);
}

TEST_F(JoinStream, NarrowedDrivingReadsOverEveryKeySetShape) {
  // Key sets of a few integers (tested through a bitmap), of a span too wide
  // for one (searched), with negatives, zero and NULL keys: the same rows as
  // the LEFT form, which reads b whole.
  ok("CREATE TABLE w (id INTEGER PRIMARY KEY, k INTEGER, f INTEGER)");
  ok("INSERT INTO w VALUES (1, -5, 1), (2, 0, 1), (3, 613, 1), (4, 9000000000000000000, 2), (5, NULL, 1), "
     "(6, 1226, 2), (7, 35010, 1), (8, -9000000000000000000, 3), (9, 7919, 3)");
  for (const char* filter : {"w.f = 1", "w.f = 2", "w.f >= 1", "w.f = 3"}) {
    const std::string sql = fmt::format("SELECT b.id, w.id FROM b JOIN w ON b.k = w.k WHERE {}", filter);
    const std::string want =
        script(fmt::format("SELECT b.id, w.id FROM b LEFT JOIN w ON b.k = w.k AND {} WHERE w.id IS NOT NULL", filter));
    EXPECT_NE(want.find("Integer"), std::string::npos) << filter;
    EXPECT_EQ(script(sql), want) << filter;
    EXPECT_EQ(run(sql), want) << filter << " (cached statement)";
  }
}

TEST_F(JoinStream, TheLargeSideIsNotHeldWhole) {
  const std::string sql = "SELECT s.id, b.id, b.v FROM s JOIN b ON s.t = b.t WHERE s.f = 1";
  const std::string want = script(sql);
  // Hashing the whole right table would take several MB; its matches take a few KB.
  limit(1 << 20);
  EXPECT_EQ(script(sql), want);
  EXPECT_EQ(run(sql), want);
  // Matches beyond the limit are still charged: 60 left rows meet about a third of b each.
  const std::string over = fmt::format(
      "error: invalid value: statement needs more working memory than the work_memory setting allows ({} bytes)",
      1 << 20);
  EXPECT_EQ(script("SELECT COUNT(*) FROM s JOIN b ON s.f = b.v"), over);
  EXPECT_EQ(run("SELECT COUNT(*) FROM s JOIN b ON s.f = b.v"), over);
  EXPECT_EQ(current_work_memory(), nullptr);
}

// The driving table is read in shards on the pool: one thread gives the same
// rows and the same working-memory failure, and a damaged leaf that a pool thread loads fails the join with the
// error a plain one-thread scan of the table gives.
TEST_F(JoinStream, PooledDrivingReadsMatchOneThread) {
  const char* const driving[] = {
      "SELECT b.id, s.id FROM b JOIN s ON b.k = s.k",
      "SELECT b.id, s.id, s.f FROM b LEFT JOIN s ON b.k = s.k AND s.f <> 1 WHERE b.v = 3",
      "SELECT b.id, s.id FROM b JOIN s ON b.k = s.k WHERE s.f = 1",
      "SELECT COUNT(*), SUM(s.f), MAX(b.id) FROM b JOIN s ON b.t = s.t",
  };
  tbb::task_arena one_thread(1);
  auto alone = [&](auto&& f) { return one_thread.execute([&] { return f(); }); };
  for (const char* sql : driving) {
    const std::string want = alone([&] { return script(sql); });
    EXPECT_NE(want.find("Integer"), std::string::npos) << sql;
    EXPECT_EQ(script(sql), want) << sql;
    EXPECT_EQ(run(sql), want) << sql << " (cached statement)";
  }
  // The steps run on the statement's thread, whose working memory they
  // charge: about 400,000 matches pass the limit however many threads read.
  limit(1 << 20);
  const std::string over = fmt::format(
      "error: invalid value: statement needs more working memory than the work_memory setting allows ({} bytes)",
      1 << 20);
  const char* const wide = "SELECT b.id, s.id FROM b JOIN s ON b.v = s.f";
  EXPECT_EQ(script(wide), over);
  EXPECT_EQ(run(wide), over);
  EXPECT_EQ(alone([&] { return script(wide); }), over);
  limit(std::uint64_t{1} << 40);

  // A leaf the walk knows only by id, past the first shards, is loaded by a
  // shard's own thread.
  std::optional<core::PageId> damaged;
  std::size_t leaves = 0;
  {
    txn::ReadTxn snap = core_->begin_read();
    LeafWalk walk(snap);
    ASSERT_TRUE(load_leaves(walk, "b"));
    LeafShard shard;
    for (;;) {
      auto more = next_leaf_shard(walk, shard);
      ASSERT_TRUE(more);
      if (!*more) break;
      leaves += shard.leaves.size();
      for (std::size_t i = 0; i < shard.leaves.size() && !damaged && shard.index >= 9; ++i) {
        if (!shard.leaves[i]) damaged = shard.ids[i];
      }
    }
  }
  ASSERT_GE(leaves, kParallelLeafMinimum * 5 / 4);
  ASSERT_TRUE(damaged);
  conn_.reset();
  core_.reset();
  const std::string path = dir_ + "/db.qv";
  {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(crypto::page_offset(*damaged) + 1000));
    f.put('\x5a');
  }
  ASSERT_NO_FATAL_FAILURE(reopen());
  // The general pipeline's full scan (a WHERE no scan tests on stored bytes) reads on one thread.
  const std::string want = script("SELECT id FROM b WHERE length(t) > 0");
  EXPECT_NE(want.find(fmt::format("{}", *damaged)), std::string::npos) << want;
  for (const char* sql : driving) {
    EXPECT_EQ(script(sql), want) << sql;
    EXPECT_EQ(run(sql), want) << sql << " (cached statement)";
    EXPECT_EQ(alone([&] { return script(sql); }), want) << sql << " (one thread)";
  }
}

}  // namespace
}  // namespace quorvel::sql
