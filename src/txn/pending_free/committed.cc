/*
 * Walks the committed pending-free chain page by page from the slot's head and builds the
 * in-memory index from it, giving up at the first inconsistency. Each page is checked before its
 * entries are decoded, because the decoder takes the stored count as given. The lookup maps are
 * derived last, once the whole chain has passed.
 */
#include "txn/pending_free/committed.h"

#include <unordered_set>

#include "page/page.h"
#include "txn/manager.h"

namespace quorvel::txn {

using core::DbError;
using core::fail;
using page::Page;

void read_pending_free_entries(const std::uint8_t* body, std::vector<PendingFreeEntry>& out) {
  const std::uint32_t n = page::load_u32(body + kPendingFreeCountOffset);
  out.clear();
  out.reserve(n);
  const std::uint8_t* p = body + kPendingFreeEntriesOffset;
  for (std::uint32_t i = 0; i < n; ++i, p += kPendingFreeEntrySize) {
    out.push_back({page::load_u32(p), page::load_u64(p + 4)});
  }
}

core::DbResult<std::unique_ptr<PendingFreeIndex>> PendingFreeIndex::build(TxnManager& manager,
                                                                          const buffer::PageMap& pages,
                                                                          const io::CommitSlot& slot) {
  auto idx = std::make_unique<PendingFreeIndex>();
  idx->txn_id = slot.txn_id;
  idx->high_water_mark = slot.high_water_mark;
  idx->head = slot.pending_free_head;
  std::unordered_set<PageId> seen_pages;
  std::unordered_set<PageId> seen_entries;
  for (PageId p = slot.pending_free_head; p != core::kNoPage;) {
    // A page met twice means the links loop; without this stop the walk would not end.
    if (!seen_pages.insert(p).second) return fail(DbError::database_corrupted());
    if (p >= slot.high_water_mark) return fail(DbError::page_out_of_bounds(p));
    page::PageRef holder;
    if (const page::PageRef* r = pages.find(p)) {
      holder = *r;
    } else {
      auto f = manager.fetch_page(p);
      if (!f) return fail(f.error());
      holder = std::move(*f);
    }
    const std::uint8_t* b = holder.body();
    if (Page::txn_id(b) > slot.txn_id || Page::page_id(b) != p) return fail(DbError::database_corrupted());
    const std::uint16_t t = Page::page_type(b);
    if (t != static_cast<std::uint16_t>(page::PageType::PendingFree)) return fail(DbError::invalid_page_type(t, p));
    // Must come before the decode, since the count sizes both the reserve and the read: 674
    // entries of 12 bytes from offset 68 end at byte 8156.
    if (page::load_u32(b + kPendingFreeCountOffset) > kPendingFreePerPage) return fail(DbError::database_corrupted());
    PendingFreeChainPage cp;
    cp.id = p;
    cp.txn_id = Page::txn_id(b);
    cp.next = Page::right_child(b);
    read_pending_free_entries(b, cp.entries);
    for (const auto& e : cp.entries) {
      if (e.page == core::kNoPage || e.page >= slot.high_water_mark || e.freed_at == 0 ||
          e.freed_at > slot.txn_id || !seen_entries.insert(e.page).second) {
        return fail(DbError::database_corrupted());
      }
    }
    p = cp.next;
    idx->chain.push_back(std::move(cp));
  }
  // Done after the walk because an entry may name a chain page that is reached later.
  for (PageId p : seen_pages) {
    if (seen_entries.contains(p)) return fail(DbError::database_corrupted());
  }
  // A freshly read chain starts with no entry marked released.
  idx->reindex([](const PendingFreeEntry&) { return false; });
  return idx;
}

}  // namespace quorvel::txn
