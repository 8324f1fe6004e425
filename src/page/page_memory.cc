#include "page/page_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

#include "core/fork_hold.h"

namespace quorvel::page {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds keep one heap allocation per body, so misuse of a freed
// body is still caught.
void* allocate_page_memory() noexcept { return ::operator new(kPageMemorySlot, std::align_val_t{64}, std::nothrow); }
void free_page_memory(void* p) noexcept { ::operator delete(p, std::align_val_t{64}); }
std::size_t release_idle_page_memory() noexcept { return 0; }
#else
namespace {

constexpr std::size_t kBlock = std::size_t{2} << 20;
constexpr std::size_t kSlotsPerBlock = kBlock / kPageMemorySlot;
// Small, so bodies idle in the free lists of a statement's pool threads stay
// few: every slot handed out once stays resident.
constexpr std::size_t kBatch = 8;      // moved between a thread and the shared list at once
constexpr std::size_t kLocalMax = 16;  // a thread's free list gives kBatch back beyond this
// Blocks mapped before this many stay on small pages, so a process holding
// few bodies (the default cache, a scan's leaves in flight) keeps resident
// only the slots it used; their bodies fit in the reach of the address
// translation cache anyway.
constexpr std::size_t kSmallPageBlocks = 4;

// A block on a 2 MiB boundary. From the kSmallPageBlocks-th on, it is asked
// to be backed by one huge page: a lookup then touches a random body among
// tens of thousands, and with small pages each such touch also misses the
// address translation cache (a page walk per body, often per line of it).
// Where the kernel has no huge page to give, the block is backed by small
// pages as before. `index` counts the blocks mapped before this one.
void* map_block(std::size_t index) noexcept {
  void* raw = ::mmap(nullptr, 2 * kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (at + kBlock - 1) & ~(kBlock - 1);
  // Unmap the slack around the aligned block.
  if (start != at) ::munmap(raw, start - at);
  if (const std::uintptr_t tail = at + 2 * kBlock - (start + kBlock); tail != 0) {
    ::munmap(reinterpret_cast<void*>(start + kBlock), tail);
  }
  void* block = reinterpret_cast<void*>(start);
#ifdef MADV_HUGEPAGE
  if (index >= kSmallPageBlocks) (void)::madvise(block, kBlock, MADV_HUGEPAGE);
#else
  (void)index;
#endif
  return block;
}

struct Shared {
  std::mutex mutex;
  std::vector<void*> free;
  std::size_t blocks = 0;  // mapped so far
};

Shared& shared() {
  // Never destroyed: threads may free bodies during exit. Held across fork:
  // a pool thread may be inside after its statement returned (freeing the
  // bodies of a read-ahead task that finished late).
  static Shared* s = [] {
    auto* made = new Shared;
    core::hold_across_fork(made->mutex);
    return made;
  }();
  return *s;
}

struct Local {
  std::vector<void*> slots;
  Local();
  ~Local();
};

// Trivially destroyed, so still readable while the thread's Local goes.
enum class LocalState : std::uint8_t { Unborn, Alive, Gone };
thread_local LocalState local_state = LocalState::Unborn;

Local::Local() {
  slots.reserve(kLocalMax + 1);
  local_state = LocalState::Alive;
}

Local::~Local() {
  local_state = LocalState::Gone;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.free.insert(s.free.end(), slots.begin(), slots.end());
}

// Null once this thread's list is gone (the thread is exiting).
Local* local() {
  if (local_state == LocalState::Gone) return nullptr;
  thread_local Local l;
  return &l;
}

// Under the shared mutex: false when no memory is left.
bool refill_shared_locked(Shared& s) noexcept {
  if (!s.free.empty()) return true;
  // Mapped under the lock, so threads that run dry together map one block, not one each.
  auto* block = static_cast<std::uint8_t*>(map_block(s.blocks));
  if (block == nullptr) return false;
  ++s.blocks;
  // Handed out from the block's start, so a fresh block is touched in order.
  for (std::size_t i = kSlotsPerBlock; i-- > 0;) s.free.push_back(block + i * kPageMemorySlot);
  return true;
}

}  // namespace

std::size_t release_idle_page_memory() noexcept {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  // Sorted by address, a block's free bodies are neighbours in the list;
  // descending, so that bodies are handed out (from the end) lowest first and
  // a block in use again is touched in order.
  std::sort(s.free.begin(), s.free.end(), std::greater<>());
  std::size_t released = 0;
  for (std::size_t i = 0; i < s.free.size();) {
    const std::uintptr_t block = reinterpret_cast<std::uintptr_t>(s.free[i]) & ~(kBlock - 1);
    std::size_t j = i;
    while (j < s.free.size() && (reinterpret_cast<std::uintptr_t>(s.free[j]) & ~(kBlock - 1)) == block) ++j;
    if (j - i == kSlotsPerBlock && ::madvise(reinterpret_cast<void*>(block), kBlock, MADV_DONTNEED) == 0)
      released += kBlock;
    i = j;
  }
  return released;
}

void* allocate_page_memory() noexcept {
  Shared& s = shared();
  Local* l = local();
  if (l == nullptr) {  // a thread in its exit
    std::lock_guard lock(s.mutex);
    if (!refill_shared_locked(s)) return nullptr;
    void* p = s.free.back();
    s.free.pop_back();
    return p;
  }
  if (l->slots.empty()) {
    std::lock_guard lock(s.mutex);
    if (!refill_shared_locked(s)) return nullptr;
    const std::size_t n = std::min(kBatch, s.free.size());
    l->slots.insert(l->slots.end(), s.free.end() - static_cast<std::ptrdiff_t>(n), s.free.end());
    s.free.resize(s.free.size() - n);
  }
  void* p = l->slots.back();
  l->slots.pop_back();
  return p;
}

void free_page_memory(void* p) noexcept {
  if (p == nullptr) return;
  Shared& s = shared();
  Local* l = local();
  if (l == nullptr) {
    std::lock_guard lock(s.mutex);
    s.free.push_back(p);
    return;
  }
  l->slots.push_back(p);
  if (l->slots.size() > kLocalMax) {
    std::lock_guard lock(s.mutex);
    const auto from = l->slots.end() - static_cast<std::ptrdiff_t>(kBatch);
    s.free.insert(s.free.end(), from, l->slots.end());
    l->slots.erase(from, l->slots.end());
  }
}
#endif

}  // namespace quorvel::page
