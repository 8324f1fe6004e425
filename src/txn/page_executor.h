#pragma once
// A data-parallel loop handed in from above (storage does not link a thread
// pool itself): runs fn(i) for every i in [0, n), possibly in parallel, and
// returns when all calls have.
#include <cstddef>
#include <functional>

namespace quorvel::txn {

using PageBatchExecutor = std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

// Starts `task` on the pool and returns at once (read-ahead): the task runs
// later on some pool thread, or never gets a thread before its owner takes
// the work back (the owner must not rely on it running).
using PageTaskRunner = std::function<void(std::function<void()> task)>;

// Through the executor when there is one, else in order on this thread.
inline void run_page_batch(const PageBatchExecutor* executor, std::size_t n,
                           const std::function<void(std::size_t)>& fn) {
  if (executor != nullptr && *executor && n > 1) {
    (*executor)(n, fn);
  } else {
    for (std::size_t i = 0; i < n; ++i) fn(i);
  }
}

}  // namespace quorvel::txn
