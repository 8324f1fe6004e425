#pragma once
// The page map of a read snapshot: verified pages it has used, kept so that
// repeated reads need no pool lock. It is bounded: when it is full a clock
// hand evicts a page not used since the hand last passed it. New pages start
// unused, so the leaves a scan reads once go before the branches every
// descent passes through. An evicted page is fetched again when it is asked
// for (from the pool, or read, authenticated and checked again from the
// file), so a long scan holds about `capacity` pages, not every page it read.
// A map filled from a write transaction's pages (uncommitted, not in the
// file) has no bound and evicts nothing.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "buffer/page_id_map.h"
#include "buffer/page_map.h"
#include "page/page_ref.h"

namespace quorvel::buffer {

class SnapshotPageMap {
 public:
  static constexpr std::size_t kUnbounded = 0;

  explicit SnapshotPageMap(std::size_t capacity = kUnbounded) noexcept : capacity_(capacity) {}
  // Holds a copy of `pages`, without a bound.
  SnapshotPageMap& operator=(const PageMap& pages) {
    clear();
    capacity_ = kUnbounded;
    pages.for_each([&](PageId id, const PageRef& p) { insert_absent(id, p); });
    return *this;
  }

  std::size_t size() const noexcept { return index_.size(); }
  bool empty() const noexcept { return index_.empty(); }
  std::size_t capacity() const noexcept { return capacity_; }

  // A hit marks the page used. The pointer stays valid until the next insertion.
  const PageRef* find(PageId id) const noexcept {
    const std::uint32_t* i = index_.find(id);
    if (i == nullptr) return nullptr;
    const Slot& s = slots_[*i];
    s.used = true;
    return &s.page;
  }
  PageRef* find(PageId id) noexcept { return const_cast<PageRef*>(std::as_const(*this).find(id)); }
  bool contains(PageId id) const noexcept { return index_.contains(id); }

  // `id` must be absent. When the map is full another page is evicted, never
  // this one. A page loaded ahead of a walk enters as used, so that it
  // outlives the hand's next pass and is still there when the walk arrives.
  PageRef& insert_absent(PageId id, PageRef page, bool used = false) {
    const std::uint32_t i = take_slot();
    Slot& s = slots_[i];
    s.id = id;
    s.page = std::move(page);
    s.used = used;
    index_.insert_absent(id, i);
    return s.page;
  }
  PageRef& insert_or_assign(PageId id, PageRef page, bool used = false) {
    if (PageRef* p = find(id)) {
      *p = std::move(page);
      return *p;
    }
    return insert_absent(id, std::move(page), used);
  }

  bool erase(PageId id) noexcept {
    const std::uint32_t* i = index_.find(id);
    if (i == nullptr) return false;
    const std::uint32_t at = *i;
    index_.erase(id);
    slots_[at] = Slot{};
    free_.push_back(at);
    return true;
  }

  void clear() noexcept {
    slots_.clear();
    index_.clear();
    free_.clear();
    hand_ = 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.id != core::kNoPage) f(s.id, s.page);
    }
  }

 private:
  struct Slot {
    PageId id = core::kNoPage;
    PageRef page;
    mutable bool used = false;
  };

  std::uint32_t take_slot() {
    if (!free_.empty()) {
      const std::uint32_t i = free_.back();
      free_.pop_back();
      return i;
    }
    if (capacity_ == kUnbounded || slots_.size() < capacity_) {
      slots_.emplace_back();
      return static_cast<std::uint32_t>(slots_.size() - 1);
    }
    // Full: every slot holds a page, so the hand finds a victim within two turns.
    for (;;) {
      const std::uint32_t at = static_cast<std::uint32_t>(hand_);
      hand_ = hand_ + 1 == slots_.size() ? 0 : hand_ + 1;
      Slot& s = slots_[at];
      if (s.used) {
        s.used = false;
        continue;
      }
      index_.erase(s.id);
      s = Slot{};
      return at;
    }
  }

  std::size_t capacity_;
  std::vector<Slot> slots_;
  PageIdMap<std::uint32_t> index_;
  std::vector<std::uint32_t> free_;
  std::size_t hand_ = 0;
};

inline const std::uint8_t* page_map_lookup(const SnapshotPageMap& pages, PageId id) noexcept {
  const PageRef* r = pages.find(id);
  return r ? r->body() : nullptr;
}

}  // namespace quorvel::buffer
