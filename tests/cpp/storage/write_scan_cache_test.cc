// Cached single-table scans: the leaf list is reused for the same committed
// state only, rows come in key order, and every cell read is counted.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "buffer/btree.h"
#include "txn/scan_cache.h"
#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Rows go into a vector in the order they arrive, so that the tests can check positions as well as
// contents. An error from the scan is passed on and the partial rows are dropped.
core::DbResult<Rows> collect(txn::ReadTxn& r, txn::LeafListCache& cache, const std::string& table) {
  Rows rows;
  auto s = txn::collect_cached_entries(r, cache, table, [&](Bytes k, Bytes v) -> core::DbStatus {
    rows.emplace_back(sv(k), sv(v));
    return {};
  });
  if (!s) return core::fail(s.error());
  return rows;
}

TEST(CachedScan, LeafListReusedForTheSameCommittedStateOnly) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  for (int i = 0; i < 2000; ++i) {
    // Row 7 is too large to stay in its leaf and goes to an overflow chain; the others are stored
    // inline.
    ASSERT_OK(db.t().insert("t", bv(fmt::format("k{:05d}", i)), bv(i == 7 ? blob(5000) : blob(40, i)), true));
  }
  db.commit();
  txn::LeafListCache cache;

  txn::ReadTxn first = db.m->begin_read();
  auto a = collect(first, cache, "t");
  ASSERT_OK(a);
  ASSERT_EQ(a->size(), 2000u);
  EXPECT_EQ((*a)[7].second, blob(5000));
  EXPECT_EQ(cache.cached_generation(), first.generation());
  // Counts the pages this snapshot needed for a full walk, branch pages included, as the yardstick
  // for the cached scan.
  const std::size_t walked = first.cached_pages();

  // Same state: only the leaves (and the chain) are touched, no branch page.
  txn::ReadTxn second = db.m->begin_read();
  auto b = collect(second, cache, "t");
  ASSERT_OK(b);
  EXPECT_EQ(*b, *a);
  EXPECT_LT(second.cached_pages(), walked);

  // After a commit the tree is walked again.
  ASSERT_OK(db.t().insert("t", bv("k99999"), bv("new"), true));
  db.commit();
  // A new snapshot is needed to see the commit; the earlier two stay on the state they were opened
  // at.
  txn::ReadTxn third = db.m->begin_read();
  auto c = collect(third, cache, "t");
  ASSERT_OK(c);
  EXPECT_EQ(c->size(), 2001u);
  // k99999 sorts after k01999, so the new row has to come last.
  EXPECT_EQ(c->back().second, "new");
  EXPECT_EQ(cache.cached_generation(), third.generation());
  EXPECT_NE(third.generation(), first.generation());

  // The streaming form starts on the first entry.
  auto start = txn::open_cached_scan(third, "t");
  ASSERT_OK(start);
  auto e = start->cursor.entry(third);
  ASSERT_OK(e);
  EXPECT_EQ(sv(e->key), "k00000");
  EXPECT_EQ(txn::open_cached_scan(third, "nope").error(), DbError::table_not_found("nope"));
}

TEST(CachedScan, CountsEveryCellIncludingTombstones) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("empty"));
  ASSERT_OK(db.t().create_table("dead"));
  auto& st = *db.t().table("dead");
  for (int i = 0; i < 5; ++i) {
    const std::string k = fmt::format("d{}", i);
    buffer::TreePath path;
    // Tombstones are written straight into the tree. The path found here leads the insert to its
    // leaf, and it is looked up afresh per key because the previous insert may have changed the
    // tree.
    auto leaf = buffer::BTree::locate_leaf_for_write(db.t().pages, *db.t().manager, st.root, bv(k), path);
    ASSERT_OK(buffer::BTree::insert_descend(st, db.t().pages, db.t().allocator, db.t().write_id, bv(k),
                                            page::ValueType::Tombstone, Bytes(), path, *leaf, std::nullopt));
  }
  db.commit();
  auto guard = txn::push_access_counter(*db.m);
  txn::LeafListCache cache;
  txn::ReadTxn r = db.m->begin_read();
  auto none = collect(r, cache, "empty");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The counter runs on through the rest of the test, so the values checked are totals: 0 here,
  // then 5, then 8.
  EXPECT_EQ(guard.value(), 0u);
  txn::LeafListCache cache2;
  auto dead = collect(r, cache2, "dead");
  ASSERT_OK(dead);
  EXPECT_TRUE(dead->empty());
  // The five tombstones are read and counted although none reaches the callback.
  EXPECT_EQ(guard.value(), 5u);

  // A failing decoder ends the collection; the cells read so far still count.
  struct DecodeError {
    std::string text;
    DecodeError(std::string t) : text(std::move(t)) {}     // NOLINT
    // Lets the scan report its own storage errors in the decoder's error type.
    DecodeError(const DbError& e) : text(e.text()) {}      // NOLINT
  };
  ASSERT_OK(db.t().ensure_table("empty"));
  for (int i = 0; i < 10; ++i) ASSERT_OK(db.t().insert("empty", bv(std::to_string(i)), bv("v"), true));
  db.commit();
  txn::ReadTxn r2 = db.m->begin_read();
  int calls = 0;
  auto failed = txn::collect_cached_entries<DecodeError>(r2, cache, "empty", [&](Bytes, Bytes)
                                                                                 -> std::expected<void, DecodeError> {
    if (++calls == 3) return std::unexpected(DecodeError("cannot decode"));
    return {};
  });
  EXPECT_EQ(failed.error().text, "cannot decode");
  // Five tombstones from before plus three cells now: the cell whose decoding failed counts, the
  // seven after it are never read.
  EXPECT_EQ(guard.value(), 8u);
  // A cancelled snapshot reads nothing.
  r2.cancel = std::make_shared<core::CancelToken>();
  // The token is attached to a snapshot already in use and still stops its next scan.
  r2.cancel->cancel();
  EXPECT_EQ(collect(r2, cache, "empty").error(), DbError::interrupted());
}

}  // namespace
}  // namespace quorvel::storage_test
