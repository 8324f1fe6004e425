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

// Handing a batch to the pool costs waking its threads and, for the caller,
// waiting out the last one: below this many pages (a page costs a few
// microseconds to encrypt, hash or read) the caller does them faster alone.
inline constexpr std::size_t kMinParallelPages = 16;

// Through the executor when there is one and the batch is worth it, else in
// order on this thread.
inline void run_page_batch(const PageBatchExecutor* executor, std::size_t n,
                           const std::function<void(std::size_t)>& fn) {
  if (executor != nullptr && *executor && n >= kMinParallelPages) {
    (*executor)(n, fn);
  } else {
    for (std::size_t i = 0; i < n; ++i) fn(i);
  }
}

}  // namespace quorvel::txn
