#pragma once
// Page-id allocation for the write transaction: reuse ids from the persistent
// free list, otherwise take fresh ids at the high-water mark.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "core/db_error.h"
#include "core/ids.h"

namespace quorvel::buffer {

using core::PageId;

// A stack of shared, immutable chunks of ids. Copies are O(1) and independent:
// taking ids only moves the owner's own cursor and links.
class FreeList {
 public:
  FreeList() = default;
  FreeList(const FreeList&) = default;
  FreeList(FreeList&&) noexcept = default;
  // By swap, so the old state is released by the destructor's iterative walk.
  FreeList& operator=(FreeList o) noexcept {
    swap(o);
    return *this;
  }
  void swap(FreeList& o) noexcept {
    std::swap(chunk_, o.chunk_);
    std::swap(remaining_, o.remaining_);
    std::swap(rest_, o.rest_);
    std::swap(total_, o.total_);
    std::swap(zero_count_, o.zero_count_);
  }
  ~FreeList();

  static FreeList from_ids(std::span<const PageId> ids);
  void push_ids(std::span<const PageId> ids);           // last id is taken first
  void push_ids_in_order(std::span<const PageId> ids);  // first id is taken first
  void push_one(PageId id);
  std::optional<PageId> pop();
  std::optional<PageId> peek() const;

  std::uint64_t total() const noexcept { return total_; }
  std::uint64_t zero_count() const noexcept { return zero_count_; }
  bool empty() const noexcept { return total_ == 0; }

 private:
  friend class PageAllocator;
  using Chunk = std::shared_ptr<const std::vector<PageId>>;
  struct Node;

  void normalise();
  std::optional<PageId> take_chunk_id();
  void push_chunk(Chunk chunk);

  Chunk chunk_;
  std::uint32_t remaining_ = 0;
  std::shared_ptr<Node> rest_;
  std::uint64_t total_ = 0;
  std::uint64_t zero_count_ = 0;
};

struct FreeList::Node {
  Chunk chunk;
  std::uint32_t remaining = 0;
  std::shared_ptr<Node> rest;
  std::uint64_t total = 0;
  std::uint64_t zero_count = 0;
};

class PageAllocator {
 public:
  PageAllocator() = default;
  PageAllocator(FreeList free_list, std::uint32_t high_water_mark)
      : free_list(std::move(free_list)), high_water_mark(high_water_mark) {}

  core::DbResult<PageId> allocate();
  // Never 0: for pages that a chain links to, where 0 means "no page".
  core::DbResult<PageId> allocate_nonzero();

  std::vector<PageId> freed;      // released by this transaction, in order
  std::vector<PageId> allocated;  // handed out by this transaction, in order
  FreeList free_list;
  std::uint32_t high_water_mark = 0;

 private:
  core::DbResult<PageId> fresh();
};

}  // namespace quorvel::buffer
