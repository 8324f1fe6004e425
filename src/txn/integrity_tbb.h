#pragma once
// The integrity check's page verification on oneTBB's data-parallel pool.
// Header-only: include it only from targets that link TBB.
#include <cstddef>
#include <functional>
#include <memory>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "txn/integrity.h"

namespace quorvel::txn {

// `max_threads` 0 uses every core.
inline PageBatchExecutor tbb_page_executor(int max_threads = 0) {
  const int automatic = tbb::task_arena::automatic;
  auto arena = std::make_shared<tbb::task_arena>(max_threads > 0 ? max_threads : automatic);
  return [arena](std::size_t n, const std::function<void(std::size_t)>& fn) {
    arena->execute([&] {
      tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { fn(i); });
    });
  };
}

}  // namespace quorvel::txn
