/*
 * Turns civil UTC dates and times into the microsecond and day counts that the tests compare
 * against, with both helpers built on days_from_civil.
 */
#include "sql_datetime/test_util.h"

#include "sql/eval/civil.h"

namespace quorvel::sql::datetime::testing {

std::int64_t utc_micros(std::int64_t y, int mo, int d, int h, int mi, int s, std::int64_t us) {
  return days_from_civil(y, mo, d) * kMicrosPerDay + h * kMicrosPerHour + mi * kMicrosPerMinute +
         s * kMicrosPerSecond + us;
}
std::int32_t days_of(std::int64_t y, int mo, int d) { return static_cast<std::int32_t>(days_from_civil(y, mo, d)); }

}  // namespace quorvel::sql::datetime::testing
