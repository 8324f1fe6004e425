#include "sql/values/row_table.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "core/fork_hold.h"

namespace quorvel::sql {

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t huge_block_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

std::size_t physical_memory_bytes() noexcept;

// The last few large blocks freed, kept mapped for the next large table. A
// scan result of hundreds of megabytes freed back to the kernel has to be
// faulted in and zeroed page by page when the next scan builds its result;
// handing the same block over again costs nothing. The cache holds at most
// kMaxBlocks blocks and at most `cap()` bytes (the oldest block is released
// first).
//
// A block that stays unused for kIdleBeforeReclaimable is marked
// reclaimable (by a thread of the cache's own): under memory pressure the
// kernel takes the pages back, and a later reuse only faults them in again.
// The thread lives only while some block waits to be marked and is started
// again by the next block kept: a process ends when its last thread does
// (a child forked from a thread other than the main one ends that way), and
// an engine thread waiting for work that may never come would keep it alive.
// Not at once: marking a block costs a walk of its page table, and the first
// write to each marked page, even one the kernel left alone, pays for setting
// its dirty bit again (about a tenth of a second per gigabyte together) -
// a price the next scan of a back-to-back series would pay for nothing.
class LargeBlockCache {
 public:
  static constexpr std::size_t kMaxBlocks = 2;
  static constexpr std::chrono::milliseconds kIdleBeforeReclaimable{500};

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
    held_.fetch_sub(blocks_[best].bytes, std::memory_order_relaxed);
    remove(best);
    return p;
  }

  // Keeps a block of `bytes` usable bytes, or frees it when it cannot be kept.
  void give(void* p, std::size_t bytes) noexcept {
    if (bytes > cap()) {
      std::free(p);
      return;
    }
    void* evicted[kMaxBlocks + 1];
    std::size_t n_evicted = 0;
    {
      std::lock_guard lock(mu_);
      while (count_ > 0 && (count_ == kMaxBlocks || held_bytes() + bytes > cap())) {
        evicted[n_evicted++] = blocks_[0].p;
        held_.fetch_sub(blocks_[0].bytes, std::memory_order_relaxed);
        remove(0);
      }
      blocks_[count_++] = Block{p, bytes, std::chrono::steady_clock::now(), false};
      held_.fetch_add(bytes, std::memory_order_relaxed);
      start_reclaimer();
    }
    idle_.notify_one();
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
      held_.store(0, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < n; ++i) std::free(held[i].p);
    return n != 0;
  }

  // Read without the lock: a moment's figure.
  std::size_t held_bytes() const noexcept { return held_.load(std::memory_order_relaxed); }

  std::size_t reclaimable_bytes() noexcept {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (std::size_t i = 0; i < count_; ++i) n += blocks_[i].reclaimable ? blocks_[i].bytes : 0;
    return n;
  }

  // An eighth of the machine's memory, at most 1 GiB: enough for the result
  // of a ten-million-row scan of a few columns.
  static std::size_t cap() noexcept {
    const std::size_t memory = physical_memory_bytes();
    const std::size_t most = std::size_t{1} << 30;
    return memory == 0 ? kLargeRowBlockBytes * 4 : std::min(memory / 8, most);
  }

 private:
  static constexpr std::size_t kPageBytes = 4096;
  struct Block {
    void* p = nullptr;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point freed;
    bool reclaimable = false;
  };

  void remove(std::size_t i) noexcept {
    for (std::size_t j = i + 1; j < count_; ++j) blocks_[j - 1] = blocks_[j];
    --count_;
  }

  // Under the lock, for the block just given. Without a thread blocks are
  // marked when given.
  void start_reclaimer() noexcept {
    if (!reclaimer_running_) {
      reclaimer_running_ = true;
      try {
        std::thread([this] { reclaim_idle_blocks(); }).detach();
      } catch (const std::system_error&) {
        immediate_ = true;
      }
    }
    if (immediate_) mark_reclaimable(blocks_[count_ - 1]);
  }

  // The reclaimer thread: marks each block once it has been idle long enough,
  // and ends when no block is left to mark. The marking holds the lock, so no
  // block is taken or freed meanwhile.
  void reclaim_idle_blocks() noexcept {
    std::unique_lock lock(mu_);
    for (;;) {
      Block* oldest = nullptr;
      for (std::size_t i = 0; i < count_; ++i) {
        if (!blocks_[i].reclaimable && (oldest == nullptr || blocks_[i].freed < oldest->freed)) oldest = &blocks_[i];
      }
      if (oldest == nullptr) {
        reclaimer_running_ = false;
        return;
      }
      if (const auto due = oldest->freed + kIdleBeforeReclaimable; std::chrono::steady_clock::now() < due) {
        idle_.wait_until(lock, due);
      } else {
        mark_reclaimable(*oldest);
      }
    }
  }

  // Without MADV_FREE the block is simply held.
  static void mark_reclaimable(Block& b) noexcept {
#ifdef MADV_FREE
    (void)::madvise(b.p, b.bytes / kPageBytes * kPageBytes, MADV_FREE);
#endif
    b.reclaimable = true;
  }

  friend LargeBlockCache& large_blocks() noexcept;
  friend void reset_large_blocks_in_child();

  std::mutex mu_;
  std::condition_variable idle_;
  Block blocks_[kMaxBlocks];
  std::size_t count_ = 0;
  std::atomic<std::size_t> held_{0};
  bool reclaimer_running_ = false;
  bool immediate_ = false;  // no reclaimer thread could be started
};

LargeBlockCache* g_large_blocks = nullptr;

// The child of a fork has no reclaimer thread (nor its wait): it starts its
// own when it next keeps a block, and that one ends as the parent's does.
void reset_large_blocks_in_child() {
  g_large_blocks->reclaimer_running_ = false;
  g_large_blocks->immediate_ = false;
  new (&g_large_blocks->idle_) std::condition_variable();
}

// Never destroyed: blocks freed while the process exits still find it. Held
// across fork, since its reclaimer thread takes the lock whenever it wakes.
LargeBlockCache& large_blocks() noexcept {
  static LargeBlockCache* cache = [] {
    g_large_blocks = new LargeBlockCache();
    core::hold_across_fork(g_large_blocks->mu_, &reset_large_blocks_in_child);
    return g_large_blocks;
  }();
  return *cache;
}
}  // namespace

void* allocate_row_storage(std::size_t bytes) {
  if (bytes < kLargeRowBlockBytes) return ::operator new(bytes);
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
  if (bytes < kLargeRowBlockBytes) {
    ::operator delete(p);
    return;
  }
  // The block's true extent: a reused block may be larger than this request.
  large_blocks().give(p, ::malloc_usable_size(p) / kHugePage * kHugePage);
}

std::size_t large_row_blocks_held() noexcept { return large_blocks().held_bytes(); }

void release_large_row_blocks() noexcept { (void)large_blocks().drain(); }

std::size_t large_row_blocks_reclaimable() noexcept { return large_blocks().reclaimable_bytes(); }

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

RowTable::RowTable(const RowTable& o) : width_(o.width_) {
  if (o.value_count() != 0) reallocate(o.value_count());
  for (std::size_t i = 0; i < o.value_count(); ++i) new (data_ + i) Value(o.data_[i]);
  count_ = o.count_;
  may_hold_blocks_ = o.may_hold_blocks_;
}

RowTable& RowTable::operator=(const RowTable& o) {
  if (this != &o) *this = RowTable(o);
  return *this;
}

RowTable& RowTable::operator=(RowTable&& o) noexcept {
  if (this != &o) {
    release_storage();
    width_ = o.width_;
    count_ = o.count_;
    data_ = o.data_;
    capacity_ = o.capacity_;
    may_hold_blocks_ = o.may_hold_blocks_;
    o.forget_storage();
  }
  return *this;
}

void RowTable::release_storage() noexcept {
  destroy_values(0, value_count());
  if (data_ != nullptr) free_row_storage(data_, capacity_ * sizeof(Value));
}

void RowTable::release_leading_rows(std::size_t from, std::size_t to) noexcept {
  to = std::min(to, count_);
  if (from >= to) return;
  if (may_hold_blocks_) {
    for (std::size_t i = from * width_; i < to * width_; ++i) {
      data_[i].~Value();
      new (data_ + i) Value();
    }
  }
  if (capacity_ * sizeof(Value) < kLargeRowBlockBytes) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto base = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t lo = std::max((base + kPage - 1) / kPage * kPage,
                                     reinterpret_cast<std::uintptr_t>(data_ + from * width_) / kPage * kPage);
  const std::uintptr_t hi = reinterpret_cast<std::uintptr_t>(data_ + to * width_) / kPage * kPage;
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

void RowTable::reallocate(std::size_t values) {
  if (values > SIZE_MAX / sizeof(Value)) throw std::bad_alloc();
  auto* p = static_cast<Value*>(allocate_row_storage(values * sizeof(Value)));
  if (value_count() != 0) std::memcpy(static_cast<void*>(p), data_, value_count() * sizeof(Value));
  if (data_ != nullptr) free_row_storage(data_, capacity_ * sizeof(Value));
  data_ = p;
  capacity_ = values;
}

void RowTable::grow(std::size_t min_values) {
  reallocate(std::max({min_values, capacity_ * 2, std::size_t{8}}));
}

void RowTable::reserve(std::size_t rows) {
  if (width_ != 0 && rows > SIZE_MAX / sizeof(Value) / width_) throw std::bad_alloc();
  if (rows * width_ > capacity_) reallocate(rows * width_);
}

bool RowTable::try_reserve(std::size_t rows) noexcept {
  if (width_ != 0 && rows > SIZE_MAX / sizeof(Value) / width_) return false;
  const std::size_t memory = physical_memory_bytes();
  if (memory != 0 && width_ != 0 && rows > memory / sizeof(Value) / width_) return false;
  try {
    reserve(rows);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void RowTable::append_row(std::span<const Value> r) {
  Value* at = new_row_storage(r);
  const std::size_t n = std::min(width_, r.size());
  bool blocks = false;
  for (std::size_t i = 0; i < n; ++i) {
    blocks |= r[i].owns_shared_block();
    new (at + i) Value(r[i]);
  }
  for (std::size_t i = n; i < width_; ++i) new (at + i) Value();
  ++count_;
  may_hold_blocks_ |= blocks;
}

void RowTable::append_rows_from(RowTable&& other) {
  if (empty()) {
    *this = std::move(other);
    return;
  }
  const std::size_t moved = other.value_count();
  if (capacity_ - value_count() < moved) grow(value_count() + moved);
  if (moved != 0) std::memcpy(static_cast<void*>(data_ + value_count()), other.data_, moved * sizeof(Value));
  count_ += other.count_;
  may_hold_blocks_ |= other.may_hold_blocks_;
  // The values live on here: `other` only frees its storage.
  other.count_ = 0;
  other.release_storage();
  other.forget_storage();
}

void RowTable::drop_front(std::size_t n) {
  if (n >= count_) {
    clear();
    return;
  }
  destroy_values(0, n * width_);
  if (width_ != 0) std::memmove(static_cast<void*>(data_), data_ + n * width_, (count_ - n) * width_ * sizeof(Value));
  count_ -= n;
}

void RowTable::compact(const std::vector<bool>& keep) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (!keep[i]) {
      destroy_values(i * width_, (i + 1) * width_);
      continue;
    }
    if (out != i && width_ != 0) std::memcpy(static_cast<void*>(data_ + out * width_), data_ + i * width_, width_ * sizeof(Value));
    ++out;
  }
  count_ = out;
}

RowTable RowTable::take_in_order(std::span<const std::size_t> order) {
  RowTable out(width_);
  out.reserve(order.size());
  for (std::size_t k = 0; k < order.size() && width_ != 0; ++k) {
    Value* src = data_ + order[k] * width_;
    std::memcpy(static_cast<void*>(out.data_ + k * width_), src, width_ * sizeof(Value));
    // The source slot forgets the bytes that moved on (unless nothing is released anyway).
    if (may_hold_blocks_) {
      for (std::size_t j = 0; j < width_; ++j) std::construct_at(src + j);
    }
  }
  out.count_ = order.size();
  out.may_hold_blocks_ = may_hold_blocks_;
  clear();
  return out;
}

void RowTable::narrow(std::size_t w) {
  if (w >= width_) return;
  for (std::size_t i = 0; i < count_; ++i) {
    destroy_values(i * width_ + w, (i + 1) * width_);
    // Row i lands at or before its old place and ends before the cut values.
    std::memmove(static_cast<void*>(data_ + i * w), data_ + i * width_, w * sizeof(Value));
  }
  width_ = w;
}

namespace {
constexpr std::align_val_t kStageAlignment{64};

// True when one of the `n` values at `v` owns a shared block.
bool any_owns_shared_block(const Value* v, std::size_t n) noexcept {
  bool blocks = false;
  for (std::size_t i = 0; i < n; ++i) blocks |= v[i].owns_shared_block();
  return blocks;
}

struct StreamCopy {
  bool streamed;  // streaming stores were used (they await a fence)
  bool blocks;    // a copied value owns a shared block
};

// Copies `n` values (both ends 32-byte aligned) with streaming stores where
// the host has them. The bytes of every value pass through registers there,
// so their OR, tested once, tells whether any value owns a shared block.
StreamCopy stream_copy(Value* to, const Value* from, std::size_t n) noexcept {
#if defined(__x86_64__)
  static_assert(sizeof(Value) == 32 && Value::shared_block_byte() < sizeof(Value));
  char* dst = reinterpret_cast<char*>(to);
  const char* src = reinterpret_cast<const char*>(from);
  __m128i low = _mm_setzero_si128();
  __m128i high = _mm_setzero_si128();
  for (std::size_t at = 0; at < n * sizeof(Value); at += sizeof(Value)) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(src + at));
    const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(src + at + 16));
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + at + 16), b);
    low = _mm_or_si128(low, a);
    high = _mm_or_si128(high, b);
  }
  alignas(16) std::uint8_t ored[sizeof(Value)];
  _mm_store_si128(reinterpret_cast<__m128i*>(ored), low);
  _mm_store_si128(reinterpret_cast<__m128i*>(ored + 16), high);
  return {true, (ored[Value::shared_block_byte()] & Value::kSharedBlockBit) != 0};
#else
  if (n != 0) std::memcpy(static_cast<void*>(to), from, n * sizeof(Value));
  return {false, any_owns_shared_block(from, n)};
#endif
}

void store_fence() noexcept {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}
}  // namespace

RowTableWriter::RowTableWriter(RowTable& t)
    : t_(t),
      width_(t.width_),
      batch_rows_(width_ == 0 ? 1 : std::max<std::size_t>(1, kStageBytes / (width_ * sizeof(Value)))),
      room_(width_ == 0 ? SIZE_MAX : t.capacity_ / width_) {
  stage_ = static_cast<Value*>(::operator new(batch_rows_ * width_ * sizeof(Value), kStageAlignment));
}

RowTableWriter::~RowTableWriter() {
  flush();
  ::operator delete(stage_, kStageAlignment);
}

void RowTableWriter::flush() noexcept {
  move_staged_rows();
  // Streaming stores are weakly ordered: they must be complete before any
  // later store (say, the one that hands the table to another thread).
  if (streamed_) store_fence();
  streamed_ = false;
}

void RowTableWriter::make_room() {
  t_.grow((t_.count_ + staged_ + 1) * width_);
  room_ = t_.capacity_ / width_;
}

void RowTableWriter::move_staged_rows() noexcept {
  const std::size_t n = staged_ * width_;
  // begin_row() made room for every staged row.
  Value* to = t_.data_ + t_.value_count();
  bool blocks = false;
  // A large block is 2 MiB aligned, so every value in it is 32-byte aligned.
  if (t_.capacity_ * sizeof(Value) >= kLargeRowBlockBytes) {
    const StreamCopy c = stream_copy(to, stage_, n);
    streamed_ |= c.streamed;
    blocks = c.blocks;
  } else if (n != 0) {
    std::memcpy(static_cast<void*>(to), stage_, n * sizeof(Value));
    blocks = any_owns_shared_block(stage_, n);
  }
  // The values now live in the table; their staging slots are raw memory again.
  t_.count_ += staged_;
  t_.may_hold_blocks_ |= blocks;
  staged_ = 0;
}

}  // namespace quorvel::sql
