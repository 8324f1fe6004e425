#pragma once
// Memory for page bodies. Bodies are all the same size and a cache fills with
// tens of thousands of them, read on many threads at once, so they are carved
// from 2 MiB blocks mapped on their own (no heap growth contended by every
// loading thread) and recycled through per-thread free lists, a batch at a
// time through one shared list. Blocks are kept for the life of the process,
// and freed bodies serve later requests; the memory held is the peak number
// of live bodies until release_idle_page_memory gives idle blocks back.
#include <cstddef>

namespace quorvel::page {

inline constexpr std::size_t kPageMemorySlot = 8192;

// A slot of kPageMemorySlot bytes aligned to 64, or null when memory is exhausted.
void* allocate_page_memory() noexcept;
void free_page_memory(void* p) noexcept;

// Gives back to the system the memory of every block whose bodies are all
// free (in the shared free list), keeping the blocks mapped and their bodies
// listed: a body handed out again reads as zeros until written. A scan that
// held many bodies at once leaves the process holding them otherwise. Returns
// the bytes given back.
std::size_t release_idle_page_memory() noexcept;

}  // namespace quorvel::page
