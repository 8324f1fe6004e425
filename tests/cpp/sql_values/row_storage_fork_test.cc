// The large row block cache in the child of a fork: free to use whatever
// another thread of the parent was doing with it, and with a reclaimer of
// the child's own that ends once it has nothing to mark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "forked_children.h"
#include "sql/values/row_table.h"

namespace quorvel::sql {
namespace {

// The threads of this process, as /proc lists them.
std::size_t threads_of_this_process() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void take_and_give_back() {
  void* p = allocate_row_storage(kLargeRowBlockBytes);
  free_row_storage(p, kLargeRowBlockBytes);
}

TEST(LargeRowBlocks, ForkedChildrenFindTheCacheFreeAndReclaimTheirOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Giving a block back asks the allocator for its size, and the sanitizer's
  // allocator is not held across fork: the lookup's lock, held by the thread
  // at a fork, would leave the child waiting for it for good.
  GTEST_SKIP() << "the sanitizer's allocator is not held across fork";
#endif
  // Two blocks held, so neither the thread nor a child asks the allocator.
  void* first = allocate_row_storage(kLargeRowBlockBytes);
  void* second = allocate_row_storage(kLargeRowBlockBytes);
  free_row_storage(first, kLargeRowBlockBytes);
  free_row_storage(second, kLargeRowBlockBytes);

  // Each take and give holds the cache's lock.
  std::atomic<bool> stop{false};
  std::atomic<bool> going{false};  // forks start once the thread is past its own setup
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      take_and_give_back();
      going.store(true, std::memory_order_release);
    }
  });
  while (!going.load(std::memory_order_acquire)) std::this_thread::yield();
  const int exited = quorvel::testing::children_that_exit(200, &take_and_give_back);
  stop = true;
  churn.join();
  EXPECT_EQ(exited, 200);

  // The parent's reclaimer thread is not in the child: a block the child
  // gives back is still marked reclaimable once idle, and the child's own
  // reclaimer then ends, leaving the child its one thread (a process whose
  // last thread ends ends with it; an idle engine thread would keep it).
  const int reclaimed = quorvel::testing::children_that_exit(1, [] {
    take_and_give_back();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (large_row_blocks_reclaimable() != large_row_blocks_held() || threads_of_this_process() != 1) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }, std::chrono::seconds(30));
  EXPECT_EQ(reclaimed, 1);
}

}  // namespace
}  // namespace quorvel::sql
