// Savepoints: rolling back restores the trees, the catalog and the allocator,
// and clears a latch set after the savepoint.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "txn/integrity.h"
#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

struct Marker final : txn::DeferredFkCheck {
  explicit Marker(int v) : value(v) {}
  int value;
};

struct Savepoints : ::testing::Test {
  WriteDb db;
  txn::WriteTxn& t() { return db.t(); }
  void SetUp() override {
    ASSERT_OK(t().create_table("t"));
    for (int i = 0; i < 200; ++i) ASSERT_OK(t().insert("t", bv(fmt::format("k{:04d}", i)), bv(blob(50, i)), true));
    db.commit();
    ASSERT_OK(t().ensure_table("t"));
  }
};

TEST_F(Savepoints, RollbackUndoesInsertsAndRewindsTheAllocator) {
  const txn::TableState before = *t().table("t");
  const std::uint64_t mutations = t().mutation_count;
  t().push_deferred_fk_check(std::make_unique<Marker>(1));
  auto sp = t().savepoint();
  ASSERT_OK(sp);
  const core::TxnId id_before = t().write_id;
  EXPECT_NE(id_before, t().base_id);

  const std::size_t mark = t().allocator.allocated.size();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_OK(t().insert("t", bv(fmt::format("n{:04d}", i)), bv(blob(i % 10 == 0 ? 3000 : 40, i)), true));
  }
  t().push_deferred_fk_check(std::make_unique<Marker>(2));
  t().side_map["t"] = "n0001";
  ASSERT_GT(t().allocator.allocated.size(), mark);
  const PageId first_new = t().allocator.allocated[mark];
  const std::vector<PageId> made(t().allocator.allocated.begin() + static_cast<std::ptrdiff_t>(mark),
                                 t().allocator.allocated.end());

  ASSERT_OK(t().rollback_to(std::move(*sp)));
  const txn::TableState& after = *t().table("t");
  EXPECT_EQ(after.root, before.root);
  EXPECT_EQ(after.depth, before.depth);
  EXPECT_EQ(after.entry_count, before.entry_count);
  EXPECT_EQ(t().mutation_count, mutations);
  for (PageId p : made) EXPECT_FALSE(t().pages.contains(p)) << p;
  EXPECT_TRUE(t().side_map.empty());
  ASSERT_EQ(t().deferred_fk_checks.size(), 1u);
  EXPECT_EQ(static_cast<Marker&>(*t().deferred_fk_checks[0]).value, 1);
  EXPECT_NE(t().write_id, id_before);
  EXPECT_EQ(t().allocator.allocated.size(), mark);
  EXPECT_EQ(db.rows("t").size(), 200u);
  // The ids handed out since the savepoint are handed out again.
  ASSERT_OK(t().insert("t", bv("n0000"), bv("1"), true));
  ASSERT_GT(t().allocator.allocated.size(), mark);
  EXPECT_EQ(t().allocator.allocated[mark], first_new);
  db.commit();
  auto rows = db.committed_rows("t");
  EXPECT_EQ(rows.size(), 201u);
  EXPECT_EQ(rows["n0000"], "1");
  EXPECT_FALSE(rows.contains("n0001"));
}

// Rolling back to an earlier savepoint discards the later ones for good, also
// once the transaction has allocated past their marks again; the earlier one
// and savepoints made afterwards stay usable.
TEST_F(Savepoints, ASavepointDiscardedByAnEarlierRollbackStaysRefused) {
  auto fill = [&](const char* prefix) {
    for (int i = 0; i < 300; ++i) ASSERT_OK(t().insert("t", bv(fmt::format("{}{:04d}", prefix, i)), bv(blob(60, i)), true));
  };
  auto sp1 = t().savepoint();
  ASSERT_OK(sp1);
  fill("a");
  auto sp2 = t().savepoint();
  ASSERT_OK(sp2);
  fill("b");
  ASSERT_OK(t().rollback_to(*sp1));
  fill("c");  // allocates past sp2's mark again
  auto stale = t().rollback_to(*sp2);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().text().find("invalidated by a rollback"), std::string::npos) << stale.error().text();
  auto sp3 = t().savepoint();
  ASSERT_OK(sp3);
  fill("d");
  ASSERT_OK(t().rollback_to(*sp3));
  ASSERT_OK(t().rollback_to(*sp1));
  db.commit();
  EXPECT_EQ(db.committed_rows("t").size(), 200u);
}

TEST_F(Savepoints, RollbackRestoresDroppedAndForgetsCreatedTables) {
  const PageId root = t().table("t")->root;
  const bool dirty = t().catalog_dirty;
  auto sp = t().savepoint();
  ASSERT_OK(sp);
  ASSERT_OK(t().drop_table("t"));
  ASSERT_OK(t().create_table("fresh"));
  EXPECT_TRUE(freed_contains(t(), root));
  ASSERT_OK(t().rollback_to(std::move(*sp)));

  ASSERT_TRUE(t().tables.contains("t"));
  EXPECT_EQ(t().table("t")->root, root);
  EXPECT_FALSE(freed_contains(t(), root));
  EXPECT_FALSE(t().tables.contains("fresh"));
  EXPECT_EQ(t().catalog_dirty, dirty);
  auto rec = t().catalog_lookup(t().catalog->root, bv("t"));
  ASSERT_OK(rec);
  EXPECT_TRUE(rec->has_value());
  EXPECT_EQ(t().ensure_table("fresh").error(), DbError::table_not_found("fresh"));
  db.commit();
  EXPECT_EQ(db.committed_rows("t").size(), 200u);
}

TEST_F(Savepoints, RollbackClearsALaterLatch) {
  auto sp = t().savepoint();
  ASSERT_OK(sp);
  ASSERT_OK(t().insert("t", bv("k0001"), bv(blob(9000)), true));
  t().status = txn::kStatusFailed;  // as a failed statement leaves it
  EXPECT_EQ(t().insert("t", bv("x"), bv("y"), true).error(), DbError::transaction_failed());
  // Savepoints are taken and used whatever the latch says.
  auto late = t().savepoint();
  ASSERT_OK(late);
  EXPECT_EQ(late->status, txn::kStatusFailed);
  ASSERT_OK(t().rollback_to(std::move(*sp)));
  EXPECT_EQ(t().status, txn::kStatusHealthy);
  // The later savepoint is obsolete now: refused, nothing changes.
  const core::TxnId id = t().write_id;
  EXPECT_FALSE(t().rollback_to(std::move(*late)).has_value());
  EXPECT_EQ(t().write_id, id);
  EXPECT_EQ(t().status, txn::kStatusHealthy);
  ASSERT_OK(t().insert("t", bv("x"), bv("y"), true));
}

TEST_F(Savepoints, APageChangedOnBothSidesIsCopiedAgain) {
  ASSERT_OK(t().insert("t", bv("k0000"), bv("a"), true));
  const PageId leaf1 = *t().find_leaf(t().table("t")->root, bv("k0000"));
  ASSERT_OK(t().insert("t", bv("k0000"), bv("b"), true));
  EXPECT_EQ(*t().find_leaf(t().table("t")->root, bv("k0000")), leaf1);  // own page: changed in place
  auto sp = t().savepoint();
  ASSERT_OK(sp);
  ASSERT_OK(t().insert("t", bv("k0000"), bv("c"), true));
  const PageId leaf2 = *t().find_leaf(t().table("t")->root, bv("k0000"));
  EXPECT_NE(leaf2, leaf1);
  ASSERT_OK(t().rollback_to(std::move(*sp)));
  EXPECT_EQ(db.rows("t")["k0000"], "b");
  EXPECT_EQ(*t().find_leaf(t().table("t")->root, bv("k0000")), leaf1);
}

// The committed file after the transaction: every page accounted for once,
// nothing referenced twice.
void expect_clean_file(WriteDb& db) {
  db.w.reset();
  auto r = txn::integrity_check(*db.m, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  for (const auto& i : r->issues) ADD_FAILURE() << txn::integrity_issue_kind_name(i.kind()) << ": " << i.message();
  db.begin();
}

// A statement as the SQL layer runs it: a savepoint, a row rewritten in "t"
// and its entry moved in the "ix" table (as a secondary index would), then
// the savepoint released.
void released_statement(txn::WriteTxn& t, int n) {
  auto sp = t.savepoint();
  ASSERT_OK(sp);
  const int row = (n * 37) % 200;
  ASSERT_OK(t.insert("t", bv(fmt::format("k{:04d}", row)), bv(blob(50, static_cast<std::uint32_t>(n))), true));
  ASSERT_OK(t.delete_key("ix", bv(fmt::format("{:06d}-{:04d}", n - 1, (row + 163) % 200))));
  ASSERT_OK(t.insert("ix", bv(fmt::format("{:06d}-{:04d}", n, row)), bv(""), true));
  ASSERT_OK(t.release(std::move(*sp)));
}

// Many savepoint, change, release cycles in one transaction: the copies each
// cycle replaces leave the page map and their ids are handed out again, so
// neither the page map nor the file grows with the number of cycles. The
// same holds under an enclosing savepoint that stays open, released or not.
TEST_F(Savepoints, ReleasedSavepointsKeepTheTransactionBounded) {
  enum class Outer { None, Open, DroppedUnreleased };
  for (const Outer outer : {Outer::None, Outer::Open, Outer::DroppedUnreleased}) {
    SCOPED_TRACE(static_cast<int>(outer));
    WriteDb fresh;
    WriteDb& d = fresh;
    txn::WriteTxn& w = d.t();
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.create_table("ix"));
    for (int i = 0; i < 200; ++i) ASSERT_OK(w.insert("t", bv(fmt::format("k{:04d}", i)), bv(blob(50, i)), true));
    ASSERT_OK(w.insert("ix", bv(fmt::format("{:06d}-{:04d}", 0, 0)), bv(""), true));
    d.commit();
    txn::WriteTxn& tx = d.t();
    std::optional<txn::TxnSavepoint> kept;
    if (outer != Outer::None) {
      auto sp = tx.savepoint();
      ASSERT_OK(sp);
      if (outer == Outer::Open) kept = std::move(*sp);
    }
    constexpr int kWarm = 300;
    constexpr int kCycles = 6000;
    std::size_t pages_warm = 0;
    std::uint32_t hwm_warm = 0;
    std::size_t freed_warm = 0;
    for (int n = 1; n <= kCycles; ++n) {
      released_statement(tx, n);
      if (HasFatalFailure()) return;
      if (n == kWarm) {
        pages_warm = tx.pages.size();
        hwm_warm = tx.allocator.high_water_mark;
        freed_warm = tx.allocator.freed.size();
      }
    }
    // Twenty times the cycles after the warm-up: only the tree's own growth
    // (the ix table's keys all sort to its end) may show.
    EXPECT_LE(tx.pages.size(), pages_warm + pages_warm / 4) << pages_warm;
    EXPECT_LE(tx.allocator.high_water_mark, hwm_warm + hwm_warm / 4) << hwm_warm;
    EXPECT_LE(tx.allocator.freed.size(), freed_warm + 8) << freed_warm;
    // The savepoint bookkeeping does not grow with the cycles either.
    EXPECT_LE(tx.dead_savepoints.size(), 2u);
    EXPECT_LE(tx.open_savepoints.size(), 1u);

    std::map<std::string, std::string> expect = d.rows("t");
    kept.reset();
    d.commit();
    EXPECT_EQ(d.committed_rows("t"), expect);
    EXPECT_EQ(d.committed_rows("ix").size(), 1u);
    expect_clean_file(d);
    // The next transaction starts from the file that commit left.
    for (int n = kCycles + 1; n <= kCycles + 50; ++n) {
      released_statement(d.t(), n);
      if (HasFatalFailure()) return;
    }
    expect = d.rows("t");
    d.commit();
    EXPECT_EQ(d.committed_rows("t"), expect);
    expect_clean_file(d);
  }
}

// Inner savepoints released (and some rolled back) never touch what an
// enclosing savepoint returns to: the rollback restores exactly its trees and
// allocator, and the transaction commits cleanly after it.
TEST_F(Savepoints, RollbackToAnOuterSavepointAfterInnerReleases) {
  ASSERT_OK(t().create_table("ix"));
  for (int n = 1; n <= 40; ++n) released_statement(t(), n);
  const std::map<std::string, std::string> rows_t = db.rows("t");
  const std::map<std::string, std::string> rows_ix = db.rows("ix");
  const txn::TableState state = *t().table("t");
  const std::uint32_t hwm = t().allocator.high_water_mark;
  const std::size_t freed = t().allocator.freed.size();
  auto outer = t().savepoint();
  ASSERT_OK(outer);

  for (int n = 41; n <= 400; ++n) {
    if (n % 50 == 0) {
      // A statement that fails after nested statements succeeded in it.
      auto stmt = t().savepoint();
      ASSERT_OK(stmt);
      released_statement(t(), n);
      ASSERT_OK(t().insert("t", bv("gone"), bv(blob(5000, n)), true));
      ASSERT_OK(t().rollback_to(std::move(*stmt)));
      continue;
    }
    released_statement(t(), n);
  }
  EXPECT_NE(db.rows("t"), rows_t);
  ASSERT_OK(t().rollback_to(std::move(*outer)));
  EXPECT_EQ(db.rows("t"), rows_t);
  EXPECT_EQ(db.rows("ix"), rows_ix);
  EXPECT_EQ(t().table("t")->root, state.root);
  EXPECT_EQ(t().table("t")->entry_count, state.entry_count);
  EXPECT_EQ(t().allocator.high_water_mark, hwm);
  EXPECT_EQ(t().allocator.freed.size(), freed);

  for (int n = 401; n <= 420; ++n) released_statement(t(), n);
  const std::map<std::string, std::string> final_rows = db.rows("t");
  db.commit();
  EXPECT_EQ(db.committed_rows("t"), final_rows);
  expect_clean_file(db);
}

// Releasing a savepoint uses it up and makes every later one obsolete; an
// earlier one stays usable.
TEST_F(Savepoints, ReleaseDiscardsTheLaterSavepoints) {
  auto first = t().savepoint();
  ASSERT_OK(first);
  ASSERT_OK(t().insert("t", bv("a"), bv("1"), true));
  auto second = t().savepoint();
  ASSERT_OK(second);
  ASSERT_OK(t().insert("t", bv("b"), bv("2"), true));
  auto third = t().savepoint();
  ASSERT_OK(third);
  ASSERT_OK(t().insert("t", bv("c"), bv("3"), true));
  ASSERT_OK(t().release(*second));
  EXPECT_FALSE(t().rollback_to(*third).has_value());
  EXPECT_FALSE(t().release(*third).has_value());
  EXPECT_FALSE(t().rollback_to(*second).has_value());
  EXPECT_TRUE(db.rows("t").contains("c"));
  ASSERT_OK(t().rollback_to(std::move(*first)));
  const auto rows = db.rows("t");
  EXPECT_EQ(rows.size(), 200u);
  EXPECT_FALSE(rows.contains("a"));
  db.commit();
  EXPECT_EQ(db.committed_rows("t").size(), 200u);
  expect_clean_file(db);
}

}  // namespace
}  // namespace quorvel::storage_test
