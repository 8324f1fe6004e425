#pragma once
// Fixed-capacity cache of verified page bodies with SIEVE eviction: a hand
// sweeps the slots in a circle and spares every page used since it last passed.
// Branch pages are spared for kBranchPasses passes after their last use: every
// descent passes them, but once the branch level outgrows a share of the
// cache each one is used only every so many lookups, and a stream of leaves
// read once would otherwise push them out between two uses (a branch read
// again costs a full page load).
// Not locked itself: the owner holds its pool mutex around every call.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer/page_id_map.h"
#include "core/db_error.h"
#include "page/page_ref.h"

namespace quorvel::buffer {

using page::PageRef;

class SieveCache {
 public:
  explicit SieveCache(std::size_t capacity);

  std::size_t capacity() const noexcept { return slots_.size(); }
  std::size_t len() const noexcept { return len_; }
  std::size_t hand() const noexcept { return hand_; }

  static constexpr std::uint8_t kBranchPasses = 3;

  // A hit marks the page visited and returns a new reference.
  PageRef get(PageId id) noexcept;
  bool contains(PageId id) const noexcept { return index_.contains(id); }
  // Keeps an already cached page; otherwise stores the page with its flag set
  // (clear for a page not used again yet: it is the first to go). A branch
  // page always starts as used.
  // Fails only on a broken internal invariant.
  core::DbStatus insert(PageId id, PageRef page, bool visited = true);
  void remove(PageId id) noexcept;
  void clear() noexcept;
  // Frees one slot of a full cache.
  void evict() noexcept;

  // Slot that holds the page, for tests of the placement rule.
  std::size_t slot_of(PageId id) const noexcept {
    const std::uint32_t* s = index_.find(id);
    return s ? *s : static_cast<std::size_t>(-1);
  }

 private:
  struct Slot {
    PageId id = core::kNoPage;
    PageRef page;
    // Passes of the hand the page still survives: 1 for a visited page,
    // kBranchPasses for a visited branch.
    std::uint8_t credit = 0;
    bool branch = false;
  };
  std::vector<Slot> slots_;
  PageIdMap<std::uint32_t> index_;
  std::vector<std::uint32_t> free_;  // top = back
  std::size_t hand_ = 0;
  std::size_t len_ = 0;
};

}  // namespace quorvel::buffer
