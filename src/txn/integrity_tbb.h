#pragma once
// The integrity check's page verification on oneTBB's data-parallel pool.
// Header-only: include it only from targets that link TBB.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "txn/integrity.h"
#include "txn/manager.h"

namespace quorvel::txn {

// The data-parallel loop and the read-ahead tasks on one arena.
struct TbbPagePool {
  PageBatchExecutor batch;
  PageTaskRunner tasks;
};

// The arena's queued tasks, counted. A task queued and never run is never
// freed either: one still queued when the process exits is lost with what
// it holds. Releasing the runner therefore waits, for a bounded time, until
// the tasks it queued have run; a snapshot's read-ahead tasks do nothing
// once it is closed, so this is short. Bounded, because a process forked
// from one that used the pool has no workers to run them.
class CountedTaskArena {
 public:
  explicit CountedTaskArena(std::shared_ptr<tbb::task_arena> arena) : arena_(std::move(arena)) {}
  CountedTaskArena(const CountedTaskArena&) = delete;
  CountedTaskArena& operator=(const CountedTaskArena&) = delete;
  ~CountedTaskArena() {
    for (int waited_ms = 0; waited_ms < 2000 && queued_->load(std::memory_order_acquire) != 0; ++waited_ms)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void enqueue(std::function<void()> task) {
    queued_->fetch_add(1, std::memory_order_acq_rel);
    // Wrapped so that the body may let go of the task: the arena calls what
    // it holds as const.
    arena_->enqueue(std::function<void()>([queued = queued_, task = std::move(task)]() mutable {
      task();
      task = nullptr;  // what the task holds goes before it counts as run
      queued->fetch_sub(1, std::memory_order_acq_rel);
    }));
  }

 private:
  std::shared_ptr<tbb::task_arena> arena_;
  std::shared_ptr<std::atomic<std::size_t>> queued_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// `max_threads` 0 uses every core.
inline TbbPagePool tbb_page_pool(int max_threads = 0) {
  const int automatic = tbb::task_arena::automatic;
  auto arena = std::make_shared<tbb::task_arena>(max_threads > 0 ? max_threads : automatic);
  TbbPagePool pool;
  pool.batch = [arena](std::size_t n, const std::function<void(std::size_t)>& fn) {
    arena->execute([&] {
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { fn(i); });
    });
  };
  auto counted = std::make_shared<CountedTaskArena>(arena);
  pool.tasks = [counted](std::function<void()> task) { counted->enqueue(std::move(task)); };
  return pool;
}

inline PageBatchExecutor tbb_page_executor(int max_threads = 0) { return tbb_page_pool(max_threads).batch; }

// Commit work and snapshot read-ahead of `manager` on one new arena.
inline void install_tbb_page_pool(TxnManager& manager, int max_threads = 0) {
  TbbPagePool pool = tbb_page_pool(max_threads);
  manager.set_page_executor(std::move(pool.batch));
  manager.set_page_tasks(std::move(pool.tasks));
}

}  // namespace quorvel::txn
