/*
 * Implements arithmetic on dates, timestamps, times of day and intervals as small typed functions
 * over integers, plus a dispatcher that picks one by operator and operand kinds. The dispatcher
 * unwraps both values, calls the typed function and wraps the result or moves its error on.
 * Subtracting an interval from a point in time runs as negation followed by addition, so month
 * clamping lives in one place. The extremes of the date and timestamp ranges are reserved for the
 * infinities, so a finite sum that lands on one is reported as out of range. No mutable state is
 * shared between calls.
 */
#include "sql/datetime/arithmetic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sql/eval/civil.h"
#include "sql/values/seams.h"

namespace quorvel::sql::datetime {

namespace {

std::unexpected<SqlError> out_of_range() { return sql_fail(interval_out_of_range_error()); }

// Narrows a day count to 32 bits. Both bounds are exclusive because the extremes mark infinite
// dates: 2147483646 is accepted, while 2147483647 is an error instead of a silent infinity.
SqlResult<std::int32_t> date_result(std::int64_t r) {
  if (r <= kI32Min || r >= kI32Max) return fail_invalid("date out of range");
  return static_cast<std::int32_t>(r);
}

// Clamps before casting because converting an out-of-range double to an integer is undefined in
// C++. NaN fails both tests, so callers have to rule it out first.
std::int32_t saturate_i32(double x) {
  if (x >= 2147483647.0) return kI32Max;
  if (x <= -2147483648.0) return kI32Min;
  return static_cast<std::int32_t>(x);
}
}  // namespace

SqlError interval_out_of_range_error() { return SqlError::invalid_value("interval out of range"); }

// An infinite date absorbs n. Otherwise the sum is formed in 64 bits, where a large n can still
// overflow, and date_result then applies the narrower date range.
SqlResult<std::int32_t> date_plus_days(std::int32_t date, std::int64_t n) {
  if (is_infinite_date(date)) return date;
  std::int64_t r;
  if (__builtin_add_overflow(static_cast<std::int64_t>(date), n, &r)) return fail_invalid("date out of range");
  return date_result(r);
}

// Subtracts directly instead of adding -n, because negating the smallest 64-bit n would itself
// overflow.
SqlResult<std::int32_t> date_minus_days(std::int32_t date, std::int64_t n) {
  if (is_infinite_date(date)) return date;
  std::int64_t r;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(date), n, &r)) return fail_invalid("date out of range");
  return date_result(r);
}

// Widening a first keeps the result exact, as two 32-bit dates differ by less than 2^32. Infinite
// operands are refused because a plain integer has no value for infinity.
SqlResult<std::int64_t> date_minus_date(std::int32_t a, std::int32_t b) {
  if (is_infinite_date(a) || is_infinite_date(b)) return fail_invalid("cannot subtract infinite dates");
  return static_cast<std::int64_t>(a) - b;
}

// Starts from the midnight of the date, so even an interval of whole days yields a timestamp. The
// conversion can fail, since 32-bit days reach further than 64-bit microseconds.
SqlResult<std::int64_t> date_plus_interval(std::int32_t date, Interval iv) {
  auto t = date_to_timestamp(date);
  if (!t) return t;
  return timestamp_plus_interval(*t, iv.months, iv.days, iv.micros);
}

// Applies months first, then days, then microseconds. The order shows in the result because the
// month step clamps the day: in a common year, 31 January plus 1 month and 1 day goes to 28
// February and then to 1 March.
SqlResult<std::int64_t> timestamp_plus_interval(std::int64_t t, std::int32_t months, std::int32_t days,
                                                std::int64_t micros) {
  if (is_infinite_timestamp(t)) return t;
  auto [day, tod] = split_micros(t);
  if (months != 0) {
    const CivilDate c = civil_from_days(day);
    // Counts months from year 0 with January as 0, so floored division also handles backward
    // shifts. January 2024 minus 1 month is 24288 - 1 = 24287, which splits into year 2023 and
    // remainder 11, December.
    const std::int64_t total = c.year * 12 + (c.month - 1) + months;
    const std::int64_t year = floor_div(total, 12);
    const int month = static_cast<int>(floor_mod(total, 12)) + 1;
    // Clamps to the length of the target month, so 31 March plus 1 month is 30 April and does not
    // spill into May.
    day = days_from_civil(year, month, std::min(c.day, days_in_month(year, month)));
  }
  std::int64_t r;
  // The chain stops at the first overflow. A sum equal to an infinity marker is refused too,
  // because it would read back as infinite.
  if (__builtin_add_overflow(day, static_cast<std::int64_t>(days), &r) ||
      __builtin_mul_overflow(r, kMicrosPerDay, &r) || __builtin_add_overflow(r, micros, &r) ||
      __builtin_add_overflow(r, tod, &r) || is_infinite_timestamp(r)) {
    return fail_invalid("timestamp out of range");
  }
  return r;
}

// Division truncates toward zero and the remainder keeps the sign, so both parts agree: -25 hours
// becomes -1 day and -3600000000 microseconds. The cast is lossless, since 64-bit microseconds
// span fewer than 107 million days.
SqlResult<Interval> timestamp_minus(std::int64_t a, std::int64_t b) {
  if (is_infinite_timestamp(a) || is_infinite_timestamp(b)) return fail_invalid("cannot subtract infinite timestamps");
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return out_of_range();
  return Interval{0, static_cast<std::int32_t>(d / kMicrosPerDay), d % kMicrosPerDay};
}

SqlResult<std::int64_t> time_plus_interval(std::int64_t time, Interval iv) {
  if (iv.months != 0 || iv.days != 0) return fail_invalid("cannot add month/day interval to TIME");
  // Reducing both operands to one day first keeps the sum below two days, so even an extreme
  // interval cannot overflow it. The result wraps at midnight: 23:00 plus 2 hours is 01:00, and
  // 01:00 minus 2 hours is 23:00.
  return floor_mod(floor_mod(time, kMicrosPerDay) + floor_mod(iv.micros, kMicrosPerDay), kMicrosPerDay);
}

// The minimum of each field has no positive counterpart in two's complement, so it is refused
// before negating.
SqlResult<Interval> interval_negate(Interval iv) {
  if (iv.months == kI32Min || iv.days == kI32Min || iv.micros == kI64Min) return out_of_range();
  return Interval{-iv.months, -iv.days, -iv.micros};
}

// Adds field by field with no carry between them: 20 hours plus 10 hours stays 30 hours and does
// not become 1 day 6 hours.
SqlResult<Interval> interval_add(Interval a, Interval b) {
  Interval r;
  if (__builtin_add_overflow(a.months, b.months, &r.months) || __builtin_add_overflow(a.days, b.days, &r.days) ||
      __builtin_add_overflow(a.micros, b.micros, &r.micros)) {
    return out_of_range();
  }
  return r;
}

// Does not go through interval_negate, so a minimum field in b is fine as long as the difference
// fits: -1 - (-2147483648) is 2147483647.
SqlResult<Interval> interval_sub(Interval a, Interval b) {
  Interval r;
  if (__builtin_sub_overflow(a.months, b.months, &r.months) || __builtin_sub_overflow(a.days, b.days, &r.days) ||
      __builtin_sub_overflow(a.micros, b.micros, &r.micros)) {
    return out_of_range();
  }
  return r;
}

// Months and days are multiplied in 64 bits and range-checked before narrowing. Integer factors
// stay exact and nothing spills between fields, unlike in interval_scale.
SqlResult<Interval> interval_mul_int(Interval iv, std::int64_t n) {
  std::int64_t m, d, us;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(iv.months), n, &m) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(iv.days), n, &d) || __builtin_mul_overflow(iv.micros, n, &us) ||
      m < kI32Min || m > kI32Max || d < kI32Min || d > kI32Max) {
    return out_of_range();
  }
  return Interval{static_cast<std::int32_t>(m), static_cast<std::int32_t>(d), us};
}

SqlResult<Interval> interval_scale(double m, double d, double us, double f, bool divide) {
  if (std::isnan(f)) return out_of_range();
  if (std::isinf(f)) {
    if (divide || (m == 0 && d == 0 && us == 0)) return Interval{};
    return out_of_range();
  }
  if (divide && f == 0) return sql_fail(SqlError::division_by_zero());
  auto scale = [&](double x) { return divide ? x / f : x * f; };
  // The upper bound is exclusive, yet 2147483647.5 passes because truncation brings it back into
  // range. NaN fails both comparisons and is refused.
  auto in_i32 = [](double x) { return x >= -2147483648.0 && x < 2147483648.0; };
  const double mp = scale(m);
  if (!in_i32(mp)) return out_of_range();
  const std::int32_t months = saturate_i32(std::trunc(mp));
  const double dp = scale(d);
  if (!in_i32(dp)) return out_of_range();
  std::int32_t days = saturate_i32(std::trunc(dp));
  // Turns the month fraction into days at 30 per month. Rounding to six decimals removes binary
  // noise, so 0.1 months count as exactly 3 days.
  const double md = std::nearbyint((mp - months) * 30.0 * 1e6) / 1e6;
  // Gathers the day fractions of both fields as seconds. The whole days in md are left out here
  // and added further down.
  double s = std::nearbyint(((md - std::trunc(md)) + (dp - days)) * 86400.0 * 1e6) / 1e6;
  // Two fractions can add up to a day or more: 0.75 + 0.5 days is 108000 seconds, which carries 1
  // day and leaves 21600.
  if (std::fabs(s) >= 86400.0) {
    const double k = std::trunc(s / 86400.0);
    if (__builtin_add_overflow(days, saturate_i32(k), &days)) return out_of_range();
    s -= k * 86400.0;
  }
  if (__builtin_add_overflow(days, saturate_i32(std::trunc(md)), &days)) return out_of_range();
  // The scaled microsecond field is not carried up into days, so 20 hours times 2 stays 40 hours.
  const double usp = std::nearbyint(s * 1e6 + scale(us));
  // The negated form also refuses NaN. The upper bound is 2^63 and exclusive, because the largest
  // 64-bit integer has no exact double.
  if (!(usp >= -9223372036854775808.0 && usp < 9223372036854775808.0)) return out_of_range();
  return Interval{months, days, static_cast<std::int64_t>(usp)};
}

namespace {
std::unexpected<SqlError> pair_mismatch(std::string expected, const Value& l, const Value& r) {
  return sql_fail(SqlError::type_mismatch(std::move(expected),
                                          value_data_type(l).to_string() + " and " + value_data_type(r).to_string()));
}
bool is_temporal(ValueKind k) {
  return k == ValueKind::Time || k == ValueKind::Date || k == ValueKind::Timestamp || k == ValueKind::Interval;
}
}  // namespace

// Chooses by operator, then by the kinds of both operands. DATE and TIMESTAMP additions take their
// operands in either order, while TIME plus INTERVAL needs the TIME on the left. A pair that
// matches no branch drops to the last line.
SqlResult<Value> date_time_arithmetic(const Value& l, BinaryOpKind op, const Value& r) {
  using K = ValueKind;
  const K lk = l.kind(), rk = r.kind();
  const bool add = op == BinaryOpKind::Add, sub = op == BinaryOpKind::Sub;
  // Tested before the branches so that REAL gets the advice to cast instead of the general
  // message. Multiplication and division are exempt, as REAL is a valid factor there.
  if ((add || sub) && ((is_temporal(lk) && rk == K::Real) || (lk == K::Real && is_temporal(rk)))) {
    return pair_mismatch("INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL)", l, r);
  }
  // The wrap lambdas rebuild a failure from the moved error, because the typed result and
  // SqlResult<Value> are different types.
  auto wrap_date = [](SqlResult<std::int32_t> d) -> SqlResult<Value> {
    if (!d) return sql_fail(std::move(d.error()));
    return Value::date(*d);
  };
  auto wrap_ts = [](SqlResult<std::int64_t> t) -> SqlResult<Value> {
    if (!t) return sql_fail(std::move(t.error()));
    return Value::timestamp(*t);
  };
  auto wrap_iv = [](SqlResult<Interval> iv) -> SqlResult<Value> {
    if (!iv) return sql_fail(std::move(iv.error()));
    return Value::interval(*iv);
  };
  if (add) {
    if (lk == K::Date && rk == K::Integer) return wrap_date(date_plus_days(l.as_date(), r.as_integer()));
    if (lk == K::Integer && rk == K::Date) return wrap_date(date_plus_days(r.as_date(), l.as_integer()));
    if (lk == K::Date && rk == K::Interval) return wrap_ts(date_plus_interval(l.as_date(), r.as_interval()));
    if (lk == K::Interval && rk == K::Date) return wrap_ts(date_plus_interval(r.as_date(), l.as_interval()));
    if ((lk == K::Timestamp && rk == K::Interval) || (lk == K::Interval && rk == K::Timestamp)) {
      const Interval iv = lk == K::Interval ? l.as_interval() : r.as_interval();
      const std::int64_t t = lk == K::Timestamp ? l.as_timestamp() : r.as_timestamp();
      return wrap_ts(timestamp_plus_interval(t, iv.months, iv.days, iv.micros));
    }
    if (lk == K::Time && rk == K::Interval) {
      auto t = time_plus_interval(l.as_time(), r.as_interval());
      if (!t) return sql_fail(std::move(t.error()));
      return Value::time(*t);
    }
    if (lk == K::Interval && rk == K::Interval) return wrap_iv(interval_add(l.as_interval(), r.as_interval()));
    if ((lk == K::Timestamp && rk == K::Integer) || (lk == K::Integer && rk == K::Timestamp)) {
      return pair_mismatch("INTERVAL (use CAST or explicit unit)", l, r);
    }
  } else if (sub) {
    if (lk == K::Date && rk == K::Integer) return wrap_date(date_minus_days(l.as_date(), r.as_integer()));
    if (lk == K::Date && rk == K::Date) {
      auto n = date_minus_date(l.as_date(), r.as_date());
      if (!n) return sql_fail(std::move(n.error()));
      return Value::integer(*n);
    }
    // Month clamping works here as in addition: 31 March minus 1 month is the last day of
    // February. The negation runs first, so an interval with a minimum field fails even when the
    // left side is infinite.
    if (rk == K::Interval && (lk == K::Date || lk == K::Timestamp || lk == K::Time)) {
      auto neg = interval_negate(r.as_interval());
      if (!neg) return sql_fail(std::move(neg.error()));
      if (lk == K::Date) return wrap_ts(date_plus_interval(l.as_date(), *neg));
      if (lk == K::Timestamp) {
        return wrap_ts(timestamp_plus_interval(l.as_timestamp(), neg->months, neg->days, neg->micros));
      }
      auto t = time_plus_interval(l.as_time(), *neg);
      if (!t) return sql_fail(std::move(t.error()));
      return Value::time(*t);
    }
    if (lk == K::Timestamp && rk == K::Timestamp) return wrap_iv(timestamp_minus(l.as_timestamp(), r.as_timestamp()));
    // The difference stays in the microsecond field and may be negative: 01:00 minus 03:00 is
    // minus 2 hours.
    if (lk == K::Time && rk == K::Time) {
      std::int64_t d;
      if (__builtin_sub_overflow(l.as_time(), r.as_time(), &d)) return out_of_range();
      return Value::interval(0, 0, d);
    }
    if (lk == K::Interval && rk == K::Interval) return wrap_iv(interval_sub(l.as_interval(), r.as_interval()));
    if (lk == K::Timestamp && rk == K::Integer) return pair_mismatch("INTERVAL (use CAST or explicit unit)", l, r);
  } else if (op == BinaryOpKind::Mul) {
    if ((lk == K::Interval && rk == K::Integer) || (lk == K::Integer && rk == K::Interval)) {
      const Interval iv = lk == K::Interval ? l.as_interval() : r.as_interval();
      return wrap_iv(interval_mul_int(iv, lk == K::Integer ? l.as_integer() : r.as_integer()));
    }
    if ((lk == K::Interval && rk == K::Real) || (lk == K::Real && rk == K::Interval)) {
      const Interval iv = lk == K::Interval ? l.as_interval() : r.as_interval();
      return wrap_iv(interval_scale(iv.months, iv.days, static_cast<double>(iv.micros),
                                    lk == K::Real ? l.as_real() : r.as_real(), false));
    }
  } else if (op == BinaryOpKind::Div && lk == K::Interval && (rk == K::Integer || rk == K::Real)) {
    const Interval iv = l.as_interval();
    // Integer divisors also take the floating-point path, because a quotient can leave a fraction
    // to spill: 1 month / 2 is 15 days. interval_scale reports a zero divisor.
    const double f = rk == K::Integer ? static_cast<double>(r.as_integer()) : r.as_real();
    return wrap_iv(interval_scale(iv.months, iv.days, static_cast<double>(iv.micros), f, true));
  }
  return pair_mismatch("numeric", l, r);
}

}  // namespace quorvel::sql::datetime
