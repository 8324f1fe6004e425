#pragma once
// Date, time, timestamp and interval arithmetic. Months are calendar months
// of the proleptic Gregorian calendar, days are 24-hour days; no time zone
// takes part. Infinite dates and timestamps pass through additions.
#include <cstdint>

#include "sql/parser/expr.h"
#include "sql/values/sql_error.h"
#include "sql/values/value.h"

namespace quorvel::sql::datetime {

SqlResult<std::int32_t> date_plus_days(std::int32_t date, std::int64_t n);
SqlResult<std::int32_t> date_minus_days(std::int32_t date, std::int64_t n);
SqlResult<std::int64_t> date_minus_date(std::int32_t a, std::int32_t b);
SqlResult<std::int64_t> date_plus_interval(std::int32_t date, Interval iv);
SqlResult<std::int64_t> timestamp_plus_interval(std::int64_t t, std::int32_t months, std::int32_t days,
                                                std::int64_t micros);
// a - b as whole days (toward zero) and the remaining microseconds; months 0.
SqlResult<Interval> timestamp_minus(std::int64_t a, std::int64_t b);
SqlResult<std::int64_t> time_plus_interval(std::int64_t time, Interval iv);

SqlResult<Interval> interval_negate(Interval iv);
SqlResult<Interval> interval_add(Interval a, Interval b);
SqlResult<Interval> interval_sub(Interval a, Interval b);
SqlResult<Interval> interval_mul_int(Interval iv, std::int64_t n);
// INTERVAL × REAL, INTERVAL / number: fractional months spill into days and
// fractional days into microseconds.
SqlResult<Interval> interval_scale(double months, double days, double micros, double factor, bool divide);

SqlError interval_out_of_range_error();

// The operator combinations of dates, times, timestamps and intervals
// (DATE ± INTEGER, DATE - DATE, DATE/TIMESTAMP/TIME ± INTERVAL, TIMESTAMP -
// TIMESTAMP, TIME - TIME, INTERVAL ± INTERVAL, INTERVAL × or / a number), with
// the type mismatches of REAL and of INTEGER against a TIMESTAMP. Any other
// pair gets the numeric type mismatch.
SqlResult<Value> date_time_arithmetic(const Value& left, BinaryOpKind op, const Value& right);

}  // namespace quorvel::sql::datetime
