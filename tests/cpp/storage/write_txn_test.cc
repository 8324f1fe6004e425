// The write transaction's delete entry point, failure latch and chain freeing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "page/overflow.h"
#include "tree_check.h"

namespace quorvel::storage_test {
namespace {

using core::DbError;
using page::Page;
using page::ValueType;

// Stages an overflow chain of `pages` pages starting at `first` in the transaction.
std::string stage_chain(txn::WriteTxn& t, PageId first, int pages, PageId loop_to = 0) {
  // Page ids run upward from `first`, and each page claims 10 bytes of data. The last page links
  // to `loop_to`: 0 ends the chain, while any page already in it makes a cycle.
  for (int i = 0; i < pages; ++i) {
    const PageId id = first + i;
    EXPECT_TRUE(buffer::place_new_page(t.pages, id, page::PageType::Overflow, t.write_id).has_value());
    auto b = buffer::page_make_mut(*t.pages.find(id));
    page::store_u32(*b + page::overflow::kDataLenOffset, 10);
    Page::set_right_child(*b, i + 1 < pages ? id + 1 : loop_to);
  }
  // The reference is eight bytes, the head page id and then the total length. Three pages from 900
  // give 900 and 30, which agrees with the 10 bytes set on each page.
  std::string ref(8, '\0');
  page::store_u32(reinterpret_cast<std::uint8_t*>(ref.data()), first);
  page::store_u32(reinterpret_cast<std::uint8_t*>(ref.data()) + 4, 10u * pages);
  return ref;
}

// Registers the fixture's tree under the name "t", because `delete_key` finds its tree by table
// name. Tests built on this must read state through `t()`, the entry the transaction itself
// changes.
struct NamedTable : TreeFixture {
  NamedTable() { txn->tables.emplace("t", tree()); }
  txn::TableState& t() { return *txn->table("t"); }
};

TEST(WriteTxnDelete, FastPathWithinOneLeaf) {
  TreeFixture f;
  for (int i = 0; i < 2000; ++i) f.put(fmt::format("k{:05d}", i), std::string(30, 'v'));
  f.commit();
  // The first delete after the commit has to descend, and it leaves behind the cached leaf and
  // path that the next deletes rely on.
  EXPECT_TRUE(f.del("k00100"));
  ASSERT_TRUE(f.tree().lookup_path.has_value());
  const PageId leaf = f.tree().lookup_leaf;
  // Taken after that descent, so any later rise in the count would mean the cached leaf was not
  // used.
  const int fetches = f.store.fetches;
  EXPECT_TRUE(f.del("k00101"));
  EXPECT_TRUE(f.del("k00102"));
  EXPECT_FALSE(f.del("k00101"));  // absent inside the cached leaf: nothing changes
  EXPECT_EQ(f.tree().lookup_leaf, leaf);
  EXPECT_EQ(f.store.fetches, fetches);  // no descent
  EXPECT_TRUE(f.del("k01999"));        // outside the cached leaf: located delete
  EXPECT_NE(f.tree().lookup_leaf, leaf);
  // Counts k00100, k00101, k00102 and k01999; the repeated delete of k00101 found nothing and adds
  // nothing.
  EXPECT_EQ(f.txn->mutation_count, 4u);
  // Emptying the cached leaf through the fast path removes it from the tree.
  const std::uint8_t* b = f.body(leaf);
  // Keys are copied out before any are deleted, since each delete changes the page body that `b`
  // points into.
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < Page::cell_count(b); ++i) keys.push_back(S(page::leaf_node::key_at(b, i)));
  // The cache now points at the leaf of k01999, so this delete must locate the old leaf again
  // before the loop can empty it through the cached path.
  EXPECT_TRUE(f.del(keys.front()));
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_TRUE(f.del(keys[i]));
  EXPECT_FALSE(f.tree().lookup_path.has_value());
  const TreeStats st = check_tree(f);
  // The four earlier deletes are subtracted separately because `keys` was collected after them and
  // no longer holds those entries.
  EXPECT_EQ(st.entries, 2000u - 4 - keys.size());
}

TEST(WriteTxnDelete, OverflowValueFreesItsChain) {
  NamedTable f;
  // The chain is built by hand and its reference inserted as a raw overflow cell, so the test
  // knows exactly which page ids must be freed.
  const std::string ref = stage_chain(*f.txn, 900, 3);
  auto& st = f.t();
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(f.txn->pages, f.store, st.root, B("big"), path);
  ASSERT_TRUE(buffer::BTree::insert_descend(st, f.txn->pages, f.txn->allocator, f.txn->write_id, B("big"),
                                            ValueType::Overflow, B(ref), path, *leaf, std::nullopt)
                  .has_value());
  // Deleting the key that the side map names for this table must also drop the entry, which is
  // checked below.
  f.txn->side_map["t"] = "big";
  auto r = f.txn->delete_key("t", B("big"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(f.txn->side_map.empty());
  const auto& freed = f.txn->allocator.freed;
  // The chain's pages are the last three freed, in link order from the head.
  EXPECT_EQ(std::vector<PageId>(freed.end() - 3, freed.end()), (std::vector<PageId>{900, 901, 902}));
  // A missing table is reported before anything changes, so the transaction stays healthy.
  EXPECT_EQ(f.txn->delete_key("nope", B("x")).error(), DbError::table_not_found("nope"));
  EXPECT_EQ(f.txn->status, txn::kStatusHealthy);
}

TEST(WriteTxnDelete, CorruptChainLatchesFailure) {
  NamedTable f;
  const std::string ref = stage_chain(*f.txn, 700, 2, 700);  // second page loops back to the first
  auto& st = f.t();
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(f.txn->pages, f.store, st.root, B("big"), path);
  ASSERT_TRUE(buffer::BTree::insert_descend(st, f.txn->pages, f.txn->allocator, f.txn->write_id, B("big"),
                                            ValueType::Overflow, B(ref), path, *leaf, std::nullopt)
                  .has_value());
  auto r = f.txn->delete_key("t", B("big"));
  // The walk goes 700, 701, 700 and stops at the second sight of 700, the page the message names.
  EXPECT_EQ(r.error().text(), "corrupted overflow chain: cycle or duplicate reference to page page:700");
  EXPECT_EQ(f.txn->status, txn::kStatusFailed);
  // The refusal comes at entry: "x" was never inserted, yet the call reports the latched failure
  // instead of an absent key.
  EXPECT_EQ(f.txn->delete_key("t", B("x")).error().text(),
            "write transaction cannot be committed because an earlier mutation failed; roll it back");
}

TEST(WriteTxnDelete, CancellationRules) {
  NamedTable f;
  for (int i = 0; i < 10; ++i) {
    buffer::TreePath path;
    auto& st = f.t();
    auto leaf = buffer::BTree::locate_leaf_for_write(f.txn->pages, f.store, st.root, B(std::to_string(i)), path);
    ASSERT_TRUE(buffer::BTree::insert_descend(st, f.txn->pages, f.txn->allocator, f.txn->write_id,
                                              B(std::to_string(i)), ValueType::Inline, B("v"), path, *leaf,
                                              std::nullopt)
                    .has_value());
  }
  // A token set before the call: Interrupted, not latched; a fresh token works again.
  f.txn->cancel = std::make_shared<core::CancelToken>();
  f.txn->cancel->cancel();
  EXPECT_EQ(f.txn->delete_key("t", B("1")).error(), DbError::interrupted());
  EXPECT_EQ(f.txn->status, txn::kStatusHealthy);
  f.txn->cancel = std::make_shared<core::CancelToken>();
  EXPECT_TRUE(*f.txn->delete_key("t", B("1")));
  // A token found set after a completed change keeps the change and latches Interrupted;
  // later operations fail at entry even with a fresh token.
  const std::uint64_t before = f.t().entry_count;
  // `delete_in_tree` is called directly so that the token can be set between the change and
  // `finish_change`, a gap `delete_key` gives no chance to reach.
  EXPECT_TRUE(*f.txn->delete_in_tree(f.t(), B("2")));
  f.txn->cancel->cancel();
  EXPECT_EQ(f.txn->finish_change().error(), DbError::interrupted());
  EXPECT_EQ(f.txn->status, txn::kStatusInterrupted);
  EXPECT_EQ(f.t().entry_count, before - 1);
  f.txn->cancel = std::make_shared<core::CancelToken>();
  // Key "3" still exists and the token is new, so only the latched status can cause this error.
  EXPECT_EQ(f.txn->delete_key("t", B("3")).error(), DbError::interrupted());
}

TEST(WriteTxn, CommittedPageFetchAndBounds) {
  TreeFixture f;
  for (int i = 0; i < 200; ++i) f.put(fmt::format("k{:04d}", i), std::string(100, 'x'));
  f.commit();
  const PageId hwm = f.store.high_water_mark;
  // The high-water mark is itself the first id out of bounds, and a refused fetch must leave no
  // entry in the page map.
  EXPECT_EQ(f.txn->page(hwm).error(), DbError::page_out_of_bounds(hwm));
  EXPECT_FALSE(f.txn->pages.contains(hwm));
  // The descent brings the pages on its route into the transaction's map, so both the root and the
  // leaf it returns are found there.
  auto leaf = f.txn->find_leaf(f.tree().root, B("k0150"));
  ASSERT_TRUE(leaf.has_value());
  EXPECT_TRUE(f.txn->pages.contains(*leaf));
  EXPECT_TRUE(f.txn->pages.contains(f.tree().root));
}

}  // namespace
}  // namespace quorvel::storage_test
