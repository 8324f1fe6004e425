#pragma once
// DATE, TIME and TIMESTAMP text readers. Pure functions; the TIMESTAMP reader
// also consults the shared time-zone database for zone names.
#include <cstdint>
#include <string_view>

#include "sql/values/seams.h"
#include "sql/values/sql_error.h"

namespace quorvel::sql::datetime {

// Microseconds since midnight, 0 .. 86,400,000,000; InvalidTimeLiteral.
SqlResult<std::int64_t> parse_time_text(std::string_view text);
// Days since 1970-01-01 (the 32-bit extremes are the infinities); InvalidDateLiteral.
SqlResult<std::int32_t> parse_date_text(std::string_view text);
// Microseconds since 1970-01-01 00:00:00 UTC; InvalidTimestampLiteral.
SqlResult<std::int64_t> parse_timestamp_text(std::string_view text);

// Midnight of a day as a TIMESTAMP (the values layer owns it).
using quorvel::sql::date_to_timestamp;

}  // namespace quorvel::sql::datetime
