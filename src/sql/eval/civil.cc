/*
 * Turns doubles into 64-bit integers by rounding or truncating first and clamping afterwards,
 * since casting an out-of-range double is undefined.
 */
#include "sql/eval/civil.h"

#include <cmath>

namespace quorvel::sql::datetime {

namespace {
// 2^63 as a double: the first value above the 64-bit range.
constexpr double kTwo63 = 9223372036854775808.0;

std::int64_t saturate(double x) {
  if (std::isnan(x)) return 0;
  // 2^63 itself does not fit and is clamped, while -2^63 fits, hence the strict test below.
  if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}
}  // namespace

std::int64_t rint_to_i64(double x) { return saturate(std::nearbyint(x)); }
std::int64_t trunc_to_i64(double x) { return saturate(std::trunc(x)); }

std::int64_t round_nanos_to_micros(std::int64_t nanos) {
  return rint_to_i64(static_cast<double>(nanos) / 1000000000.0 * 1000000.0);
}

}  // namespace quorvel::sql::datetime
