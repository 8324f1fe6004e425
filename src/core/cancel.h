#pragma once
// Shared one-shot cancellation flag and the shared read byte budget.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>

namespace quorvel::core {

class DbError;

// Once cancelled, stays cancelled. Workers only read it at their checkpoints.
class CancelToken {
 public:
  void cancel() noexcept { flag_.store(true, std::memory_order_release); }
  bool is_cancelled() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};
using CancelTokenPtr = std::shared_ptr<CancelToken>;

inline bool cancelled(const CancelToken* t) noexcept { return t != nullptr && t->is_cancelled(); }

// Bounds what one read scope may materialise: a per-value limit and a shared
// remaining byte count lowered atomically as values are handed out.
class ReadBudget {
 public:
  ReadBudget(std::uint64_t remaining, std::uint64_t max_value) noexcept
      : remaining_(remaining), max_value_(max_value) {}

  std::uint64_t remaining() const noexcept { return remaining_.load(std::memory_order_acquire); }
  std::uint64_t max_value() const noexcept { return max_value_; }

  // Takes n bytes; on failure (ReadBudgetExceeded) nothing is taken.
  bool try_charge(std::uint64_t n, std::uint64_t* remaining_seen) noexcept;
  // The same as an error value: ReadBudgetExceeded(n, max_value, remaining).
  std::expected<void, DbError> charge(std::uint64_t n);

 private:
  std::atomic<std::uint64_t> remaining_;
  std::uint64_t max_value_;
};
using ReadBudgetPtr = std::shared_ptr<ReadBudget>;

}  // namespace quorvel::core
