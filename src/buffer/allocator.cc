/*
 * Keeps reusable page ids in a stack that copies can share, and hands ids out to a transaction.
 * The top of the stack is a chunk read from its back by a cursor, with a count of zero ids above
 * it; older states hang below as linked nodes. Pushing wraps the current state in a node, and
 * popping unwraps it through normalise(). PageAllocator draws from this stack first and raises the
 * high-water mark when the stack has nothing it can use.
 */
#include "buffer/allocator.h"

#include <algorithm>

namespace quorvel::buffer {

namespace {
// Only holder of a shared node: its fields can be moved out. The fence orders
// our later writes after the other holders' last reads.
template <class T>
bool sole_owner(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}
}  // namespace

FreeList::~FreeList() {
  // Release the node chain one node at a time so a long history does not recurse.
  std::shared_ptr<Node> n = std::move(rest_);
  while (n && sole_owner(n)) n = std::move(n->rest);
}

FreeList FreeList::from_ids(std::span<const PageId> ids) {
  FreeList f;
  f.push_ids_in_order(ids);
  return f;
}

// Unwraps nodes until a zero, a chunk id or the end of the stack is on top. A node shared with
// another list is copied from, not moved from, so that list keeps its ids.
void FreeList::normalise() {
  while (zero_count_ == 0 && remaining_ == 0 && rest_) {
    std::shared_ptr<Node> n = std::move(rest_);
    if (sole_owner(n)) {
      chunk_ = std::move(n->chunk);
      rest_ = std::move(n->rest);
    } else {
      chunk_ = n->chunk;
      rest_ = n->rest;
    }
    remaining_ = n->remaining;
    total_ = n->total;
    zero_count_ = n->zero_count;
  }
}

std::optional<PageId> FreeList::take_chunk_id() {
  normalise();
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  --total_;
  const PageId id = (*chunk_)[remaining_];
  normalise();
  return id;
}

void FreeList::push_chunk(Chunk chunk) {
  normalise();
  const std::uint32_t n = static_cast<std::uint32_t>(chunk->size());
  if (total_ != 0) {
    auto node = std::make_shared<Node>();
    node->chunk = std::move(chunk_);
    node->remaining = remaining_;
    node->rest = std::move(rest_);
    // Counts everything below the new chunk: pushing 3 ids onto 5 stores 5 here and makes total_
    // 8, so unwrapping after 3 takes restores 5.
    node->total = total_;
    node->zero_count = zero_count_;
    rest_ = std::move(node);
  } else {
    rest_.reset();
  }
  chunk_ = std::move(chunk);
  remaining_ = n;
  zero_count_ = 0;
  total_ += n;
}

void FreeList::push_ids(std::span<const PageId> ids) {
  if (ids.empty()) return;
  push_chunk(std::make_shared<const std::vector<PageId>>(ids.begin(), ids.end()));
}

void FreeList::push_ids_in_order(std::span<const PageId> ids) {
  if (ids.empty()) return;
  // Reversed because the cursor takes from the back: 4, 7, 9 is stored as 9, 7, 4, and 4 comes out
  // first.
  push_chunk(std::make_shared<const std::vector<PageId>>(ids.rbegin(), ids.rend()));
}

void FreeList::push_one(PageId id) { push_ids(std::span<const PageId>(&id, 1)); }

std::optional<PageId> FreeList::pop() {
  if (zero_count_ > 0) {
    --zero_count_;
    --total_;
    normalise();
    return PageId{0};
  }
  return take_chunk_id();
}

std::optional<PageId> FreeList::peek() const {
  if (zero_count_ > 0) return PageId{0};
  if (remaining_ > 0) return (*chunk_)[remaining_ - 1];
  for (const Node* n = rest_.get(); n != nullptr; n = n->rest.get()) {
    if (n->zero_count > 0) return PageId{0};
    if (n->remaining > 0) return (*n->chunk)[n->remaining - 1];
  }
  return std::nullopt;
}

core::DbResult<PageId> PageAllocator::fresh() {
  if (high_water_mark == core::kNoPage) return core::fail(core::DbError::page_id_exhausted());
  return high_water_mark++;
}

core::DbResult<PageId> PageAllocator::allocate() {
  PageId id;
  if (auto f = free_list.pop()) {
    id = *f;
  } else {
    auto r = fresh();
    if (!r) return r;
    id = *r;
  }
  allocated.push_back(id);
  return id;
}

core::DbResult<PageId> PageAllocator::allocate_nonzero() {
  if (high_water_mark == 0) {
    // Page 0 stays free for allocate(); chains cannot start at it.
    ++free_list.zero_count_;
    ++free_list.total_;
    high_water_mark = 1;
  }
  std::uint64_t zeros = 0;
  std::optional<PageId> found;
  for (;;) {
    if (free_list.zero_count_ > 0) {
      zeros += free_list.zero_count_;
      free_list.total_ -= free_list.zero_count_;
      free_list.zero_count_ = 0;
    }
    auto id = free_list.take_chunk_id();
    if (!id) break;
    if (*id == 0) {
      ++zeros;
      continue;
    }
    found = id;
    break;
  }
  // Zeros passed over go back on top, before fresh() can fail. They are added, not assigned, since
  // taking a chunk's last id may have brought up a node with zeros of its own.
  free_list.zero_count_ += zeros;
  free_list.total_ += zeros;
  PageId id;
  if (found) {
    id = *found;
  } else {
    auto r = fresh();
    if (!r) return r;
    id = *r;
  }
  allocated.push_back(id);
  return id;
}

}  // namespace quorvel::buffer
