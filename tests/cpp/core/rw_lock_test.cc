#include "core/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quorvel::core {
namespace {

TEST(RwLock, SharedHoldersTogetherWritersAlone) {
  RwLock l;
  {
    std::shared_lock a(l);
    std::shared_lock b(l, std::try_to_lock);
    EXPECT_TRUE(b.owns_lock());
    EXPECT_FALSE(l.try_lock());
  }
  std::unique_lock w(l);
  EXPECT_FALSE(l.try_lock_shared());
  EXPECT_FALSE(l.try_lock());
}

// Once a writer waits, a new reader waits behind it, even though only readers
// hold the lock. The writer is waiting once a try from a fresh reader fails.
TEST(RwLock, WaitingWriterGoesBeforeNewReaders) {
  RwLock l;
  l.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock w(l);
    written = true;
  });
  bool reader_held_off = false;
  for (int i = 0; i < 200000 && !reader_held_off; ++i) {
    std::thread([&] {
      if (l.try_lock_shared())
        l.unlock_shared();
      else
        reader_held_off = true;
    }).join();
  }
  EXPECT_TRUE(reader_held_off);
  EXPECT_FALSE(written);
  l.unlock_shared();
  writer.join();
  EXPECT_TRUE(written);
}

// Readers that take the lock back to back, never all out of it at once, do
// not keep a writer out: each writer gets in while they run.
TEST(RwLock, WritersGetInWhileReadersKeepItBusy) {
  RwLock l;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  long value = 0;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock r(l);
        if (value % 2 != 0) ADD_FAILURE() << "reader saw a write in progress";
        ++reads;
      }
    });
  while (reads < 1000) std::this_thread::yield();
  for (int i = 0; i < 500; ++i) {
    std::unique_lock w(l);
    ++value;  // odd while the write is in progress
    ++value;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(value, 1000);
}

}  // namespace
}  // namespace quorvel::core
