#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "sql/values/sql_error.h"

namespace quorvel::sql::datetime::testing {

inline constexpr std::int64_t kHour = 3600000000;
inline constexpr std::int32_t kDateInf = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t kTsInf = std::numeric_limits<std::int64_t>::max();

// The display text of a failed result, or "<ok>".
template <class T>
std::string error_text(const SqlResult<T>& r) {
  return r ? std::string("<ok>") : r.error().text();
}

// Microseconds of a UTC civil date-time (proleptic Gregorian, astronomical year).
std::int64_t utc_micros(std::int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0, std::int64_t us = 0);
std::int32_t days_of(std::int64_t y, int mo, int d);

}  // namespace quorvel::sql::datetime::testing
