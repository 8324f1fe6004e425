#pragma once
// Calendar arithmetic shared by the date-time code: the proleptic Gregorian
// calendar with astronomical years (1 BC is year 0), the value sentinels and
// the microsecond constants.
#include <cstdint>
#include <limits>

namespace quorvel::sql::datetime {

inline constexpr std::int64_t kMicrosPerSecond = 1000000;
inline constexpr std::int64_t kMicrosPerMinute = 60000000;
inline constexpr std::int64_t kMicrosPerHour = 3600000000;
inline constexpr std::int64_t kMicrosPerDay = 86400000000;

inline constexpr std::int32_t kI32Min = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

inline constexpr std::int32_t kDateNegInfinity = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kDatePosInfinity = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kTimestampNegInfinity = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kTimestampPosInfinity = std::numeric_limits<std::int64_t>::max();

// Instants that can be turned into civil time (about the years -9999..9999).
inline constexpr std::int64_t kCivilMinMicros = -377705023201000000;
inline constexpr std::int64_t kCivilMaxMicros = 253402207200000000;

inline bool is_infinite_date(std::int32_t d) { return d == kDateNegInfinity || d == kDatePosInfinity; }
inline bool is_infinite_timestamp(std::int64_t t) { return t == kTimestampNegInfinity || t == kTimestampPosInfinity; }
inline bool in_civil_range(std::int64_t micros) { return micros >= kCivilMinMicros && micros <= kCivilMaxMicros; }

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
// Remainder with the sign of b (non-negative for a positive b).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
constexpr int days_in_month(std::int64_t y, int m) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

struct CivilDate {
  std::int64_t year = 1970;  // astronomical
  int month = 1;
  int day = 1;
};

// Days since 1970-01-01 of a civil date (not validated).
constexpr std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = m > 2 ? m - 3 : m + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// A civil date-time split from an instant: day number and time of day.
struct DaySplit {
  std::int64_t day;
  std::int64_t micros_of_day;  // 0 .. kMicrosPerDay - 1
};
constexpr DaySplit split_micros(std::int64_t t) {
  return DaySplit{floor_div(t, kMicrosPerDay), floor_mod(t, kMicrosPerDay)};
}

// Nanoseconds of a second to microseconds: through doubles, rounded to the
// nearest with ties to even, saturating (so 999,999,500 ns becomes 1,000,000).
std::int64_t round_nanos_to_micros(std::int64_t nanos);
// Round to the nearest integer, ties to even, saturating into 64 bits; NaN is 0.
std::int64_t rint_to_i64(double x);
// Truncate toward zero, saturating into 64 bits; NaN is 0.
std::int64_t trunc_to_i64(double x);

}  // namespace quorvel::sql::datetime
