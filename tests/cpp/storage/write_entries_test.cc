// Single-entry writes: size limits, inline and overflow values, replacement,
// insert-if-absent, the prepared-location protocol and the failure latch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "page/digest.h"
#include "page/overflow.h"
#include "page/branch_node.h"
#include "tree_check.h"
#include "tree_fixture.h"
#include "write_fixture.h"

namespace quorvel::storage_test {
namespace {

using page::Page;
using page::ValueType;

// The stored cell of a key in a named table: (value type, value bytes).

std::vector<PageId> chain_of(txn::WriteTxn& t, PageId head) {
  // Follows the right-child links until 0, so the chain must not contain a cycle. t.page(p) comes
  // first in the body because it makes the page available to the lookup that reads its link.
  std::vector<PageId> out;
  for (PageId p = head; p != 0; p = Page::right_child(buffer::page_map_lookup(t.pages, p))) {
    EXPECT_OK(t.page(p));
    out.push_back(p);
  }
  return out;
}

// Gives each test a new database with an empty table "t". Tests go on calling t() after
// db.commit(), so fetch the transaction through it each time and do not keep a reference across a
// commit.
struct Entries : ::testing::Test {
  WriteDb db;
  void SetUp() override { ASSERT_OK(db.t().create_table("t")); }
  txn::WriteTxn& t() { return db.t(); }
};

// The limit is inclusive: 2048 bytes are stored and 2049 are refused, by all three insert calls
// alike.
TEST_F(Entries, KeySizeLimit) {
  ASSERT_OK(t().insert("t", bv(std::string(2048, 'k')), bv("v"), true));
  auto e = t().insert("t", bv(std::string(2049, 'k')), bv("v"), true);
  EXPECT_EQ(e.error(), DbError::key_too_large(2049, 2048));
  EXPECT_EQ(t().insert_or_get("t", bv(std::string(2049, 'k')), bv("v")).error(), DbError::key_too_large(2049, 2048));
  EXPECT_EQ(t().insert_if_absent("t", bv(std::string(2049, 'k')), bv("v")).error(),
            DbError::key_too_large(2049, 2048));
  // The size is refused before anything changes, so the transaction is not latched and can still
  // commit. The two rows are the 2048-byte key and "after".
  EXPECT_EQ(t().status, txn::kStatusHealthy);
  ASSERT_OK(t().insert("t", bv("after"), bv("v"), true));
  db.commit();
  EXPECT_EQ(db.committed_rows("t").size(), 2u);
}

TEST_F(Entries, ValueSizeLimit) {
  const std::size_t n = 0x40000001;
  // Plain new[] leaves the bytes uninitialized; make_unique would first write zeros over more than
  // a gigabyte.
  std::unique_ptr<std::uint8_t[]> big(new std::uint8_t[n]);  // never read: refused by its length
  EXPECT_EQ(t().insert("t", bv("k"), Bytes(big.get(), n), true).error(), DbError::value_too_large(n, 0x40000000));
  EXPECT_EQ(t().insert_if_absent("t", bv("k"), Bytes(big.get(), n)).error(), DbError::value_too_large(n, 0x40000000));
  EXPECT_EQ(t().status, txn::kStatusHealthy);
}

TEST_F(Entries, InlineAndOverflowBoundaries) {
  struct Case {
    std::size_t len;
    std::size_t pages;  // 0: inline
  };
  // An overflow page carries 8092 bytes. 1920 is the longest inline value, 8093 needs a second
  // page for one byte, and 16185 = 2 * 8092 + 1 needs a third.
  for (const Case c : {Case{1920, 0}, Case{1921, 1}, Case{8092, 1}, Case{8093, 2}, Case{16185, 3}}) {
    const std::string key = fmt::format("len{:05d}", c.len);
    const std::string value = blob(c.len, static_cast<std::uint32_t>(c.len));
    auto r = t().insert("t", bv(key), bv(value), true);
    ASSERT_OK(r);
    // True means the key was new; replacing a value returns false.
    EXPECT_TRUE(*r);
    auto [type, stored] = cell_of(t(), "t", key);
    if (c.pages == 0) {
      EXPECT_EQ(type, ValueType::Inline);
      EXPECT_EQ(stored, value);
      continue;
    }
    ASSERT_EQ(type, ValueType::Overflow) << c.len;
    ASSERT_EQ(stored.size(), 8u);
    // The cell of an overflow value holds two 32-bit numbers: the head page, then the full length.
    const PageId head = page::load_u32(bv(stored).data());
    EXPECT_EQ(page::load_u32(bv(stored).data() + 4), c.len);
    const auto chain = chain_of(t(), head);
    ASSERT_EQ(chain.size(), c.pages) << c.len;
    std::string joined;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::uint8_t* b = buffer::page_map_lookup(t().pages, chain[i]);
      EXPECT_TRUE(Page::validate(b, chain[i]).has_value());
      EXPECT_EQ(Page::txn_id(b), t().write_id);
      const std::uint32_t n = page::overflow::data_len(b);
      // Pages before the last are full and the last holds the rest: for 16185 bytes in three
      // pages, 16185 - 2 * 8092 = 1.
      EXPECT_EQ(n, i + 1 < chain.size() ? 8092u : c.len - 8092 * (c.pages - 1));
      // The payload starts at byte 68 of the page, and the digest checked next starts at byte 36.
      joined.append(reinterpret_cast<const char*>(b + 68), n);
      // The head's digest covers the whole value, not just its own part; the pages after it carry
      // a zero digest.
      const page::MerkleDigest expect =
          i == 0 ? page::overflow_payload_digest(bv(value).data(), value.size()) : page::MerkleDigest{};
      EXPECT_TRUE(std::equal(expect.begin(), expect.end(), b + 36)) << "digest of page " << i;
    }
    EXPECT_EQ(joined, value);
    auto back = t().read_overflow(head, static_cast<std::uint32_t>(c.len));
    ASSERT_OK(back);
    EXPECT_EQ(sv(*back), value);
  }
  db.commit();
  auto rows = db.committed_rows("t");
  // blob gives the same bytes for the same length and seed, so the expected value can be built
  // again after the commit.
  EXPECT_EQ(rows["len16185"], blob(16185, 16185));
}

TEST_F(Entries, ReplacingAnOverflowValueFreesItsChain) {
  ASSERT_OK(t().insert("t", bv("k"), bv(blob(20000)), true));
  db.commit();
  // The commit has moved t() on to another transaction, so the table is brought in before its
  // cells and count are read.
  ASSERT_OK(t().ensure_table("t"));
  const PageId head = page::load_u32(bv(cell_of(t(), "t", "k").second).data());
  const auto chain = chain_of(t(), head);
  // 20000 bytes fill two pages of 8092 and leave 3816 for the third.
  ASSERT_EQ(chain.size(), 3u);
  const std::uint64_t count = t().table("t")->entry_count;
  auto r = t().insert("t", bv("k"), bv("short"), true);
  ASSERT_OK(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(cell_of(t(), "t", "k"), (std::pair{ValueType::Inline, std::string("short")}));
  // A replacement leaves the entry count alone even when the value changes from overflow to
  // inline.
  EXPECT_EQ(t().table("t")->entry_count, count);
  const auto& freed = t().allocator.freed;
  // The whole chain has to be on the freed list; freeing just the head would leak the other pages.
  for (PageId p : chain) EXPECT_NE(std::find(freed.begin(), freed.end(), p), freed.end());

  // Inline to overflow gets a fresh chain; overflow to overflow frees the old one.
  ASSERT_OK(t().insert("t", bv("k"), bv(blob(9000, 2)), true));
  const PageId head2 = page::load_u32(bv(cell_of(t(), "t", "k").second).data());
  ASSERT_OK(t().insert("t", bv("k"), bv(blob(9000, 3)), true));
  // The two 9000-byte values differ only in their seed, so the last check can tell which of them
  // was kept.
  const PageId head3 = page::load_u32(bv(cell_of(t(), "t", "k").second).data());
  EXPECT_NE(head3, head2);
  EXPECT_NE(std::find(t().allocator.freed.begin(), t().allocator.freed.end(), head2), t().allocator.freed.end());
  db.commit();
  EXPECT_EQ(db.committed_rows("t")["k"], blob(9000, 3));
}

TEST_F(Entries, InsertOrGetAndInsertIfAbsent) {
  ASSERT_OK(t().insert("t", bv("small"), bv("stored"), true));
  ASSERT_OK(t().insert("t", bv("large"), bv(blob(7000)), true));
  const std::uint64_t count = t().table("t")->entry_count;
  const std::uint64_t mutations = t().mutation_count;
  const std::size_t freed = t().allocator.freed.size();

  // The key exists, so its stored value comes back and the new one is dropped. At 5000 bytes the
  // new value had already been staged as a chain of one page, which the freed count below accounts
  // for.
  auto a = t().insert_or_get("t", bv("small"), bv(blob(5000, 9)));
  ASSERT_OK(a);
  ASSERT_TRUE(a->has_value());
  EXPECT_EQ(sv(**a), "stored");
  auto b = t().insert_or_get("t", bv("large"), bv("x"));
  ASSERT_OK(b);
  // A stored overflow value is returned as its full bytes, not as the 8-byte reference. The
  // offered "x" is inline, so refusing it frees no page.
  EXPECT_EQ(sv(**b), blob(7000));
  EXPECT_EQ(t().table("t")->entry_count, count);
  EXPECT_EQ(t().mutation_count, mutations);
  // The chain written for the refused 5000-byte value went straight back.
  EXPECT_EQ(t().allocator.freed.size(), freed + 1);
  EXPECT_EQ(cell_of(t(), "t", "small").second, "stored");

  auto c = t().insert_if_absent("t", bv("large"), bv(blob(3000, 4)));
  ASSERT_OK(c);
  EXPECT_FALSE(*c);
  // 3000 bytes is again one staged page, given back because the key exists.
  EXPECT_EQ(t().allocator.freed.size(), freed + 2);
  auto d = t().insert_if_absent("t", bv("new"), bv("n"));
  ASSERT_OK(d);
  EXPECT_TRUE(*d);
  auto e = t().insert_or_get("t", bv("zz"), bv(blob(4000, 5)));
  ASSERT_OK(e);
  EXPECT_FALSE(e->has_value());
  // "new" and "zz" are the two additions; the three refused calls changed neither the entry count
  // nor the mutation count.
  EXPECT_EQ(t().table("t")->entry_count, count + 2);
  EXPECT_EQ(t().mutation_count, mutations + 2);

  // A tombstone is no live value.
  auto& st = *t().table("t");
  // The tombstone is planted through BTree with an empty value. insert_or_get must then report no
  // earlier value and store "back" in its place.
  buffer::TreePath path;
  auto leaf = buffer::BTree::locate_leaf_for_write(t().pages, *t().manager, st.root, bv("gone"), path);
  ASSERT_OK(buffer::BTree::insert_descend(st, t().pages, t().allocator, t().write_id, bv("gone"), ValueType::Tombstone,
                                          Bytes(), path, *leaf, std::nullopt));
  auto f = t().insert_or_get("t", bv("gone"), bv("back"));
  ASSERT_OK(f);
  EXPECT_FALSE(f->has_value());
  EXPECT_EQ(cell_of(t(), "t", "gone").second, "back");
}

TEST_F(Entries, InsertOrGetChargesTheReadBudget) {
  ASSERT_OK(t().insert("t", bv("k"), bv(std::string(100, 'v')), true));
  // The first lookup returns 100 bytes and leaves 50 of the 150; the second needs 100 again and
  // fails with 50 left.
  t().read_budget = std::make_shared<core::ReadBudget>(150, 1000);
  ASSERT_OK(t().insert_or_get("t", bv("k"), bv("x")));
  EXPECT_EQ(t().read_budget->remaining(), 50u);
  EXPECT_EQ(t().insert_or_get("t", bv("k"), bv("x")).error(), DbError::read_budget_exceeded(100, 1000, 50));
  // Running out of budget latches the transaction, unlike an oversize key or value.
  EXPECT_EQ(t().status, txn::kStatusFailed);
}

TEST_F(Entries, AppendPathDecision) {
  // Even numbers leave gaps, so k00001 falls between two stored keys while k99999 lies past the
  // last one, k00998.
  for (int i = 0; i < 500; ++i) ASSERT_OK(t().insert("t", bv(fmt::format("k{:05d}", i * 2)), bv("v"), true));
  auto& st = *t().table("t");
  ASSERT_TRUE(st.append_path.has_value());
  auto after = t().prepare_entry_write(st, bv("k99999"), 10);
  ASSERT_OK(after);
  EXPECT_FALSE(after->has_value());  // appends without a descent
  // The key could be appended, but a value of 5000 bytes needs an overflow chain, and a location
  // is returned for it.
  auto big = t().prepare_entry_write(st, bv("k99999"), 5000);
  ASSERT_OK(big);
  EXPECT_TRUE(big->has_value());
  // A key before the end of the tree cannot be appended, so the descent is made.
  auto before = t().prepare_entry_write(st, bv("k00001"), 10);
  ASSERT_OK(before);
  ASSERT_TRUE(before->has_value());

  // Prepared protocol: look, then write at the same place.
  std::optional<txn::LeafLocation> none;
  // Without a location the lookup answers "not found" and does not search the tree itself.
  auto nothing = t().lookup_loaded_leaf(st, none, bv("k00002"));
  EXPECT_EQ(nothing->value_type, txn::kLookupNotFound);
  auto loc = t().prepare_leaf_write(st.root, bv("k00002"));
  ASSERT_OK(loc);
  std::optional<txn::LeafLocation> at(std::move(*loc));
  auto look = t().lookup_loaded_leaf(st, at, bv("k00002"));
  ASSERT_OK(look);
  EXPECT_EQ(look->value_type, 0);
  EXPECT_EQ(sv(look->value), "v");
  // The lookup leaves its hint in two places, the location and the table state, and both must name
  // the same leaf.
  ASSERT_TRUE(at->hint.has_value());
  EXPECT_EQ(st.lookup_hint->leaf, at->hint->leaf);
  // The location is moved in and used up; another write needs a new one. The key was there
  // already, so the result is false and the table still has 500 rows.
  auto w = t().insert_at_location("t", bv("k00002"), bv("w"), std::move(at));
  ASSERT_OK(w);
  EXPECT_FALSE(*w);
  EXPECT_EQ(cell_of(t(), "t", "k00002").second, "w");
  EXPECT_EQ(db.rows("t").size(), 500u);
}

TEST_F(Entries, FailedFreeLatchesTheTransaction) {
  ASSERT_OK(t().insert("t", bv("k"), bv(blob(9000)), true));
  // Make the chain's last page link back to its head.
  const PageId head = page::load_u32(bv(cell_of(t(), "t", "k").second).data());
  const auto chain = chain_of(t(), head);
  // 9000 bytes make two pages, so the links now run head, last, head. chain_of had to be called
  // before this, since it would not end on such a chain.
  auto body = buffer::page_make_mut(*t().pages.find(chain.back()));
  Page::set_right_child(*body, head);
  auto r = t().insert("t", bv("k"), bv("v"), true);
  EXPECT_EQ(r.error().text(), fmt::format("corrupted overflow chain: cycle or duplicate reference to page {}",
                                          core::page_id_text(head)));
  // The replacement failed while freeing the old chain, so the transaction is latched. The insert,
  // create_table and commit below are all refused with the same text.
  EXPECT_EQ(t().status, txn::kStatusFailed);
  const char* text = "write transaction cannot be committed because an earlier mutation failed; roll it back";
  EXPECT_EQ(t().insert("t", bv("x"), bv("y"), true).error().text(), text);
  EXPECT_EQ(t().create_table("u").error().text(), text);
  // This moves the transaction out of the fixture, so it has to be the last step.
  EXPECT_EQ(txn::WriteTxn::commit(std::move(db.w)).error().text(), text);
}

TEST_F(Entries, StagingAndFreeingChainsDirectly) {
  // A token already set: nothing is allocated and nothing latches.
  t().cancel = std::make_shared<core::CancelToken>();
  t().cancel->cancel();
  const std::size_t allocated = t().allocator.allocated.size();
  EXPECT_EQ(t().stage_overflow_chain(bv(blob(5000))).error(), DbError::interrupted());
  EXPECT_EQ(t().allocator.allocated.size(), allocated);
  EXPECT_EQ(t().status, txn::kStatusHealthy);
  // Without this the staging calls below would be refused as well.
  t().cancel.reset();

  // The reference of a staged chain: head page, then the length (5000 = 0x1388).
  auto staged = t().stage_overflow_chain(bv(blob(5000)));
  ASSERT_OK(staged);
  EXPECT_EQ(staged->value_type, ValueType::Overflow);
  const Bytes ref = staged->value();
  EXPECT_EQ(page::load_u32(ref.data()), staged->overflow_head());
  EXPECT_EQ(std::vector<std::uint8_t>(ref.begin() + 4, ref.end()), (std::vector<std::uint8_t>{0x88, 0x13, 0, 0}));
  // Kept in a named variable because the staged inline value points into it.
  const std::string small(1920, 's');
  auto inline_value = t().stage_overflow_chain(bv(small));
  EXPECT_EQ(inline_value->value_type, ValueType::Inline);
  EXPECT_EQ(inline_value->value().data(), bv(small).data());  // borrowed, not copied

  // A chain whose link names a leaf page.
  auto body = buffer::page_make_mut(*t().pages.find(staged->overflow_head()));
  const PageId leaf = t().table("t")->root;
  Page::set_right_child(*body, leaf);
  const std::size_t freed = t().allocator.freed.size();
  // The head is a valid overflow page and the fault lies in the second page. That the freed list
  // does not grow, even by the head, shows that the chain is walked before any page is given back.
  EXPECT_EQ(t().free_overflow_chain(staged->overflow_head()).error(), DbError::invalid_page_type(2, leaf));
  EXPECT_EQ(t().allocator.freed.size(), freed);
  EXPECT_EQ(t().status, txn::kStatusFailed);
}

// A committed store whose fetches trip the transaction's token, so a write
// finds the token set only after it has changed something.
struct TrippingStore final : buffer::CommittedPageFetcher {
  // Both pointers are borrowed, so the store and the token must outlive their use here. A null
  // `trip` makes this a plain pass-through.
  MemStore* inner = nullptr;
  core::CancelToken* trip = nullptr;
  core::DbResult<PageRef> fetch_committed_page(PageId id) override {
    // The token is set but the page is still delivered, so the caller goes on until it next looks
    // at the token itself.
    if (trip) trip->cancel();
    return inner->fetch_committed_page(id);
  }
};

TEST(EntriesCancel, TokenTrippedDuringAWriteLatches) {
  TreeFixture f;
  // Committing moves the rows into the store; the write below then has to fetch pages, and that
  // trips the token.
  for (int i = 0; i < 50; ++i) f.put(fmt::format("k{:03d}", i), "v");
  f.commit();
  TrippingStore store;
  store.inner = &f.store;
  // New page numbers start from the store's high-water mark, so they do not collide with committed
  // pages.
  txn::WriteTxn t(store, buffer::PageAllocator(buffer::FreeList(), f.store.high_water_mark),
                  txn::TableState(), 99);
  t.tables.emplace("t", f.tree());
  // Set before the call: refused, not latched.
  t.cancel = std::make_shared<core::CancelToken>();
  t.cancel->cancel();
  EXPECT_EQ(t.insert("t", B("k010"), B("w"), true).error(), DbError::interrupted());
  EXPECT_EQ(t.status, txn::kStatusHealthy);
  // Set while the write descends: the write is made, then reported and latched.
  t.cancel = std::make_shared<core::CancelToken>();
  store.trip = t.cancel.get();
  EXPECT_EQ(t.insert("t", B("k010"), B("w"), true).error(), DbError::interrupted());
  // The change has been made and counted, so the state differs from the refusal above, which left
  // the transaction healthy.
  EXPECT_EQ(t.status, txn::kStatusInterrupted);
  EXPECT_EQ(t.mutation_count, 1u);
  // With tripping off and a new, unset token, the insert is still refused: the latched status
  // alone is enough.
  store.trip = nullptr;
  t.cancel = std::make_shared<core::CancelToken>();
  EXPECT_EQ(t.insert("t", B("k011"), B("w"), true).error(), DbError::interrupted());
}

TEST(EntriesCancel, CancelledDropPutsNothingOnTheFreedList) {
  TreeFixture f;
  // Roughly 160 KB of rows spread over many leaves, so the drop has more than a root page to walk.
  for (int i = 0; i < 3000; ++i) f.put(fmt::format("k{:04d}", i), std::string(50, 'v'));
  f.commit();
  TrippingStore store;
  store.inner = &f.store;
  txn::WriteTxn t(store, buffer::PageAllocator(buffer::FreeList(), f.store.high_water_mark), txn::TableState(), 99);
  t.tables.emplace("t", f.tree());
  t.cancel = std::make_shared<core::CancelToken>();
  store.trip = t.cancel.get();  // the walk's first fetch trips it
  const std::size_t freed = t.allocator.freed.size();
  // The walk stops before it has changed anything. The table and the freed list stay as they were
  // and nothing latches, in contrast to the write that was interrupted after its change.
  EXPECT_EQ(t.drop_table("t").error(), DbError::interrupted());
  EXPECT_EQ(t.allocator.freed.size(), freed);
  EXPECT_TRUE(t.tables.contains("t"));
  EXPECT_EQ(t.status, txn::kStatusHealthy);
}

// Page bodies of the write transaction, for the tree check.
struct TxnPages {
  txn::WriteTxn& t;
  const std::uint8_t* body(PageId id) {
    // Loading the page first is what lets the lookup find its body.
    EXPECT_TRUE(t.page(id).has_value());
    return buffer::page_map_lookup(t.pages, id);
  }
};

// A tree's pages level by level, left to right: the keys and value types of
// a leaf, the separators of a branch.
std::vector<std::string> tree_shape(txn::WriteTxn& t, PageId root) {
  std::vector<std::string> out;
  TxnPages pages{t};
  // The next level is collected while this one is printed. Page numbers are left out of the text,
  // so two trees built on different pages can compare equal.
  std::vector<PageId> level{root};
  while (!level.empty()) {
    std::vector<PageId> below;
    for (PageId id : level) {
      const std::uint8_t* b = pages.body(id);
      // A missing body ends the walk with the part gathered so far; the failed expectation in
      // body() has already been recorded.
      if (b == nullptr) return out;
      std::string page = Page::is_type(b, page::PageType::Leaf) ? "leaf" : "branch";
      for (std::size_t i = 0; i < Page::cell_count(b); ++i) {
        if (Page::is_type(b, page::PageType::Leaf)) {
          auto cell = page::leaf_node::read_cell(b, i);
          page += " " + sv(cell->key) + "/" + std::to_string(static_cast<int>(cell->value_type));
        } else {
          page += " " + sv(page::branch_node::key_at(b, i));
          below.push_back(page::branch_node::child_at(b, i));
        }
      }
      // A branch with n separators has n + 1 children. The last is kept apart as the right child
      // and has to be added after the others to keep the order from left to right.
      if (Page::is_type(b, page::PageType::Branch)) below.push_back(Page::right_child(b));
      out.push_back(std::move(page));
    }
    level = std::move(below);
  }
  return out;
}

// A run of ascending keys stores what inserting them one by one stores, in a
// tree of the same shape: into an empty tree (long keys: several branch
// levels), with values long enough for overflow chains among them, and into
// a committed tree that some keys fall inside or replace.
TEST(AscendingInserts, BuildTheTreeOfSingleInserts) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t key_len;
    bool over_committed;
  };
  const Case cases[] = {{"short keys", 20000, 12, false},
                        {"long keys", 3000, 900, false},
                        {"into a committed tree", 6000, 40, true}};
  for (const Case& c : cases) {
    WriteDb db;
    // Zero padding makes byte order equal to numeric order. The prefix takes 8 bytes, so key_len
    // must be at least 8.
    auto key = [&](std::size_t i) { return fmt::format("{:08d}", i) + std::string(c.key_len - 8, 'k'); };
    // Entries 7, 258, 509 and so on get 2500 bytes, above the inline limit of 1920; the others get
    // 10 to 59 bytes.
    auto value = [&](std::size_t i) { return blob(i % 251 == 7 ? 2500 : 10 + i % 50, static_cast<std::uint32_t>(i)); };
    ASSERT_OK(db.t().create_table("one"));
    ASSERT_OK(db.t().create_table("bulk"));
    std::size_t replaced = 0;
    if (c.over_committed) {
      // Every third key of the first half: 0 to 2997 for 6000 entries, which makes 1000. Both
      // tables receive the same inserts, so they start with the same shape.
      for (std::size_t i = 0; i < c.count / 2; i += 3, ++replaced) {
        ASSERT_OK(db.t().insert("one", bv(key(i)), bv("old"), true));
        ASSERT_OK(db.t().insert("bulk", bv(key(i)), bv("old"), true));
      }
      db.commit();
    }
    for (std::size_t i = 0; i < c.count; ++i) ASSERT_OK(db.t().insert("one", bv(key(i)), bv(value(i)), false));
    std::size_t at = 0;
    // The callback returns views into these two strings, so they are declared outside it and stay
    // valid until the next call.
    std::string k, v;
    auto next = [&](Bytes& kb, Bytes& vb) {
      // Returning false ends the run without supplying an entry.
      if (at == c.count) return false;
      k = key(at);
      v = value(at++);
      kb = bv(k);
      vb = bv(v);
      return true;
    };
    auto added = db.t().insert_ascending("bulk", next);
    ASSERT_OK(added);
    // Replaced keys are not counted: the committed case adds 6000 - 1000 = 5000.
    EXPECT_EQ(*added, c.count - replaced) << c.name;

    EXPECT_EQ(db.rows("bulk"), db.rows("one")) << c.name;
    EXPECT_EQ(tree_shape(db.t(), db.t().table("bulk")->root), tree_shape(db.t(), db.t().table("one")->root))
        << c.name;
    TxnPages pages{db.t()};
    const TreeStats st = check_tree(pages, *db.t().table("bulk"));
    EXPECT_EQ(st.entries, c.count) << c.name;
    // Fewer than ten 900-byte keys fit on a page, so 3000 entries need over 300 leaves, more than
    // one branch with such long separators can point to.
    if (c.key_len > 100) {
      EXPECT_GE(db.t().table("bulk")->depth, 3) << c.name;
    }
    db.commit();
    EXPECT_EQ(db.committed_rows("bulk"), db.committed_rows("one")) << c.name;
  }
}

// An oversize key ends the run with its error, the entries before it stored
// and the transaction healthy; a cancellation during the run latches it.
TEST(AscendingInserts, StopAtAnOversizeKeyOrTheFlag) {
  WriteDb db;
  ASSERT_OK(db.t().create_table("t"));
  std::size_t at = 0;
  // The callback hands out views: key and value must outlive its return.
  std::string k;
  const std::string v = "v";
  auto oversize_at_50 = [&](Bytes& kb, Bytes& vb) {
    // Entries 0 to 49 come first, which gives the 50 rows expected below. 'z' sorts after the
    // digits, so the key is still ascending and its size is the one thing wrong with it.
    k = at == 50 ? std::string(2049, 'z') : fmt::format("{:06d}", at);
    ++at;
    kb = bv(k);
    vb = bv(v);
    return true;
  };
  auto r = db.t().insert_ascending("t", oversize_at_50);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DbError::key_too_large(2049, 2048));
  EXPECT_EQ(db.t().status, txn::kStatusHealthy);
  EXPECT_EQ(db.rows("t").size(), 50u);

  db.t().cancel = std::make_shared<core::CancelToken>();
  // "001000" sorts after the last stored key, "000049", so the second run is ascending too.
  at = 1000;
  auto cancel_at_2000 = [&](Bytes& kb, Bytes& vb) {
    // The token is set inside the callback, which still hands out this entry and further ones
    // until the insert loop looks at the token.
    if (at == 2000) db.t().cancel->cancel();
    k = fmt::format("{:06d}", at++);
    kb = bv(k);
    vb = bv(v);
    // An upper bound, so the run would end even if the token were ignored.
    return at < 100000;
  };
  auto c = db.t().insert_ascending("t", cancel_at_2000);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), DbError::interrupted());
  EXPECT_EQ(db.t().status, txn::kStatusInterrupted);
  // Allows fewer than 300 callback steps between setting the token and the run stopping.
  EXPECT_LT(at, 2300u) << "the flag is polled while appending";
}

}  // namespace
}  // namespace quorvel::storage_test
