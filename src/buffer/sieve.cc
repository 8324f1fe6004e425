/*
 * Keeps pages in a fixed slot array, with an index from page id to slot and a stack of free slots.
 * Hits refill a slot's credit, and the hand spends it one pass at a time; an insertion into a full
 * cache runs the hand until a slot is vacated, then takes that slot.
 */
#include "buffer/sieve.h"

#include "page/page.h"

namespace quorvel::buffer {

SieveCache::SieveCache(std::size_t capacity)
    : slots_(capacity == 0 ? 1 : capacity), index_(capacity == 0 ? 1 : capacity) {
  // The stack never outgrows the slot count, so the noexcept methods push without allocating.
  free_.reserve(slots_.size());
  // Slot 0 is handed out first.
  for (std::size_t i = slots_.size(); i-- > 0;) free_.push_back(static_cast<std::uint32_t>(i));
}

PageRef SieveCache::get(PageId id) noexcept {
  const std::uint32_t* s = index_.find(id);
  if (s == nullptr) return PageRef();
  Slot& slot = slots_[*s];
  slot.credit = slot.branch ? kBranchPasses : 1;
  // The count sits in the page's first line: fetch the header and cell
  // pointers with it, so the search that follows finds them.
  if (slot.page) slot.page.prefetch_head();
  return slot.page;
}

core::DbStatus SieveCache::insert(PageId id, PageRef page, bool visited) {
  if (index_.contains(id)) return {};
  if (len_ >= slots_.size()) evict();
  if (free_.empty()) {
    return core::fail(page::internal_error("a free slot exists whenever len < capacity or evict() just vacated one"));
  }
  // After an eviction this is the slot just behind the hand, so the new page is reached last.
  const std::uint32_t i = free_.back();
  free_.pop_back();
  Slot& slot = slots_[i];
  slot.id = id;
  slot.branch = page && page::Page::is_type(page.body(), page::PageType::Branch);
  slot.credit = slot.branch ? kBranchPasses : visited ? 1 : 0;
  slot.page = std::move(page);
  index_.insert_or_assign(id, i);
  ++len_;
  return {};
}

void SieveCache::remove(PageId id) noexcept {
  const std::uint32_t* s = index_.find(id);
  if (s == nullptr) return;
  // Copied before the erase, which may shift another entry into the bucket s points to.
  const std::uint32_t i = *s;
  index_.erase(id);
  slots_[i].page.reset();
  slots_[i].id = core::kNoPage;
  slots_[i].credit = 0;
  slots_[i].branch = false;
  free_.push_back(i);
  --len_;
}

void SieveCache::clear() noexcept {
  for (const Slot& slot : slots_) {
    if (slot.id != core::kNoPage) remove(slot.id);
  }
}

void SieveCache::evict() noexcept {
  if (len_ == 0) return;
  for (;;) {
    Slot& slot = slots_[hand_];
    const std::size_t at = hand_;
    hand_ = (hand_ + 1) % slots_.size();
    if (!slot.page) continue;
    // Without a hit in between, a branch with credit 3 is passed three times and evicted on the
    // fourth visit.
    if (slot.credit > 0) {
      --slot.credit;
      continue;
    }
    index_.erase(slot.id);
    slot.page.reset();
    slot.id = core::kNoPage;
    slot.branch = false;
    free_.push_back(static_cast<std::uint32_t>(at));
    --len_;
    return;
  }
}

}  // namespace quorvel::buffer
