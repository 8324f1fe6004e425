// Overflow chain reading, the payload digest and the page allocator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer/allocator.h"
#include "buffer/page_map.h"
#include "page/digest.h"
#include "page/overflow.h"

namespace quorvel {
namespace {

using buffer::FreeList;
using buffer::PageAllocator;
using buffer::PageMap;
using core::DbError;
using core::PageId;
using page::Page;
using page::PageRef;

// Builds a chain of overflow pages with the given per-page data lengths.
struct Chain {
  PageMap pages;
  // Collects the bytes in the order of the add calls, so it equals the chain's payload only if
  // pages are added in chain order and none is replaced.
  std::string value;

  // Adding an id again replaces that page but leaves the earlier bytes in `value`.
  void add(PageId id, std::uint32_t len, PageId next, page::PageType type = page::PageType::Overflow) {
    PageRef r = PageRef::allocate_zeroed();
    Page::new_page(r.mutable_body(), id, type, 1);
    // The length is stored as given, even if it is too large, while the loop below stops at the
    // page's end. That is how a page declaring 8093 bytes can be built.
    page::store_u32(r.mutable_body() + page::overflow::kDataLenOffset, len);
    for (std::uint32_t i = 0; i < len && 68 + i < page::kPageSize; ++i) {
      const char c = static_cast<char>('a' + (value.size() % 26));
      r.mutable_body()[68 + i] = static_cast<std::uint8_t>(c);
      value.push_back(c);
    }
    Page::set_right_child(r.mutable_body(), next);
    pages.insert_or_assign(id, std::move(r));
  }
  // Budget comes before cancel here, but read_overflow_chain takes them the other way round.
  core::DbResult<std::vector<std::uint8_t>> read(PageId first, std::uint64_t len, core::ReadBudget* budget = nullptr,
                                                 const core::CancelToken* cancel = nullptr) {
    buffer::MapPageSource src(pages);
    return page::read_overflow_chain(src, first, len, cancel, budget);
  }
};

std::string msg(const core::DbResult<std::vector<std::uint8_t>>& r) { return r ? "ok" : r.error().text(); }

// A chain may use as many pages as its length needs at 8092 bytes each, and at least one: 0 bytes
// allow 1 page, 8093 allow 2.
TEST(OverflowChain, LengthsAndPageAllowance) {
  {
    Chain c;
    // The map is empty, so success shows that no page is looked up for this reference.
    auto r = c.read(0, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }
  {
    Chain c;
    c.add(5, 0, 0);
    EXPECT_EQ(msg(c.read(5, 0)), "ok");
    c.add(5, 0, 6);
    c.add(6, 0, 0);
    EXPECT_EQ(msg(c.read(5, 0)), "corrupted overflow chain: chain has more than 1 pages for 0 bytes");
  }
  {
    Chain c;
    c.add(3, 8092, 0);
    auto r = c.read(3, 8092);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(r->begin(), r->end()), c.value);
  }
  {
    // 8093 bytes may use two pages; three pages fail on the third.
    Chain c;
    // The pieces add up to 1 + 8091 + 1 = 8093, the declared length, so only the number of pages
    // is wrong.
    c.add(3, 1, 4);
    c.add(4, 8091, 9);
    c.add(9, 1, 0);
    EXPECT_EQ(msg(c.read(3, 8093)), "corrupted overflow chain: chain has more than 2 pages for 8093 bytes");
    Chain d;
    d.add(3, 8092, 4);
    d.add(4, 1, 0);
    auto r = d.read(3, 8093);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(r->begin(), r->end()), d.value);
  }
  {
    Chain c;
    c.add(3, 100, 0);
    // A chain that is too short is noticed at its end, one that is too long at the page that
    // oversteps the total.
    EXPECT_EQ(msg(c.read(3, 150)), "corrupted overflow chain: chain length mismatch (expected 150 bytes, got 100)");
    EXPECT_EQ(msg(c.read(3, 50)), "corrupted overflow chain: page page:3 exceeds declared total length 50");
    c.add(3, 8093, 0);
    // Asking for 9000 keeps the total above the page's 8093, so the page's own capacity is what
    // fails.
    EXPECT_EQ(msg(c.read(3, 9000)), "corrupted overflow chain: page page:3 declares 8093 data bytes (capacity 8092)");
  }
}

TEST(OverflowChain, CorruptChains) {
  {
    // The second page points back to the first.
    Chain c;
    c.add(3, 8092, 4);
    c.add(4, 8092, 3);
    // Pages 3, 4, 3 deliver all 24276 bytes, but the link leads on to a fourth page. The page
    // allowance is what ends the loop.
    EXPECT_EQ(msg(c.read(3, 3 * 8092)), "corrupted overflow chain: chain has more than 3 pages for 24276 bytes");
  }
  {
    Chain c;
    c.add(3, 8092, 4);
    c.add(4, 10, 5, page::PageType::Leaf);
    c.add(5, 10, 0);
    // The wrong type on the second page is reported before the third page could exceed the
    // allowance of two.
    EXPECT_EQ(c.read(3, 8112).error(), DbError::invalid_page_type(2, 4));
    EXPECT_EQ(c.read(7, 10).error(), DbError::page_out_of_bounds(7));
  }
  {
    // Too long: refused before the budget is touched.
    Chain c;
    core::ReadBudget budget(100, 100);
    EXPECT_EQ(msg(c.read(3, 1073741825, &budget)),
              "corrupted overflow chain: declared length 1073741825 exceeds maximum 1073741824");
    EXPECT_EQ(budget.remaining(), 100u);
    c.add(3, 60, 0);
    EXPECT_EQ(msg(c.read(3, 60, &budget)), "ok");
    EXPECT_EQ(budget.remaining(), 40u);
    // The first read took 60 of 100, so the error reports 60 wanted, a limit of 100 and 40 left.
    EXPECT_EQ(c.read(3, 60, &budget).error(), DbError::read_budget_exceeded(60, 100, 40));
    core::CancelToken cancel;
    cancel.cancel();
    EXPECT_EQ(c.read(3, 60, nullptr, &cancel).error(), DbError::interrupted());
  }
}

TEST(OverflowChain, PayloadDigestByPiecesEqualsWhole) {
  std::string v(20000, 'q');
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 7);
  const auto whole = page::overflow_payload_digest(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  auto h = page::overflow_payload_hasher();
  std::uint8_t le[4];
  // The digest covers the length as four bytes ahead of the payload. The hasher doesn't add them
  // itself, so a caller feeding pieces must do it first.
  page::store_u32(le, static_cast<std::uint32_t>(v.size()));
  h.update(le, 4);
  // The 20000 bytes go in as 8092, 8092 and 3816, the pieces a chain would hold.
  for (std::size_t off = 0; off < v.size(); off += page::overflow::kCapacity) {
    h.update(v.data() + off, std::min(page::overflow::kCapacity, v.size() - off));
  }
  EXPECT_EQ(page::finish_digest(h), whole);
  EXPECT_FALSE(page::is_zero_digest(whole.data()));
}

std::vector<PageId> take(PageAllocator& a, int n) {
  std::vector<PageId> out;
  // The result is dereferenced unchecked, so callers may only ask for ids that can be allocated.
  for (int i = 0; i < n; ++i) out.push_back(*a.allocate());
  return out;
}

TEST(PageAllocator, FreshIdsAndPageZero) {
  PageAllocator a;
  EXPECT_EQ(*a.allocate(), 0u);
  EXPECT_EQ(a.high_water_mark, 1u);

  PageAllocator b;
  // Page 0 is passed over and put on the free list, which is why the next plain allocation returns
  // 0 and not 2.
  EXPECT_EQ(*b.allocate_nonzero(), 1u);
  EXPECT_EQ(b.high_water_mark, 2u);
  EXPECT_EQ(*b.allocate(), 0u);  // page 0 stayed free
  EXPECT_EQ(b.allocated, (std::vector<PageId>{1, 0}));

  // 0xFFFFFFFE is the last id that can be handed out; after it fresh allocation fails instead of
  // wrapping to 0.
  PageAllocator c(FreeList(), 0xFFFFFFFE);
  EXPECT_EQ(*c.allocate(), 0xFFFFFFFEu);
  EXPECT_EQ(c.allocate().error(), DbError::page_id_exhausted());
  EXPECT_EQ(c.allocate_nonzero().error(), DbError::page_id_exhausted());
  c.free_list.push_one(12);
  EXPECT_EQ(*c.allocate(), 12u);  // reuse still works at the limit
}

TEST(PageAllocator, FreeListOrderAndSharing) {
  const std::vector<PageId> ids{5, 6, 7};
  PageAllocator a;
  // push_ids hands the ids out last to first, whereas from_ids and push_ids_in_order keep the
  // given order.
  a.free_list.push_ids(ids);
  EXPECT_EQ(take(a, 3), (std::vector<PageId>{7, 6, 5}));
  PageAllocator b(FreeList::from_ids(ids), 100);
  EXPECT_EQ(take(b, 4), (std::vector<PageId>{5, 6, 7, 100}));
  PageAllocator c;
  c.free_list.push_ids_in_order(ids);
  EXPECT_EQ(take(c, 3), (std::vector<PageId>{5, 6, 7}));

  // Pushing an empty list changes nothing; stacked chunks come out newest first.
  FreeList committed = FreeList::from_ids(std::vector<PageId>{1, 2});
  committed.push_ids({});
  committed.push_ids(std::vector<PageId>{9});
  EXPECT_EQ(committed.total(), 3u);
  // The allocator works on its own copy: it uses up the three free ids, then takes 50 from its
  // mark.
  PageAllocator t(committed, 50);
  EXPECT_EQ(take(t, 4), (std::vector<PageId>{9, 1, 2, 50}));
  // The committed list is untouched by the transaction's copy.
  EXPECT_EQ(committed.total(), 3u);
  EXPECT_EQ(committed.peek(), std::optional<PageId>(9));
  EXPECT_EQ(*committed.pop(), 9u);
  EXPECT_EQ(*committed.pop(), 1u);
}

TEST(PageAllocator, NonzeroSkipsPageZero) {
  // Chunk [9, 0] with 0 taken first: allocate_nonzero returns 9 and keeps 0 free.
  PageAllocator a(FreeList::from_ids(std::vector<PageId>{0, 9}), 20);
  EXPECT_EQ(*a.allocate_nonzero(), 9u);
  EXPECT_EQ(a.free_list.peek(), std::optional<PageId>(0));
  EXPECT_EQ(a.free_list.total(), 1u);
  // Only 0 is left on the list, so a fresh id is taken and 0 stays for a plain allocate.
  EXPECT_EQ(*a.allocate_nonzero(), 20u);
  EXPECT_EQ(*a.allocate(), 0u);
}

TEST(PageAllocator, LongHistoryDropsIteratively) {
  FreeList f;
  // Both lists are destroyed at the end of the test. A destructor that recursed once per push
  // would go 200000 calls deep there, which none of the assertions would show.
  for (PageId i = 1; i <= 200000; ++i) f.push_one(i);
  FreeList copy = f;
  EXPECT_EQ(*copy.pop(), 200000u);
  EXPECT_EQ(f.total(), 200000u);
}

}  // namespace
}  // namespace quorvel
