#pragma once
// Memory for page bodies. Bodies are all the same size and a cache fills with
// tens of thousands of them, read on many threads at once, so they are carved
// from 2 MiB blocks mapped on their own (no heap growth contended by every
// loading thread) and recycled through per-thread free lists, a batch at a
// time through one shared list. Blocks are kept for the life of the process:
// the memory held is the peak number of live bodies, and freed bodies serve
// later requests.
#include <cstddef>

namespace quorvel::page {

inline constexpr std::size_t kPageMemorySlot = 8192;

// A slot of kPageMemorySlot bytes aligned to 64, or null when memory is exhausted.
void* allocate_page_memory() noexcept;
void free_page_memory(void* p) noexcept;

}  // namespace quorvel::page
