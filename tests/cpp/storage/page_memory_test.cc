// Page body memory: blocks whose bodies are all free are given back to the
// system and their bodies still serve later requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "forked_children.h"

#include "page/page_memory.h"

namespace quorvel::page {
namespace {

TEST(PageMemory, IdleBlocksAreGivenBackAndTheirBodiesServeAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds give every body its own heap allocation";
#endif
  constexpr std::size_t kBlock = std::size_t{2} << 20;
  // Eight blocks' worth at once: most of those blocks hold only these bodies
  // (a thread keeps a few freed bodies of its own, off the shared list).
  std::vector<void*> bodies(8 * kBlock / kPageMemorySlot);
  for (void*& b : bodies) {
    b = allocate_page_memory();
    ASSERT_NE(b, nullptr);
    std::memset(b, 0xA5, kPageMemorySlot);
  }
  for (void* b : bodies) free_page_memory(b);
  EXPECT_GE(release_idle_page_memory(), 4 * kBlock);
  EXPECT_EQ(release_idle_page_memory(), release_idle_page_memory());  // nothing changed in between

  // The bodies come back usable; a released one reads as zeros until written.
  std::size_t zeroed = 0;
  for (void*& b : bodies) {
    b = allocate_page_memory();
    ASSERT_NE(b, nullptr);
    const auto* p = static_cast<const std::uint8_t*>(b);
    if (p[0] == 0 && p[kPageMemorySlot - 1] == 0) ++zeroed;
    std::memset(b, 0x5A, kPageMemorySlot);
    EXPECT_EQ(static_cast<const std::uint8_t*>(b)[kPageMemorySlot / 2], 0x5A);
  }
  EXPECT_GE(zeroed, 4 * kBlock / kPageMemorySlot);
  for (void* b : bodies) free_page_memory(b);
}

// A thread keeps moving bodies between its own free list and the shared one
// (each move takes the shared lock) while the test forks; every child takes
// more bodies than a thread keeps, so it asks the shared list too.
TEST(PageMemory, ForkedChildrenFindTheSharedListFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // And the sanitizer's own allocator is not held across fork: a child
  // forked while the thread allocates may wait for it for good.
  GTEST_SKIP() << "sanitizer builds give every body its own heap allocation";
#endif
  // The forks start once the thread has made its first round: a fork while
  // the thread sets up (the list's one-time setup, its own free list) would
  // catch it in the C++ runtime's locks instead, which no fork handler holds.
  free_page_memory(allocate_page_memory());
  std::atomic<bool> stop{false};
  std::atomic<bool> going{false};
  std::thread churn([&] {
    void* held[64];
    while (!stop.load(std::memory_order_relaxed)) {
      for (void*& b : held) b = allocate_page_memory();
      for (void* b : held) free_page_memory(b);
      going.store(true, std::memory_order_release);
    }
  });
  while (!going.load(std::memory_order_acquire)) std::this_thread::yield();
  const int exited = quorvel::testing::children_that_exit(200, [] {
    void* held[64];
    for (void*& b : held)
      if ((b = allocate_page_memory()) == nullptr) ::_exit(1);
    for (void* b : held) free_page_memory(b);
  });
  stop = true;
  churn.join();
  EXPECT_EQ(exited, 200);
}

}  // namespace
}  // namespace quorvel::page
