/*
 * Builds one commit's new chain of pages listing freed page ids, each with the transaction that
 * freed it, and the matching in-memory index. The allocator's lists are first checked against the
 * old index; then the head page alone or the whole chain is rewritten, depending on which ids were
 * reused and which are still free. New chain pages go into the transaction's page map, on ids from
 * the free list or past the high-water mark. The result also names the ids the next writer may
 * reuse and the pages to zero-fill. The old index is only read, while the transaction's allocator
 * and page map change in place.
 */
#include "txn/pending_free.h"

#include <algorithm>
#include <unordered_set>

#include "buffer/btree.h"
#include "page/page.h"
#include "txn/write_txn.h"

namespace quorvel::txn {

using core::DbError;
using core::DbResult;
using core::fail;
using page::Page;

namespace {

// Rounds up, and gives 0 for no entries: if a page held 4, 8 entries would need 2 pages and 9
// would need 3.
std::size_t pages_for(std::size_t h) { return (h + kPendingFreePerPage - 1) / kPendingFreePerPage; }

// A chain page just laid out; its entries stay beside the encoded body so the free list and the
// new index can be built without decoding it.
struct NewChainPage {
  PageId id;
  std::vector<PendingFreeEntry> entries;
};

// Lays `entries` out over `ids` (the first page takes the remainder, or the
// whole lead group when that is larger) and places the pages in the map.
DbResult<std::vector<NewChainPage>> fill_chain_pages(buffer::PageMap& pages, const std::vector<PendingFreeEntry>& entries,
                                                     std::size_t lead, const std::vector<PageId>& ids, PageId tail,
                                                     TxnId write_id) {
  std::vector<NewChainPage> out;
  const std::size_t h = entries.size();
  if (h == 0) return out;
  if (ids.size() != pages_for(h)) return fail(page::internal_error("pending-free chain page count mismatch"));
  // The page count is fixed, so the first page must take at least the remainder. If a page held 4,
  // 10 entries with a lead of 1 would split 2, 4, 4, and with a lead of 3 they would split 3, 4,
  // 3.
  const std::size_t first = std::max((h - 1) % kPendingFreePerPage + 1, std::min(lead, kPendingFreePerPage));
  std::size_t at = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::size_t take = i == 0 ? first : std::min(kPendingFreePerPage, h - at);
    NewChainPage cp{ids[i], std::vector<PendingFreeEntry>(entries.begin() + at, entries.begin() + at + take)};
    at += take;
    page::PageRef r = page::PageRef::allocate_zeroed();
    if (!r) return fail(page::out_of_memory_error());
    std::uint8_t* b = r.mutable_body();
    Page::new_page(b, cp.id, page::PageType::PendingFree, write_id);
    // The right-child field links to the next chain page; the last new page links to `tail`, where
    // the kept old pages go on.
    Page::set_right_child(b, i + 1 < ids.size() ? ids[i + 1] : tail);
    page::store_u32(b + kPendingFreeCountOffset, static_cast<std::uint32_t>(cp.entries.size()));
    std::uint8_t* p = b + kPendingFreeEntriesOffset;
    for (const auto& e : cp.entries) {
      page::store_u32(p, e.page);
      page::store_u64(p + 4, e.freed_at);
      p += kPendingFreeEntrySize;
    }
    Page::store_checksum(b);
    pages.insert_or_assign(cp.id, std::move(r));
    out.push_back(std::move(cp));
  }
  if (at != h) return fail(page::internal_error("pending-free entries left over"));
  return out;
}

// Fresh ids from the high-water mark, the reusable ids set aside.
DbResult<std::vector<PageId>> fresh_ids(buffer::PageAllocator& alloc, std::size_t n) {
  std::vector<PageId> ids;
  // With an empty list in its place, allocate() finds no reusable id to hand out. The saved list
  // goes back on the error path as well.
  buffer::FreeList saved = std::move(alloc.free_list);
  alloc.free_list = buffer::FreeList();
  for (std::size_t i = 0; i < n; ++i) {
    auto id = alloc.allocate();
    if (!id) {
      alloc.free_list = std::move(saved);
      return fail(id.error());
    }
    ids.push_back(*id);
  }
  alloc.free_list = std::move(saved);
  return ids;
}

}  // namespace

// Expects the index of the chain as commit C left it, and a write id above C's. Errors can be
// returned after the page map and allocator have changed, and those changes are not rolled back
// here.
DbResult<PendingFreeOutcome> update_pending_free(const PendingFreeIndex& idx, const io::CommitSlot& C,
                                                 TxnId oldest_reader, WriteTxn& txn,
                                                 std::optional<std::pair<TxnId, TxnId>> carry) {
  buffer::PageAllocator& alloc = txn.allocator;
  const TxnId W = txn.write_id;
  const auto& freed = alloc.freed;

  // The transaction's lists against the chain.
  std::unordered_set<PageId> R;
  // An id below the committed high-water mark existed before this transaction, so allocating it is
  // reuse: with the mark at 100, allocated ids 40 and 103 put only 40 in R.
  for (PageId id : alloc.allocated) {
    if (id < C.high_water_mark) R.insert(id);
  }
  for (PageId f : freed) txn.pages.erase(f);
  if (idx.head != C.pending_free_head || W == 0 || W <= C.txn_id || alloc.high_water_mark < C.high_water_mark) {
    return fail(DbError::database_corrupted());
  }
  for (PageId r : R) {
    if (!idx.entries.contains(r)) return fail(DbError::database_corrupted());
  }
  {
    std::unordered_set<PageId> once;
    // A freed id may already be listed only if this transaction reused it first: its old entry
    // then drops out through R and a new one is added under W.
    for (PageId f : freed) {
      if (f == core::kNoPage || f >= alloc.high_water_mark || !once.insert(f).second || idx.chain_index.contains(f) ||
          (idx.entries.contains(f) && !R.contains(f))) {
        return fail(DbError::database_corrupted());
      }
    }
  }

  // Pages freed at or before min_co are out of reach of the oldest reader. B also never falls
  // below the earlier watermark: with C at 50 and the oldest reader at 47, B is 47, or 48 if the
  // watermark already stood there.
  const TxnId min_co = std::min(C.txn_id, oldest_reader);
  const TxnId B = std::max(min_co, idx.release_watermark);
  // An entry marked released counts as such even when a reader is older than its freed_at.
  auto released_old = [&](const PendingFreeEntry& e) {
    if (e.freed_at <= min_co) return true;
    auto it = idx.entries.find(e.page);
    return it != idx.entries.end() && it->second.released && it->second.freed_at == e.freed_at;
  };

  std::unordered_set<PageId> taken;  // entries that become chain pages
  std::vector<PageId> replaced;      // old chain pages rewritten at this commit

  // Entries in the order of a rewrite: replaced chain pages and released old
  // entries (the lead group), then this commit's freed pages, then the old
  // entries still pending. Pages reused or taken as chain pages drop out.
  auto group = [&](const std::vector<const PendingFreeChainPage*>& old_pages, std::size_t& lead) {
    std::vector<PendingFreeEntry> out;
    // A replaced chain page is itself freed by this commit, so it is listed under W, yet it
    // belongs to the lead group.
    for (PageId cp : replaced) out.push_back({cp, W});
    for (const auto* cp : old_pages) {
      for (const auto& e : cp->entries) {
        if (!R.contains(e.page) && !taken.contains(e.page) && released_old(e)) out.push_back(e);
      }
    }
    lead = out.size();
    for (PageId f : freed) out.push_back({f, W});
    for (const auto* cp : old_pages) {
      for (const auto& e : cp->entries) {
        if (!R.contains(e.page) && !taken.contains(e.page) && !released_old(e)) out.push_back(e);
      }
    }
    return out;
  };

  const bool has_head = !idx.chain.empty();
  const PendingFreeChainPage* H = has_head ? &idx.chain.front() : nullptr;
  auto in_head = [&](PageId p) {
    auto it = idx.entries.find(p);
    return has_head && it != idx.entries.end() && it->second.chain_index == 0;
  };

  enum class Case { Rewrite, Extension, Rebuild } kase = Case::Rebuild;
  // With no reused id, no entry has to leave the chain. If nothing was freed either, Rewrite
  // writes no page and the old head stays.
  if (R.empty() && (freed.empty() || alloc.free_list.empty())) {
    kase = Case::Rewrite;
  } else if (has_head && !R.empty() &&
             std::all_of(R.begin(), R.end(), [&](PageId r) { return in_head(r); })) {
    if (alloc.free_list.empty()) {
      kase = Case::Extension;
    } else {
      const auto p = alloc.free_list.peek();
      // Taking *p removes one entry and listing the old head adds one, so the two cancel out: 10
      // entries, 2 reused and 3 freed make 11.
      if (p && in_head(*p) && !R.contains(*p) && H->entries.size() - R.size() + freed.size() <= kPendingFreePerPage) {
        kase = Case::Extension;
      }
    }
  }

  PendingFreeOutcome out;
  out.new_head = C.pending_free_head;
  std::vector<NewChainPage> written;
  std::size_t kept_old_from = 0;  // old chain pages from this index on stay in the chain
  std::vector<PendingFreeEntry> rebuild_released;

  if (kase == Case::Rewrite) {
    if (!freed.empty()) {
      std::size_t lead = 0;
      std::vector<const PendingFreeChainPage*> olds;
      PageId tail = core::kNoPage;
      if (has_head) {
        replaced.push_back(H->id);
        olds.push_back(H);
        // Later chain pages are not rewritten: the new pages link to the one after the old head.
        tail = H->next;
        kept_old_from = 1;
      }
      auto entries = group(olds, lead);
      auto ids = fresh_ids(alloc, pages_for(entries.size()));
      if (!ids) return fail(ids.error());
      std::sort(ids->begin(), ids->end(), std::greater<>());
      auto w = fill_chain_pages(txn.pages, entries, lead, *ids, tail, W);
      if (!w) return fail(w.error());
      written = std::move(*w);
      out.new_head = written.front().id;
    }
  } else if (kase == Case::Extension) {
    replaced.push_back(H->id);
    kept_old_from = 1;
    std::vector<PageId> ids;
    if (!alloc.free_list.empty()) {
      const auto p = alloc.free_list.pop();
      // This must precede group(), which leaves taken ids out; otherwise the new chain page would
      // list itself as free.
      taken.insert(*p);
      ids.push_back(*p);
    }
    std::size_t lead = 0;
    auto entries = group({H}, lead);
    if (ids.empty()) {
      auto f = fresh_ids(alloc, pages_for(entries.size()));
      if (!f) return fail(f.error());
      ids = std::move(*f);
    } else if (pages_for(entries.size()) != 1) {
      return fail(page::internal_error("pending-free head extension needs one page"));
    }
    auto w = fill_chain_pages(txn.pages, entries, lead, ids, H->next, W);
    if (!w) return fail(w.error());
    written = std::move(*w);
    out.new_head = written.empty() ? H->next : written.front().id;
  } else {
    std::vector<const PendingFreeChainPage*> olds;
    for (const auto& cp : idx.chain) {
      replaced.push_back(cp.id);
      olds.push_back(&cp);
    }
    kept_old_from = idx.chain.size();
    // Counts what the new chain must list: the old chain pages, the freed pages and the old
    // entries not reused.
    std::size_t live = replaced.size() + freed.size();
    for (const auto& cp : idx.chain) {
      for (const auto& e : cp.entries) live += R.contains(e.page) ? 0 : 1;
    }
    // Chain pages come first from released free pages, then fresh ids.
    std::vector<PageId> ids;
    while (ids.size() < pages_for(live)) {
      const auto p = alloc.free_list.pop();
      if (!p) break;
      if (!idx.entries.contains(*p) || R.contains(*p)) return fail(DbError::database_corrupted());
      taken.insert(*p);
      ids.push_back(*p);
      --live;
    }
    // An id handed back stays a listed entry, so each one returned raises the
    // live count again and may raise the page need; the loop settles on the
    // ids to keep, and any shortfall is taken fresh below.
    std::size_t need = pages_for(live);
    // If a page held 4 and 6 entries were live, two pops would leave 4 live and a need of 1.
    // Handing one id back makes 5 live and a need of 2, so one popped id is kept and one fresh id
    // is added.
    std::size_t keep = ids.size();
    while (keep > need) {
      --keep;
      ++live;
      need = pages_for(live);
    }
    if (keep < ids.size()) {
      std::vector<PageId> extra(ids.begin() + static_cast<std::ptrdiff_t>(keep), ids.end());
      for (PageId e : extra) taken.erase(e);
      ids.resize(keep);
      alloc.free_list.push_ids_in_order(extra);
    }
    if (ids.size() < need) {
      auto f = fresh_ids(alloc, need - ids.size());
      if (!f) return fail(f.error());
      std::sort(f->begin(), f->end());
      ids.insert(ids.end(), f->begin(), f->end());
    }
    std::size_t lead = 0;
    auto entries = group(olds, lead);
    // The replaced chain pages at the front of the lead group are skipped: they were freed only
    // now, so they are not offered yet.
    for (std::size_t i = replaced.size(); i < lead; ++i) rebuild_released.push_back(entries[i]);
    auto w = fill_chain_pages(txn.pages, entries, lead, ids, core::kNoPage, W);
    if (!w) return fail(w.error());
    written = std::move(*w);
    out.new_head = written.empty() ? core::kNoPage : written.front().id;
  }

  // Reusable ids for the next writer.
  auto excluded = [&](PageId p) { return R.contains(p) || taken.contains(p); };
  auto marked_same = [&](const PendingFreeEntry& e) {
    auto it = idx.entries.find(e.page);
    return it != idx.entries.end() && it->second.released && it->second.freed_at == e.freed_at;
  };
  if (kase == Case::Rebuild) {
    std::vector<PageId> ids;
    ids.reserve(rebuild_released.size());
    for (const auto& e : rebuild_released) ids.push_back(e.page);
    out.free_ids = buffer::FreeList::from_ids(ids);
  } else {
    // A prev_txn_id of 0 starts from an empty list; the lower bound for marked entries below is
    // then 0 too, so they are all offered afresh.
    buffer::FreeList start = idx.prev_txn_id == 0 ? buffer::FreeList() : alloc.free_list;
    bool found = false;
    std::vector<PageId> others;
    for (std::uint32_t c = 0; c < idx.chain.size(); ++c) {
      for (const auto& e : idx.chain[c].entries) {
        if (excluded(e.page)) continue;
        const auto& info = idx.entries.at(e.page);
        // Picks entries that became reusable since the last index. With prev_txn_id 49 and C at
        // 50, a marked entry freed at 50 qualifies; with the watermark at 45 and B at 47, unmarked
        // ones freed at 46 or 47 do.
        const bool offer = info.released
                               ? (e.freed_at > idx.prev_txn_id && e.freed_at <= C.txn_id)
                               : (e.freed_at > idx.release_watermark && e.freed_at <= B);
        if (!offer) continue;
        found = true;
        if (c != 0) others.push_back(e.page);
      }
    }
    if (found) {
      // The head's ids come off the top first, because all its released entries are pushed again
      // below and would otherwise be listed twice.
      while (true) {
        const auto p = start.peek();
        if (!p || !in_head(*p)) break;
        start.pop();
      }
      std::vector<PageId> push;
      auto released_now = [&](const PendingFreeEntry& e) {
        return e.freed_at <= B || (marked_same(e) && e.freed_at <= C.txn_id);
      };
      if (!written.empty()) {
        for (const auto& cp : written) {
          for (const auto& e : cp.entries) {
            if (released_now(e)) push.push_back(e.page);
          }
        }
      } else if (has_head) {
        for (const auto& e : H->entries) {
          if (!excluded(e.page) && released_now(e)) push.push_back(e.page);
        }
      }
      push.insert(push.end(), others.begin(), others.end());
      start.push_ids_in_order(push);
    }
    out.free_ids = std::move(start);
  }

  // Secure delete: released free pages not yet zero-filled.
  const auto [c0, c1] = carry.value_or(std::pair<TxnId, TxnId>{0, 0});
  // The first mark tracks unmarked entries, the second marked ones. With c0 at 40, B at 47 and C
  // at 50, unmarked entries freed at 41 and 47 are listed and the first mark becomes 47, so a call
  // given that carry skips them.
  out.scrub_carry = {c0, c1};
  for (const auto& cp : idx.chain) {
    for (const auto& e : cp.entries) {
      // Reused and taken pages hold new contents, which zero-filling would destroy.
      if (excluded(e.page)) continue;
      const bool marked = idx.entries.at(e.page).released;
      // Compares with c0, not the growing scrub_carry, since an entry met later may have a lower
      // freed_at.
      if (!marked && e.freed_at > c0 && e.freed_at <= B && e.freed_at < C.txn_id) {
        out.scrub.push_back(e.page);
        out.scrub_carry.first = std::max(out.scrub_carry.first, e.freed_at);
      } else if (marked && e.freed_at > c1 && e.freed_at < C.txn_id) {
        out.scrub.push_back(e.page);
        out.scrub_carry.second = std::max(out.scrub_carry.second, e.freed_at);
      }
    }
  }

  // The index of the new chain: the written pages, then the old pages kept.
  auto next = std::make_unique<PendingFreeIndex>();
  for (auto& cp : written) {
    PendingFreeChainPage p;
    p.id = cp.id;
    p.txn_id = W;
    // The entries are moved out here, so the free-list pass over `written` has to come first.
    p.entries = std::move(cp.entries);
    next->chain.push_back(std::move(p));
  }
  for (std::size_t i = 0; i + 1 < next->chain.size(); ++i) next->chain[i].next = next->chain[i + 1].id;
  if (!next->chain.empty()) {
    // Mirrors the `tail` link stored in the last written page.
    next->chain.back().next = kept_old_from < idx.chain.size() ? idx.chain[kept_old_from].id : core::kNoPage;
  }
  for (std::size_t i = kept_old_from; i < idx.chain.size(); ++i) next->chain.push_back(idx.chain[i]);
  std::unordered_set<PageId> replaced_set(replaced.begin(), replaced.end());
  // Among entries stamped W, only the replaced chain pages answer true; pages the transaction
  // freed must wait for the watermark. Older entries keep the mark they had.
  next->reindex([&](const PendingFreeEntry& e) {
    if (e.freed_at == W) return replaced_set.contains(e.page);
    return marked_same(e);
  });
  // The next update relies on these: head must equal the committed slot's, the watermark keeps B
  // from moving back, and prev_txn_id bounds which marked entries are newly offered.
  next->txn_id = W;
  next->high_water_mark = alloc.high_water_mark;
  next->head = out.new_head;
  next->release_watermark = B;
  next->prev_txn_id = C.txn_id;
  out.next_index = std::move(next);
  return out;
}

}  // namespace quorvel::txn
