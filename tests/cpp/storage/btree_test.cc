// B+tree descent, copy-on-write, insert and split, append path, delete and cursors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "page/branch_node.h"
#include "tree_check.h"

namespace quorvel::storage_test {
namespace {

using buffer::BTree;
using buffer::Cursor;
using buffer::TreePath;
using core::DbError;
using page::Page;
using page::ValueType;

// Long keys make small fan-outs, so a few thousand keys give trees of depth 4+.
std::string long_key(int i, std::size_t len = 900) {
  std::string k = fmt::format("{:08d}", i);
  k.resize(len, 'k');
  return k;
}

TEST(BTree, FirstInsertCopiesRootAndCachesRoute) {
  TreeFixture f;
  f.commit();
  const PageId old_root = f.tree().root;
  f.put("a", "1");
  EXPECT_NE(f.tree().root, old_root);
  ASSERT_TRUE(f.tree().append_path.has_value());
  EXPECT_TRUE(f.tree().append_path->empty());
  EXPECT_EQ(f.tree().append_leaf, f.tree().root);
  EXPECT_EQ(f.txn->allocator.freed, (std::vector<PageId>{old_root}));
  // The committed root is untouched: readers holding it still see the empty leaf.
  EXPECT_EQ(Page::cell_count(f.store.committed.find(old_root)->body()), 0);
  // The next greater key goes through the append path without a descent.
  const int fetches = f.store.fetches;
  EXPECT_TRUE(*BTree::try_append(f.tree(), f.txn->pages, f.txn->allocator, f.txn->write_id, B("b"),
                                 ValueType::Inline, B("2")));
  EXPECT_EQ(f.store.fetches, fetches);
  EXPECT_EQ(f.tree().entry_count, 2u);
  // Equal or smaller keys do not apply and keep the route.
  EXPECT_FALSE(*BTree::try_append(f.tree(), f.txn->pages, f.txn->allocator, f.txn->write_id, B("b"),
                                  ValueType::Inline, B("x")));
  EXPECT_FALSE(*BTree::try_append(f.tree(), f.txn->pages, f.txn->allocator, f.txn->write_id, B("a0"),
                                  ValueType::Inline, B("x")));
  EXPECT_TRUE(f.tree().append_path.has_value());
  EXPECT_FALSE(f.put("b", "3").inserted_new);  // located insert replaces
  EXPECT_EQ(f.scan(), (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "3"}}));
  // A delete drops the route; the next ascending insert is located once and caches it again.
  EXPECT_TRUE(f.del("a"));
  EXPECT_FALSE(f.tree().append_path.has_value());
  EXPECT_FALSE(*BTree::try_append(f.tree(), f.txn->pages, f.txn->allocator, f.txn->write_id, B("c"),
                                  ValueType::Inline, B("4")));
  f.put("c", "4");
  EXPECT_TRUE(f.tree().append_path.has_value());
  EXPECT_TRUE(*BTree::try_append(f.tree(), f.txn->pages, f.txn->allocator, f.txn->write_id, B("d"),
                                 ValueType::Inline, B("5")));
}

TEST(BTree, AscendingAppendsFillLeaves) {
  TreeFixture f;
  const std::string value(20, 'v');
  for (int i = 0; i < 10000; ++i) f.put(fmt::format("key{:06d}", i), value);
  const TreeStats st = check_tree(f);
  EXPECT_EQ(st.entries, 10000u);
  EXPECT_GE(f.tree().depth, 2);
  // Every leaf but the rightmost has no room for one more such entry.
  std::size_t full = 0;
  auto& src = f.txn->loading_source();
  auto c = Cursor::seek_first(src, f.tree().root);
  ASSERT_TRUE(c.has_value());
  const std::size_t cell = 7 + 9 + value.size() + 2;
  std::size_t leaves = 0;
  do {
    ++leaves;
    if (c->leaf != f.tree().append_leaf) {
      EXPECT_LT(Page::free_bytes(f.body(c->leaf)), cell);
      ++full;
    }
  } while (*c->advance_leaf(src));
  EXPECT_EQ(full + 1, leaves);
  EXPECT_EQ(leaves, st.leaves);
}

TEST(BTree, AppendSplitOfFullRootLeaf) {
  TreeFixture f;
  int i = 0;
  while (f.tree().depth == 1) f.put(fmt::format("k{:05d}", i++), std::string(50, 'x'));
  EXPECT_EQ(f.tree().depth, 2);
  const std::uint8_t* root = f.body(f.tree().root);
  ASSERT_TRUE(Page::is_type(root, page::PageType::Branch));
  ASSERT_EQ(Page::cell_count(root), 1);
  // The separator is the new key, the new right leaf holds exactly it, the left leaf kept all cells.
  const std::string last = fmt::format("k{:05d}", i - 1);
  EXPECT_EQ(S(page::branch_node::key_at(root, 0)), last);
  const std::uint8_t* right = f.body(Page::right_child(root));
  EXPECT_EQ(Page::cell_count(right), 1);
  EXPECT_EQ(Page::cell_count(f.body(page::branch_node::child_at(root, 0))), i - 1);
  EXPECT_EQ(f.tree().append_leaf, Page::right_child(root));
  check_tree(f);
}

TEST(BTree, RandomInsertsSplitAtEveryLevel) {
  TreeFixture f;
  std::vector<int> order(3000);
  for (int i = 0; i < 3000; ++i) order[i] = i;
  std::mt19937 rng(7);
  std::shuffle(order.begin(), order.end(), rng);
  for (std::size_t n = 0; n < order.size(); ++n) {
    f.put(long_key(order[n]), fmt::format("v{}", order[n]));
    if (n % 700 == 0) f.commit();  // later splits copy committed pages first
  }
  const TreeStats st = check_tree(f);
  EXPECT_EQ(st.entries, 3000u);
  EXPECT_GE(f.tree().depth, 4);
  EXPECT_EQ(st.max_route, f.tree().depth);
  auto all = f.scan();
  ASSERT_EQ(all.size(), 3000u);
  for (int i = 0; i < 3000; ++i) EXPECT_EQ(all[i].first, long_key(i));
}

TEST(BTree, MiddleSplitPrefersHalvesThatFit) {
  TreeFixture f;
  // Many small cells and one large one: the split index nearest the middle at which both halves fit.
  for (int i = 0; i < 30; ++i) f.put(fmt::format("a{:03d}", i), std::string(100, 's'));
  f.put("a0145", std::string(1900, 'L'));
  for (int i = 30; i < 60; ++i) f.put(fmt::format("a{:03d}", i), std::string(100, 's'));
  f.put("a0005", std::string(100, 'm'));  // middle insert into the full leaf
  check_tree(f);
  EXPECT_EQ(f.tree().depth, 2);
  EXPECT_FALSE(f.tree().append_path.has_value());
}

TEST(BTree, DeletesEmptyLeavesAndCollapseRoot) {
  TreeFixture f;
  for (int i = 0; i < 600; ++i) f.put(long_key(i), "v");
  f.commit();
  const std::uint16_t depth = f.tree().depth;
  ASSERT_GE(depth, 3);
  std::vector<int> order(600);
  for (int i = 0; i < 600; ++i) order[i] = i;
  std::mt19937 rng(11);
  std::shuffle(order.begin(), order.end(), rng);
  std::uint16_t last_depth = depth;
  for (std::size_t n = 0; n < order.size(); ++n) {
    EXPECT_TRUE(f.del(long_key(order[n])));
    EXPECT_FALSE(f.del(long_key(order[n])));
    EXPECT_LE(f.tree().depth, last_depth);
    last_depth = f.tree().depth;
    if (n % 50 == 0) {
      check_tree(f);
      f.commit();
    }
  }
  EXPECT_EQ(f.tree().entry_count, 0u);
  // Collapsed inner branches leave depth as an upper bound of the routes.
  EXPECT_LT(f.tree().depth, depth);
  const std::uint8_t* root = f.body(f.tree().root);
  EXPECT_TRUE(Page::is_type(root, page::PageType::Leaf));
  EXPECT_EQ(Page::cell_count(root), 0);
  f.put("again", "1");
  EXPECT_EQ(f.scan().size(), 1u);
}

TEST(BTree, DeleteRightChildAndSeparatorRouting) {
  TreeFixture f;
  // Two leaves under a root with one separator.
  int i = 0;
  while (f.tree().depth == 1) f.put(fmt::format("k{:05d}", i++), std::string(50, 'x'));
  const std::string sep = fmt::format("k{:05d}", i - 1);
  // Removing the only key of the right leaf collapses the root onto the left leaf.
  EXPECT_TRUE(f.del(sep));
  EXPECT_EQ(f.tree().depth, 1);
  EXPECT_TRUE(Page::is_type(f.body(f.tree().root), page::PageType::Leaf));
  // The old separator key routes to the surviving leaf.
  f.put(sep, "back");
  auto all = f.scan();
  EXPECT_EQ(all.back(), (std::pair<std::string, std::string>{sep, "back"}));
  check_tree(f);
}

TEST(BTree, DeleteOnlyKeyLeavesEmptyRoot) {
  TreeFixture f;
  f.put("only", "1");
  f.commit();
  EXPECT_TRUE(f.del("only"));
  EXPECT_EQ(f.tree().entry_count, 0u);
  EXPECT_EQ(f.tree().depth, 1);
  EXPECT_EQ(Page::cell_count(f.body(f.tree().root)), 0);
  EXPECT_FALSE(f.del("only"));
  auto c = Cursor::seek(f.txn->loading_source(), f.tree().root, B("a"));
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->valid);
  EXPECT_FALSE(*c->next_entry(f.txn->loading_source()));
}

TEST(BTree, CopyOnWriteOncePerWriteId) {
  TreeFixture f;
  f.put("a", "1");
  f.commit();
  const PageId root = f.tree().root;
  ASSERT_TRUE(f.txn->page(root).has_value());
  // A reader holding the committed page keeps its bytes.
  PageRef snapshot = *f.store.committed.find(root);
  auto c1 = BTree::cow_page(f.txn->pages, f.txn->allocator, root, f.txn->write_id);
  auto c2 = BTree::cow_page(f.txn->pages, f.txn->allocator, *c1, f.txn->write_id);
  EXPECT_NE(*c1, root);
  EXPECT_EQ(*c2, *c1);
  EXPECT_EQ(f.txn->allocator.freed, (std::vector<PageId>{root}));
  EXPECT_EQ(f.txn->allocator.allocated.size(), 1u);
  // An own page shared with a reader is copied into a fresh buffer, same id.
  PageRef reader = *f.txn->pages.find(*c1);
  auto w = buffer::page_make_mut(*f.txn->pages.find(*c1));
  ASSERT_TRUE(w.has_value());
  (*w)[100] = 0xEE;
  EXPECT_NE(reader.body()[100], 0xEE);
  EXPECT_EQ(Page::page_id(snapshot.body()), root);
  EXPECT_EQ(Page::txn_id(snapshot.body()), f.txn->write_id - 1);
}

TEST(BTree, SetBranchChildRightSlot) {
  TreeFixture f;
  for (int i = 0; i < 300; ++i) f.put(long_key(i, 100), "v");
  f.commit();
  const PageId root = f.tree().root;
  ASSERT_TRUE(f.txn->page(root).has_value());
  const std::uint8_t* b = f.body(root);
  const std::size_t n = Page::cell_count(b);
  const PageId rc = Page::right_child(b);
  auto r = BTree::set_branch_child(f.txn->pages, f.txn->allocator, f.txn->write_id, root, n, rc);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->second);
  EXPECT_NE(r->first, root);  // committed parent copied even for the same child
  auto again = BTree::set_branch_child(f.txn->pages, f.txn->allocator, f.txn->write_id, r->first, n, rc);
  EXPECT_EQ(again->first, r->first);
  EXPECT_EQ(f.txn->allocator.allocated.size(), 1u);
  auto left = BTree::set_branch_child(f.txn->pages, f.txn->allocator, f.txn->write_id, r->first, 0, 4242);
  EXPECT_FALSE(left->second);
  EXPECT_EQ(page::branch_node::child_at(f.body(r->first), 0), 4242u);
}

TEST(BTree, HintedLookupMatchesPlainSearch) {
  TreeFixture f;
  for (int i = 0; i < 40; i += 2) f.put(fmt::format("k{:03d}", i), fmt::format("v{}", i));
  const PageId leaf = f.tree().root;
  const std::size_t n = Page::cell_count(f.body(leaf));
  for (int probe = -1; probe < 42; ++probe) {
    const std::string key = fmt::format("k{:03d}", probe);
    auto plain = buffer::leaf_lookup_in_page(f.txn->pages, leaf, B(key), std::nullopt);
    ASSERT_TRUE(plain.has_value());
    for (std::size_t w = 0; w <= n + 1; ++w) {
      for (PageId hinted : {leaf, leaf + 1}) {
        auto h = buffer::leaf_lookup_in_page(f.txn->pages, leaf, B(key),
                                             txn::LookupHint{hinted, static_cast<std::uint16_t>(w)});
        ASSERT_TRUE(h.has_value());
        ASSERT_EQ(h->has_value(), plain->has_value()) << key << " hint " << w;
        if (*h) {
          EXPECT_EQ((*h)->index, (*plain)->index);
        }
      }
    }
  }
  EXPECT_EQ(buffer::leaf_lookup_in_page(f.txn->pages, 999, B("x"), std::nullopt).error(),
            DbError::page_out_of_bounds(999));
}

TEST(BTree, InsertUnlessLiveAndTombstones) {
  TreeFixture f;
  f.put("a", "1");
  f.put("t", "", ValueType::Tombstone);
  f.commit();
  auto& t = *f.txn;
  TreePath path;
  auto leaf = BTree::locate_leaf_for_write(t.pages, f.store, f.tree().root, B("a"), path);
  const std::size_t allocated = t.allocator.allocated.size();
  auto got = BTree::insert_or_get(f.tree(), t.pages, t.allocator, t.write_id, B("a"), ValueType::Inline, B("2"),
                                  path, *leaf);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::string((*got)->value.begin(), (*got)->value.end()), "1");
  EXPECT_EQ(t.allocator.allocated.size(), allocated);  // nothing copied
  const std::uint64_t count = f.tree().entry_count;
  auto ins = BTree::insert_if_absent(f.tree(), t.pages, t.allocator, t.write_id, B("t"), ValueType::Inline, B("3"),
                                     path, *leaf);
  EXPECT_TRUE(*ins);
  EXPECT_EQ(f.tree().entry_count, count + 1);
  leaf = BTree::locate_leaf_for_write(t.pages, f.store, f.tree().root, B("t"), path);
  EXPECT_FALSE(*BTree::insert_if_absent(f.tree(), t.pages, t.allocator, t.write_id, B("t"), ValueType::Inline,
                                        B("4"), path, *leaf));
  EXPECT_EQ(f.scan().back(), (std::pair<std::string, std::string>{"t", "3"}));
}

TEST(BTree, ReplaceSortedBatch) {
  TreeFixture f;
  for (int i = 0; i < 400; i += 2) f.put(long_key(i, 200), "old");
  f.commit();
  auto& t = *f.txn;
  ASSERT_TRUE(t.collect_tree_pages(f.tree().root).has_value());
  std::vector<std::string> keys;
  std::vector<std::string> vals;
  for (int i = 0; i < 400; ++i) {
    keys.push_back(long_key(i, 200));
    vals.push_back(i % 10 == 0 ? std::string(1500, 'N') : "new");  // some grow and force splits
  }
  std::vector<buffer::BatchEntry> batch;
  for (int i = 0; i < 400; ++i) batch.push_back({B(keys[i]), ValueType::Inline, B(vals[i])});
  std::vector<PageId> heads;
  std::vector<std::size_t> absent;
  const std::uint64_t count = f.tree().entry_count;
  auto n = BTree::replace_sorted_batch(f.tree(), t.pages, t.allocator, t.write_id, batch, heads, absent, nullptr);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 200u);
  EXPECT_EQ(absent.size(), 200u);
  EXPECT_EQ(absent.front(), 1u);
  EXPECT_EQ(f.tree().entry_count, count);
  for (const auto& [k, v] : f.scan()) {
    const int i = std::stoi(k.substr(0, 8));
    EXPECT_EQ(v, vals[i]);
  }
  check_tree(f);
  core::CancelToken cancel;
  cancel.cancel();
  EXPECT_EQ(BTree::replace_sorted_batch(f.tree(), t.pages, t.allocator, t.write_id, batch, heads, absent, &cancel)
                .error(),
            DbError::interrupted());
}

TEST(BTree, EntryCountLimitAndOverflowHeads) {
  TreeFixture f;
  f.put("a", "1");
  std::string ref(8, '\0');
  page::store_u32(reinterpret_cast<std::uint8_t*>(ref.data()), 77);
  page::store_u32(reinterpret_cast<std::uint8_t*>(ref.data()) + 4, 5000);
  f.put("b", ref, ValueType::Overflow);
  EXPECT_EQ(f.put("b", "inline now").replaced_overflow_head, std::optional<PageId>(77));
  f.tree().entry_count = UINT64_MAX;
  TreePath path;
  auto leaf = BTree::locate_leaf_for_write(f.txn->pages, f.store, f.tree().root, B("c"), path);
  auto r = BTree::insert_descend(f.tree(), f.txn->pages, f.txn->allocator, f.txn->write_id, B("c"),
                                 ValueType::Inline, B("x"), path, *leaf, std::nullopt);
  EXPECT_EQ(r.error(), DbError::database_corrupted());
}

// Corrupts the tree so that a branch's child points back at the root.
void make_cycle(TreeFixture& f) {
  const PageId root = f.tree().root;
  const std::uint8_t* rb = f.body(root);
  ASSERT_TRUE(Page::is_type(rb, page::PageType::Branch));
  const PageId child = page::branch_node::child_at(rb, 0);
  auto cb = buffer::page_make_mut(*f.txn->pages.find(child));
  ASSERT_TRUE(Page::is_type(*cb, page::PageType::Branch));
  page::branch_node::set_child_at(*cb, 0, root);
}

TEST(BTree, CyclesAndWrongPageTypesAreReported) {
  TreeFixture f;
  for (int i = 0; i < 400; ++i) f.put(long_key(i), "v");
  ASSERT_GE(f.tree().depth, 3);
  make_cycle(f);
  const std::string first = long_key(0);
  TreePath path;
  EXPECT_EQ(BTree::locate_leaf_for_write(f.txn->pages, f.store, f.tree().root, B(first), path).error(),
            DbError::database_corrupted());
  EXPECT_EQ(BTree::find_leaf_path(f.tree().root, f.tree().depth, f.txn->pages, B(first)).error(),
            DbError::database_corrupted());
  EXPECT_EQ(f.txn->find_leaf(f.tree().root, B(first)).error(), DbError::database_corrupted());
  EXPECT_EQ(Cursor::seek(f.txn->loading_source(), f.tree().root, B(first)).error(), DbError::database_corrupted());
  EXPECT_EQ(Cursor::seek_first(f.txn->pages, f.tree().root).error(), DbError::database_corrupted());
  EXPECT_EQ(f.txn->collect_tree_pages(f.tree().root).error(), DbError::database_corrupted());

  // A route that reaches an overflow page.
  TreeFixture g;
  for (int i = 0; i < 40; ++i) g.put(long_key(i), "v");
  const PageId root = g.tree().root;
  auto rb = buffer::page_make_mut(*g.txn->pages.find(root));
  const PageId ov = 5000;
  ASSERT_TRUE(buffer::place_new_page(g.txn->pages, ov, page::PageType::Overflow, g.txn->write_id).has_value());
  page::branch_node::set_child_at(*rb, 0, ov);
  EXPECT_EQ(BTree::locate_leaf_for_write(g.txn->pages, g.store, root, B(long_key(0)), path).error(),
            DbError::invalid_page_type(3, ov));
  EXPECT_EQ(Cursor::seek(g.txn->loading_source(), root, B(long_key(0))).error(), DbError::invalid_page_type(3, ov));
}

TEST(Cursor, SeekAndStep) {
  TreeFixture f;
  for (int i = 0; i < 500; i += 5) f.put(long_key(i), std::to_string(i));
  f.put(long_key(7), "", ValueType::Tombstone);
  f.commit();
  ASSERT_GE(f.tree().depth, 3);
  auto& src = f.txn->loading_source();
  struct Case {
    std::string key;
    std::optional<std::string> lands;
  } cases[] = {
      {"", long_key(0)},           {long_key(5), long_key(5)}, {long_key(6), long_key(7)},
      {long_key(8), long_key(10)}, {long_key(496), std::nullopt},
  };
  for (const auto& c : cases) {
    auto cur = Cursor::seek(src, f.tree().root, B(c.key));
    ASSERT_TRUE(cur.has_value());
    ASSERT_EQ(cur->valid, c.lands.has_value()) << c.key.substr(0, 8);
    if (c.lands) {
      EXPECT_EQ(S(cur->entry(src)->key), *c.lands);
    }
  }
  // Seeking past the last key of a leaf that is not the last one lands on the next leaf.
  auto first = Cursor::seek_first(f.txn->pages, f.tree().root);
  ASSERT_TRUE(first.has_value());
  const std::uint8_t* leaf = f.body(first->leaf);
  const std::string beyond = S(page::leaf_node::key_at(leaf, Page::cell_count(leaf) - 1)) + "~";
  auto nx = Cursor::seek(src, f.tree().root, B(beyond));
  ASSERT_TRUE(nx->valid);
  EXPECT_NE(nx->leaf, first->leaf);
  EXPECT_EQ(nx->index, 0);
  // A preloaded map missing one leaf: stepping onto it names that leaf.
  ASSERT_TRUE(f.txn->collect_tree_pages(f.tree().root).has_value());
  buffer::PageMap partial = f.txn->pages;
  partial.erase(nx->leaf);
  buffer::MapPageSource psrc(partial);
  auto c = Cursor::seek_first(partial, f.tree().root);
  ASSERT_TRUE(c.has_value());
  core::DbResult<bool> step = true;
  while (step && *step) step = c->next_entry(psrc);
  EXPECT_EQ(step.error(), DbError::page_out_of_bounds(nx->leaf));
  // A full walk returns every entry once, tombstones included.
  EXPECT_EQ(f.scan().size(), 101u);
}

// A spine of branches, each with one leaf on its left and the next branch on
// its right: leaf i sits i + 1 levels down, so walks and seeks build routes
// longer than a cursor keeps inline.
TEST(Cursor, RoutesDeeperThanInlinePart) {
  constexpr int kDepth = static_cast<int>(buffer::CursorPath::kInline) * 2 + 3;
  const auto key = [](int i) { return fmt::format("k{:03}", i); };
  const auto branch = [](int i) { return static_cast<PageId>(10 + i); };
  const auto leaf = [](int i) { return static_cast<PageId>(1000 + i); };
  buffer::PageMap pages;
  for (int i = 0; i <= kDepth; ++i) {
    ASSERT_TRUE(buffer::place_new_page(pages, leaf(i), page::PageType::Leaf, 1).has_value());
    auto b = buffer::page_make_mut(*pages.find(leaf(i)));
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(page::leaf_node::insert_at(*b, 0, B(key(i)), ValueType::Inline, B("v" + key(i))).value_or(false));
  }
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(buffer::place_new_page(pages, branch(i), page::PageType::Branch, 1).has_value());
    auto b = buffer::page_make_mut(*pages.find(branch(i)));
    ASSERT_TRUE(b.has_value());
    const PageId right = i + 1 < kDepth ? branch(i + 1) : leaf(kDepth);
    ASSERT_TRUE(page::branch_node::insert_separator(*b, 0, leaf(i), B(key(i + 1)), right).value_or(false));
  }
  buffer::MapPageSource src(pages);

  // The walk climbs back up and down ever longer routes and meets every key once.
  auto c = Cursor::seek_first(pages, branch(0));
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i <= kDepth; ++i) {
    ASSERT_TRUE(c->valid) << i;
    EXPECT_EQ(S(c->entry(src)->key), key(i));
    EXPECT_EQ(c->path.size(), static_cast<std::size_t>(std::min(i + 1, kDepth)));
    ASSERT_TRUE(c->next_entry(src).has_value());
  }
  EXPECT_FALSE(c->valid);

  // Seeks land on the leaf at every depth, on both sides of the inline part.
  for (int i : {0, kDepth / 2, kDepth - 1, kDepth}) {
    auto s = Cursor::seek(src, branch(0), B(key(i)));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->valid);
    EXPECT_EQ(s->leaf, leaf(i));
    EXPECT_EQ(S(s->entry(src)->value), "v" + key(i));
    // The route names every branch passed, the inline ones included.
    ASSERT_EQ(s->path.size(), static_cast<std::size_t>(std::min(i + 1, kDepth)));
    for (std::size_t j = 0; j < s->path.size(); ++j) EXPECT_EQ(s->path[j].page, branch(static_cast<int>(j))) << j;
    // Stepping on from the deepest route reaches the end without touching a missing page.
    if (i == kDepth) { EXPECT_FALSE(s->next_entry(src).value_or(true)); }
  }

  // A cycle closed below the inline part of the route is still caught.
  auto last = buffer::page_make_mut(*pages.find(branch(kDepth - 1)));
  ASSERT_TRUE(last.has_value());
  Page::set_right_child(*last, branch(3));
  EXPECT_EQ(Cursor::seek(src, branch(0), B(key(kDepth))).error(), DbError::database_corrupted());
}

}  // namespace
}  // namespace quorvel::storage_test
