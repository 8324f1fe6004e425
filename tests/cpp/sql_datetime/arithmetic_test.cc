// Date, time, timestamp and interval arithmetic, with overflow errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/datetime/arithmetic.h"
#include "sql_datetime/test_util.h"

namespace quorvel::sql::datetime {
namespace {

using namespace testing;  // the helpers of test_util.h


TEST(DateArithmetic, DaysAndDifferences) {
  // 2024 is a leap year, so 28 February plus one day is the 29th, and one day back from 1 March is
  // the 29th too.
  EXPECT_EQ(*date_plus_days(days_of(2024, 2, 28), 1), days_of(2024, 2, 29));
  EXPECT_EQ(*date_minus_days(days_of(2024, 3, 1), 1), days_of(2024, 2, 29));
  EXPECT_EQ(*date_plus_days(kDateInf, 1), kDateInf);
  // One day more would land exactly on the value that means infinity, so a finite date must fail
  // here instead of turning infinite.
  EXPECT_EQ(error_text(date_plus_days(kDateInf - 1, 1)), "invalid value: date out of range");
  // The smallest 64-bit integer has no positive counterpart, so subtraction cannot simply negate
  // the count and add; it must report the range error.
  EXPECT_EQ(error_text(date_minus_days(0, std::numeric_limits<std::int64_t>::min())), "invalid value: date out of range");
  EXPECT_EQ(*date_minus_date(days_of(2024, 3, 1), days_of(2024, 2, 1)), 29);
  EXPECT_EQ(error_text(date_minus_date(kDateInf, 0)), "invalid value: cannot subtract infinite dates");
}

TEST(TimestampArithmetic, CalendarMonthsThenDays) {
  // Months move first and the day is cut to the end of the target month, then days and
  // microseconds are added. 31 January 2024 plus one month is 29 February, and one more day gives
  // 1 March. The 1969 case starts at a negative count, where the split into day and time has to
  // round down: 23:00 on 31 December belongs to day -1, not day 0. Thirteen months lead to 31
  // January 1971 23:00, and two hours to 1 February 01:00.
  const struct {
    std::int64_t t;
    Interval iv;
    std::int64_t expected;
  } cases[] = {
      {utc_micros(2023, 1, 31, 10), {1, 0, 0}, utc_micros(2023, 2, 28, 10)},
      {utc_micros(2024, 1, 31), {1, 0, 0}, utc_micros(2024, 2, 29)},
      {utc_micros(2024, 3, 31), {-1, 0, 0}, utc_micros(2024, 2, 29)},
      {utc_micros(2024, 1, 31), {1, 1, 0}, utc_micros(2024, 3, 1)},
      {utc_micros(1969, 12, 31, 23), {13, 0, 2 * kHour}, utc_micros(1971, 2, 1, 1)},
      {utc_micros(2000, 3, 1), {-14, 0, 0}, utc_micros(1999, 1, 1)},
  };
  for (const auto& c : cases) {
    auto r = timestamp_plus_interval(c.t, c.iv.months, c.iv.days, c.iv.micros);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(*r, c.expected);
  }
  // Infinity absorbs the interval, whatever its fields.
  EXPECT_EQ(*timestamp_plus_interval(kTsInf, 1, 1, 1), kTsInf);
  EXPECT_EQ(error_text(timestamp_plus_interval(kTsInf - 1, 0, 0, 1)), "invalid value: timestamp out of range");
  // 2147483647 days is about 1.9e20 microseconds, far beyond 64 bits, so the multiplication itself
  // needs an overflow check as well as the additions.
  EXPECT_EQ(error_text(timestamp_plus_interval(0, 0, 2147483647, 0)), "invalid value: timestamp out of range");
  EXPECT_EQ(error_text(timestamp_plus_interval(kTsInf - 10, 0, 1, 0)), "invalid value: timestamp out of range");
  // A date meets an interval as its midnight.
  EXPECT_EQ(*date_plus_interval(days_of(2024, 1, 31), {1, 0, kHour}), utc_micros(2024, 2, 29, 1));
  // The date becomes a timestamp before the interval is applied, so even an empty interval fails:
  // 106751992 days times 86400000000 microseconds exceeds the 64-bit maximum.
  EXPECT_EQ(error_text(date_plus_interval(106751992, {})), "invalid value: date out of range for timestamp");
}

// The difference is split into whole days and leftover microseconds and never into months, since a
// month has no fixed length. 51 hours become 2 days and 3 hours; a negative half day stays as -12
// hours with zero days.
TEST(TimestampArithmetic, Difference) {
  EXPECT_EQ(*timestamp_minus(utc_micros(2024, 1, 2), utc_micros(2024, 1, 1, 12)), (Interval{0, 0, 12 * kHour}));
  EXPECT_EQ(*timestamp_minus(utc_micros(2024, 1, 1, 12), utc_micros(2024, 1, 2)), (Interval{0, 0, -12 * kHour}));
  EXPECT_EQ(*timestamp_minus(utc_micros(2024, 1, 3, 3), utc_micros(2024, 1, 1)), (Interval{0, 2, 3 * kHour}));
  EXPECT_EQ(error_text(timestamp_minus(kTsInf, 0)), "invalid value: cannot subtract infinite timestamps");
  // The maximum minus one, less -2, is one past the 64-bit maximum, so the subtraction is checked
  // before the split into days.
  EXPECT_EQ(error_text(timestamp_minus(kTsInf - 1, -2)), "invalid value: interval out of range");
}

// Results are reduced modulo 86400000000, and negative remainders are lifted back into the day.
// For the smallest 64-bit count the remainder is -14454775808; the start value is a full day,
// which counts as zero, so the result is 86400000000 - 14454775808 = 71945224192.
TEST(TimeArithmetic, WrapsAroundMidnight) {
  EXPECT_EQ(*time_plus_interval(23 * kHour, {0, 0, 2 * kHour}), 1 * kHour);
  EXPECT_EQ(*time_plus_interval(1 * kHour, {0, 0, -2 * kHour}), 23 * kHour);
  // The extreme microsecond count wraps without overflowing.
  EXPECT_EQ(*time_plus_interval(86400000000, {0, 0, std::numeric_limits<std::int64_t>::min()}), 71945224192);
  // One day would lead back to the same time of day, yet a nonzero day field is refused and not
  // dropped.
  EXPECT_EQ(error_text(time_plus_interval(0, {0, 1, 0})), "invalid value: cannot add month/day interval to TIME");
}

// Each field is computed and range-checked by itself; an overflow in months or days is an error
// and does not spill into another field.
TEST(IntervalArithmetic, FieldsAndOverflow) {
  const Interval max_months{2147483647, 0, 0};
  EXPECT_EQ(error_text(interval_add(max_months, {1, 0, 0})), "invalid value: interval out of range");
  EXPECT_EQ(error_text(interval_sub({0, std::numeric_limits<std::int32_t>::min(), 0}, {0, 1, 0})),
            "invalid value: interval out of range");
  EXPECT_EQ(*interval_add({1, 2, 3}, {4, 5, 6}), (Interval{5, 7, 9}));
  // The smallest 32-bit day count has no positive counterpart, so negation can fail too.
  EXPECT_EQ(error_text(interval_negate({0, std::numeric_limits<std::int32_t>::min(), 0})),
            "invalid value: interval out of range");
  EXPECT_EQ(*interval_negate({1, -2, 3}), (Interval{-1, 2, -3}));
  EXPECT_EQ(*interval_mul_int({1, 2, 3}, -2), (Interval{-2, -4, -6}));
  // 1073741824 times 2 is 2147483648, one more than a 32-bit month count can hold.
  EXPECT_EQ(error_text(interval_mul_int({1073741824, 0, 0}, 2)), "invalid value: interval out of range");
}

TEST(IntervalArithmetic, Scaling) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(*interval_scale(1, 0, 0, 1.5, false), (Interval{1, 15, 0}));
  EXPECT_EQ(*interval_scale(1, 0, 0, 2, true), (Interval{0, 15, 0}));
  EXPECT_EQ(*interval_scale(0, 1, 0, 1.5, false), (Interval{0, 1, 12 * kHour}));
  EXPECT_EQ(*interval_scale(0, 1, 0, 3, true), (Interval{0, 0, 8 * kHour}));
  EXPECT_EQ(*interval_scale(0, 1, 0, inf, true), (Interval{}));
  // Zero times infinity is NaN in floating point, so an all-zero interval needs its own path to
  // stay zero. With any nonzero field, an infinite or NaN factor is a range error.
  EXPECT_EQ(*interval_scale(0, 0, 0, inf, false), (Interval{}));
  EXPECT_EQ(error_text(interval_scale(0, 1, 0, inf, false)), "invalid value: interval out of range");
  EXPECT_EQ(error_text(interval_scale(0, 1, 0, nan, false)), "invalid value: interval out of range");
  EXPECT_EQ(error_text(interval_scale(0, 1, 0, 0.0, true)), "division by zero");
  // Negative zero compares equal to zero, so it takes the same division error and does not produce
  // an infinity.
  EXPECT_EQ(error_text(interval_scale(0, 1, 0, -0.0, true)), "division by zero");
  EXPECT_EQ(error_text(interval_scale(2147483647, 0, 0, 2, false)), "invalid value: interval out of range");
}

TEST(OperatorArithmetic, Combinations) {
  const Value date = Value::date(days_of(2024, 1, 31));
  const Value ts = Value::timestamp(utc_micros(2024, 1, 31));
  const Value month = Value::interval(1, 0, 0);
  // The operands keep their order, because several cases below depend on which side a type stands
  // on.
  auto run = [](const Value& l, BinaryOpKind op, const Value& r) { return date_time_arithmetic(l, op, r); };
  // An integer next to a date counts days and may stand on either side of the plus.
  EXPECT_EQ(run(date, BinaryOpKind::Add, Value::integer(1))->as_date(), days_of(2024, 2, 1));
  EXPECT_EQ(run(Value::integer(1), BinaryOpKind::Add, date)->as_date(), days_of(2024, 2, 1));
  EXPECT_EQ(run(date, BinaryOpKind::Sub, Value::date(days_of(2024, 1, 1)))->as_integer(), 30);
  // Adding an interval turns a date into a timestamp, since the interval may carry a time of day.
  EXPECT_EQ(run(date, BinaryOpKind::Add, month)->as_timestamp(), utc_micros(2024, 2, 29));
  EXPECT_EQ(run(month, BinaryOpKind::Add, ts)->as_timestamp(), utc_micros(2024, 2, 29));
  EXPECT_EQ(run(Value::timestamp(utc_micros(2024, 3, 31)), BinaryOpKind::Sub, month)->as_timestamp(),
            utc_micros(2024, 2, 29));
  // Subtracting two times gives a signed interval that is not wrapped at midnight: 1 hour minus 3
  // hours is -2 hours, not 22.
  EXPECT_EQ(run(Value::time(kHour), BinaryOpKind::Sub, Value::time(3 * kHour))->as_interval(),
            (Interval{0, 0, -2 * kHour}));
  EXPECT_EQ(run(month, BinaryOpKind::Mul, Value::real(1.5))->as_interval(), (Interval{1, 15, 0}));
  EXPECT_EQ(run(Value::integer(3), BinaryOpKind::Mul, month)->as_interval(), (Interval{3, 0, 0}));
  EXPECT_EQ(run(month, BinaryOpKind::Div, Value::integer(2))->as_interval(), (Interval{0, 15, 0}));
  EXPECT_EQ(error_text(run(month, BinaryOpKind::Div, Value::integer(0))), "division by zero");
  // A fractional day count is refused rather than rounded, and the message points to CAST.
  EXPECT_EQ(error_text(run(date, BinaryOpKind::Add, Value::real(1.5))),
            "type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got DATE and REAL");
  // Unlike a date, a timestamp gives a bare integer no natural unit, so the caller has to supply
  // an interval.
  EXPECT_EQ(error_text(run(ts, BinaryOpKind::Add, Value::integer(1))),
            "type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER");
  // A time takes an interval on its right only. With the interval first this is a type mismatch,
  // whereas dates and timestamps accept it there.
  EXPECT_EQ(error_text(run(month, BinaryOpKind::Add, Value::time(0))),
            "type mismatch: expected numeric, got INTERVAL and TIME");
  EXPECT_EQ(error_text(run(Value::time(0), BinaryOpKind::Add, Value::interval(0, 1, 0))),
            "invalid value: cannot add month/day interval to TIME");
}

}  // namespace
}  // namespace quorvel::sql::datetime
