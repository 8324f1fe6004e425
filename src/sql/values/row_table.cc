#include "sql/values/row_table.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

namespace quorvel::sql {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block goes through the ordinary heap.
constexpr std::size_t kHugeBlockMin = std::size_t{16} << 20;

std::size_t huge_block_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

std::size_t physical_memory_bytes() noexcept;

// The last few large blocks freed, kept mapped for the next large table. A
// scan result of hundreds of megabytes freed back to the kernel has to be
// faulted in and zeroed page by page when the next scan builds its result;
// handing the same block over again costs nothing. The cache holds at most
// kMaxBlocks blocks and at most `cap()` bytes (the oldest block is released
// first), and marks what it holds reclaimable: under memory pressure the
// kernel takes the pages back, and a later reuse only faults them in again.
class LargeBlockCache {
 public:
  static constexpr std::size_t kMaxBlocks = 2;

  // A held block of at least `bytes` and not much larger, or null.
  void* take(std::size_t bytes) noexcept {
    std::lock_guard lock(mu_);
    std::size_t best = count_;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::size_t size = blocks_[i].bytes;
      // A block more than a third larger than the request would sit mostly unused.
      if (size < bytes || size / 4 * 3 > bytes) continue;
      if (best == count_ || size < blocks_[best].bytes) best = i;
    }
    if (best == count_) return nullptr;
    void* p = blocks_[best].p;
    held_ -= blocks_[best].bytes;
    for (std::size_t i = best + 1; i < count_; ++i) blocks_[i - 1] = blocks_[i];
    --count_;
    return p;
  }

  // Keeps a block of `bytes` usable bytes, or frees it when it cannot be kept.
  void give(void* p, std::size_t bytes) noexcept {
    if (bytes > cap()) {
      std::free(p);
      return;
    }
    // Reclaimable from here on; a reuse before the kernel takes the pages
    // finds them still mapped. Without MADV_FREE the block is simply held.
#ifdef MADV_FREE
    (void)::madvise(p, bytes / kPageBytes * kPageBytes, MADV_FREE);
#endif
    void* evicted[kMaxBlocks + 1];
    std::size_t n_evicted = 0;
    {
      std::lock_guard lock(mu_);
      while (count_ > 0 && (count_ == kMaxBlocks || held_ + bytes > cap())) {
        evicted[n_evicted++] = blocks_[0].p;
        held_ -= blocks_[0].bytes;
        for (std::size_t i = 1; i < count_; ++i) blocks_[i - 1] = blocks_[i];
        --count_;
      }
      blocks_[count_++] = Block{p, bytes};
      held_ += bytes;
    }
    for (std::size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
  }

  // Frees every held block; true when there was any.
  bool drain() noexcept {
    Block held[kMaxBlocks];
    std::size_t n = 0;
    {
      std::lock_guard lock(mu_);
      for (; n < count_; ++n) held[n] = blocks_[n];
      count_ = 0;
      held_ = 0;
    }
    for (std::size_t i = 0; i < n; ++i) std::free(held[i].p);
    return n != 0;
  }

  std::size_t held_bytes() noexcept {
    std::lock_guard lock(mu_);
    return held_;
  }

  // An eighth of the machine's memory, at most 1 GiB: enough for the result
  // of a ten-million-row scan of a few columns.
  static std::size_t cap() noexcept {
    const std::size_t memory = physical_memory_bytes();
    const std::size_t most = std::size_t{1} << 30;
    return memory == 0 ? kHugeBlockMin * 4 : std::min(memory / 8, most);
  }

 private:
  static constexpr std::size_t kPageBytes = 4096;
  struct Block {
    void* p = nullptr;
    std::size_t bytes = 0;
  };
  std::mutex mu_;
  Block blocks_[kMaxBlocks];
  std::size_t count_ = 0;
  std::size_t held_ = 0;
};

// Never destroyed: blocks freed while the process exits still find it.
LargeBlockCache& large_blocks() noexcept {
  static LargeBlockCache* cache = new LargeBlockCache();
  return *cache;
}
}  // namespace

void* allocate_row_storage(std::size_t bytes) {
  if (bytes < kHugeBlockMin) return ::operator new(bytes);
  const std::size_t size = huge_block_size(bytes);
  if (void* reused = large_blocks().take(size)) return reused;
  void* p = std::aligned_alloc(kHugePage, size);
  // Held blocks that do not fit this request may be what the memory lacks.
  if (p == nullptr && large_blocks().drain()) p = std::aligned_alloc(kHugePage, size);
  if (p == nullptr) throw std::bad_alloc();
  // No MADV_HUGEPAGE: under the common "defrag=madvise" setting it makes the
  // first touch compact memory synchronously (stalls of hundreds of ms were
  // seen). The alignment alone lets a kernel that backs anonymous memory with
  // huge pages do so.
  return p;
}

void free_row_storage(void* p, std::size_t bytes) noexcept {
  if (bytes < kHugeBlockMin) {
    ::operator delete(p);
    return;
  }
  // The block's true extent: a reused block may be larger than this request.
  large_blocks().give(p, ::malloc_usable_size(p) / kHugePage * kHugePage);
}

std::size_t large_row_blocks_held() noexcept { return large_blocks().held_bytes(); }

namespace {
// The machine's physical memory in bytes (0 when it cannot be told). A
// reservation beyond it could only be met by swapping or by the
// out-of-memory killer, so it is refused before anything is allocated.
std::size_t physical_memory_bytes() noexcept {
  static const std::size_t bytes = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return std::size_t{0};
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
  }();
  return bytes;
}
}  // namespace

bool RowTable::try_reserve(std::size_t rows) noexcept {
  if (width_ != 0 && rows > values_.max_size() / width_) return false;
  const std::size_t memory = physical_memory_bytes();
  if (memory != 0 && width_ != 0 && rows > memory / sizeof(Value) / width_) return false;
  try {
    values_.reserve(rows * width_);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void RowTable::append_rows_from(RowTable&& other) {
  if (empty()) {
    width_ = other.width_;
    count_ = other.count_;
    values_ = std::move(other.values_);
  } else {
    values_.insert(values_.end(), std::make_move_iterator(other.values_.begin()),
                   std::make_move_iterator(other.values_.end()));
    count_ += other.count_;
  }
  other.values_.clear();
  other.count_ = 0;
}

void RowTable::drop_front(std::size_t n) {
  if (n >= count_) {
    clear();
    return;
  }
  values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(n * width_));
  count_ -= n;
}

void RowTable::compact(const std::vector<bool>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!keep[i]) continue;
    if (out != i) {
      std::move(values_.begin() + i * width_, values_.begin() + (i + 1) * width_, values_.begin() + out * width_);
    }
    ++out;
  }
  values_.resize(out * width_);
  count_ = out;
}

RowTable RowTable::take_in_order(std::span<const std::size_t> order) {
  RowTable out(width_);
  out.values_.reserve(order.size() * width_);
  for (std::size_t i : order) {
    auto src = row(i);
    std::move(src.begin(), src.end(), std::back_inserter(out.values_));
  }
  out.count_ = order.size();
  clear();
  return out;
}

void RowTable::narrow(std::size_t w) {
  if (w >= width_) return;
  for (std::size_t i = 0; i < count_; ++i) {
    std::move(values_.begin() + i * width_, values_.begin() + i * width_ + w, values_.begin() + i * w);
  }
  values_.resize(count_ * w);
  width_ = w;
}

}  // namespace quorvel::sql
