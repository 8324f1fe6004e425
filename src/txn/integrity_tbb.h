#pragma once
// The integrity check's page verification on oneTBB's data-parallel pool.
// Header-only: include it only from targets that link TBB.
#include <cstddef>
#include <functional>
#include <memory>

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
  pool.tasks = [arena](std::function<void()> task) { arena->enqueue(std::move(task)); };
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
