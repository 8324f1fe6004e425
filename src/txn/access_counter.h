#pragma once
// Scan access counters: how many table entries the scans of a statement
// visited. Counters are registered per thread and per manager; scans charge
// them once, when they end.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel::txn {

class TxnManager;

using AccessCounter = std::atomic<std::uint64_t>;
using AccessCounterPtr = std::shared_ptr<AccessCounter>;
using AccessCounterWeak = std::weak_ptr<AccessCounter>;

// Registration of one counter on the calling thread; ending it removes the entry.
class AccessCounterGuard {
 public:
  AccessCounterGuard(AccessCounterPtr counter, std::uint64_t manager_id) noexcept
      : counter_(std::move(counter)), manager_id_(manager_id) {}
  AccessCounterGuard(AccessCounterGuard&& o) noexcept : counter_(std::move(o.counter_)), manager_id_(o.manager_id_) {}
  AccessCounterGuard& operator=(AccessCounterGuard&&) = delete;
  AccessCounterGuard(const AccessCounterGuard&) = delete;
  ~AccessCounterGuard();

  const AccessCounterPtr& counter() const noexcept { return counter_; }
  std::uint64_t value() const noexcept { return counter_ ? counter_->load(std::memory_order_acquire) : 0; }

 private:
  AccessCounterPtr counter_;
  std::uint64_t manager_id_;
};

AccessCounterGuard push_access_counter(const TxnManager& manager);
// `remove_access_counter`: the most recent matching entry of this thread.
void remove_access_counter(const AccessCounterPtr& counter, std::uint64_t manager_id) noexcept;
std::vector<AccessCounterPtr> active_access_counters(std::uint64_t manager_id);

// The per-scan accumulator: counts locally, publishes once at the end.
class CounterBatch {
 public:
  explicit CounterBatch(std::vector<AccessCounterPtr> counters) noexcept : counters_(std::move(counters)) {}
  CounterBatch(const CounterBatch&) = delete;
  ~CounterBatch() {
    if (pending_ != 0) {
      for (const auto& c : counters_) c->fetch_add(pending_, std::memory_order_acq_rel);
    }
  }
  void count(std::uint64_t n = 1) noexcept { pending_ += n; }
  std::uint64_t pending() const noexcept { return pending_; }

 private:
  std::vector<AccessCounterPtr> counters_;
  std::uint64_t pending_ = 0;
};

}  // namespace quorvel::txn
