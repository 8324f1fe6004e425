#include "core/cancel.h"

namespace quorvel::core {

bool ReadBudget::try_charge(std::uint64_t n, std::uint64_t* remaining_seen) noexcept {
  std::uint64_t cur = remaining_.load(std::memory_order_acquire);
  for (;;) {
    if (n > max_value_ || n > cur) {
      if (remaining_seen) *remaining_seen = cur;
      return false;
    }
    if (remaining_.compare_exchange_weak(cur, cur - n, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
      return true;
    }
  }
}

}  // namespace quorvel::core
