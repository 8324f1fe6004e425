// Savepoints: rolling back restores the trees, the catalog and the allocator,
// and clears a latch set after the savepoint.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

struct Marker final : txn::DeferredFkCheck {
  explicit Marker(int v) : value(v) {}
  int value;
};

bool freed_contains(const txn::WriteTxn& t, PageId id) {
  return std::find(t.allocator.freed.begin(), t.allocator.freed.end(), id) != t.allocator.freed.end();
}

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

}  // namespace
}  // namespace quorvel::storage_test
