/*
 * Lowers a shared byte budget without a lock; charge wraps try_charge and turns a refusal into an
 * error value.
 */
#include "core/cancel.h"

#include "core/db_error.h"

namespace quorvel::core {

bool ReadBudget::try_charge(std::uint64_t n, std::uint64_t* remaining_seen) noexcept {
  std::uint64_t cur = remaining_.load(std::memory_order_acquire);
  for (;;) {
    if (n > max_value_ || n > cur) {
      if (remaining_seen) *remaining_seen = cur;
      return false;
    }
    // A failed exchange reloads cur, so both limits are checked again before the retry and the
    // subtraction cannot wrap.
    if (remaining_.compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return true;
    }
  }
}

std::expected<void, DbError> ReadBudget::charge(std::uint64_t n) {
  std::uint64_t remaining = 0;
  if (try_charge(n, &remaining)) return {};
  return fail(DbError::read_budget_exceeded(n, max_value_, remaining));
}

}  // namespace quorvel::core
