#pragma once
// INTERVAL text: the ISO 8601 duration form ('P1Y2M3DT4H5M6S', '-P1D') and
// the word form ('@ 1 year 2 mons 3 days 04:05:06 ago').
#include <cstdint>
#include <string_view>

#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql::datetime {

// Every failure is InvalidIntervalLiteral.
SqlResult<Interval> parse_interval_text(std::string_view text);

// One number token split into a whole part and a signed fraction (|F| < 1).
struct IntervalNumber {
  std::int64_t whole = 0;
  double fraction = 0.0;
};
SqlResult<IntervalNumber> parse_interval_number(std::string_view token);

}  // namespace quorvel::sql::datetime
