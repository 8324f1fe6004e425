// DATE_TRUNC, DATE_PART and STRFTIME.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/datetime/functions.h"
#include "sql_datetime/test_util.h"

namespace quorvel::sql::datetime {
namespace {

using namespace testing;  // the helpers of test_util.h


// Checks the SQL date functions by calling them directly with built values, without a database or
// a parsed query. The table-driven tests assert that a result holds before reading it, then
// compare it with the expected value; refusals are compared as full error texts, so rewording a
// message breaks these tests. Timestamps and times are counted in microseconds and dates in days
// from 1970-01-01, so negative inputs exercise rounding before that day. Infinite and NULL inputs
// are covered beside the ordinary ones, because the functions treat them differently.
SqlResult<Value> trunc(std::vector<Value> args) { return fn_date_trunc(args); }
// Wraps the field as TEXT in every call, so a test of a field of another type has to call
// fn_date_part itself.
SqlResult<Value> part(const char* field, Value v) {
  const Value args[] = {Value::text(field), std::move(v)};
  return fn_date_part("DATE_PART", args);
}

// Units match whatever their case or surrounding spaces, as " Month " shows. Centuries and
// millennia start in a year ending in 1: 2000 still belongs to the century from 1901, while 2001
// opens its own. Year 0 stands for 1 BC, so its century starts at year -99, which is 100 BC.
TEST(DateTrunc, Dates) {
  const struct {
    const char* unit;
    std::int32_t date;
    std::int32_t expected;
  } cases[] = {
      {"week", 0, days_of(1969, 12, 29)},  // 1970-01-01 is a Thursday
      {"week", days_of(2024, 3, 11), days_of(2024, 3, 11)},
      {" Month ", days_of(2024, 3, 11), days_of(2024, 3, 1)},
      {"quarter", days_of(2024, 8, 11), days_of(2024, 7, 1)},
      {"year", days_of(2024, 8, 11), days_of(2024, 1, 1)},
      {"decade", days_of(2024, 8, 11), days_of(2020, 1, 1)},
      {"century", days_of(2000, 6, 1), days_of(1901, 1, 1)},
      {"century", days_of(2001, 6, 1), days_of(2001, 1, 1)},
      {"millennium", days_of(2000, 12, 31), days_of(1001, 1, 1)},
      {"century", days_of(0, 6, 1), days_of(-99, 1, 1)},  // 1 BC to 100 BC
      {"day", days_of(2024, 3, 11), days_of(2024, 3, 11)},
  };
  for (const auto& c : cases) {
    auto r = trunc({Value::text(c.unit), Value::date(c.date)});
    // ASSERT leaves the test at the first failed result, since the lines below dereference it.
    ASSERT_TRUE(r) << c.unit << ": " << error_text(r);
    // Truncating a DATE gives a DATE, not a TIMESTAMP at midnight.
    ASSERT_TRUE(r->is(ValueKind::Date));
    EXPECT_EQ(r->as_date(), c.expected) << c.unit;
  }
  // An infinite date comes back unchanged even with an unknown unit; the same unit is an error for
  // a finite date.
  EXPECT_EQ(trunc({Value::text("fortnight"), Value::date(kDateInf)})->as_date(), kDateInf);
  EXPECT_EQ(error_text(trunc({Value::text("fortnight"), Value::date(0)})), "invalid DATE_TRUNC unit: fortnight");
  EXPECT_EQ(error_text(trunc({Value::text("hours"), Value::date(0)})), "invalid DATE_TRUNC unit: hours");
}

TEST(DateTrunc, TimesTimestampsIntervals) {
  EXPECT_EQ(trunc({Value::text("hour"), Value::time(kHour + 5)})->as_time(), kHour);
  // The unit is known but has no meaning for a TIME, hence the longer message.
  EXPECT_EQ(error_text(trunc({Value::text("day"), Value::time(0)})), "invalid DATE_TRUNC unit: day is invalid for TIME");
  EXPECT_EQ(trunc({Value::text("hour"), Value::timestamp(-1)})->as_timestamp(), -kHour);  // downward before 1970
  EXPECT_EQ(trunc({Value::text("month"), Value::timestamp(utc_micros(2024, 3, 11, 5))})->as_timestamp(),
            utc_micros(2024, 3, 1));
  // The value is in microseconds, so 1234567 keeps its 1234 whole milliseconds.
  EXPECT_EQ(trunc({Value::text("milliseconds"), Value::timestamp(1234567)})->as_timestamp(), 1234000);
  EXPECT_EQ(trunc({Value::text("nonsense"), Value::timestamp(kTsInf)})->as_timestamp(), kTsInf);
  // Intervals truncate toward zero, unlike timestamps: minus 90 minutes becomes minus one hour,
  // not minus two.
  EXPECT_EQ(trunc({Value::text("hour"), Value::interval(0, 0, -90 * 60000000LL)})->as_interval(), (Interval{0, 0, -kHour}));
  // 27 months keep two whole years, 24 months, and the smaller day and microsecond parts are
  // cleared.
  EXPECT_EQ(trunc({Value::text("year"), Value::interval(27, 3, 5)})->as_interval(), (Interval{24, 0, 0}));
  // Weeks are refused for an interval, even one whose day part holds more than seven days.
  EXPECT_EQ(error_text(trunc({Value::text("week"), Value::interval(0, 8, 0)})), "invalid DATE_TRUNC unit: week");
  // NULL in either the unit or the value gives NULL rather than a type error.
  EXPECT_TRUE(trunc({Value(), Value::date(0)})->is_null());
  EXPECT_TRUE(trunc({Value::text("day"), Value()})->is_null());
  EXPECT_EQ(error_text(trunc({Value::integer(1), Value::date(0)})), "type mismatch: expected TEXT unit name, got INTEGER");
  EXPECT_EQ(error_text(trunc({Value::text("day"), Value::integer(1)})), "type mismatch: expected temporal type, got INTEGER");
  EXPECT_EQ(error_text(trunc({Value::text("day")})), "invalid value: DATE_TRUNC requires 2 or 3 arguments");
}

TEST(DateTrunc, InZone) {
  // Noon UTC on the day New York moves to daylight time. The local clock reads 08:00 at offset -4,
  // but that day's midnight was at offset -5, so it falls at 05:00 UTC; reusing the offset of the
  // input would give 04:00.
  const Value t = Value::timestamp(utc_micros(2024, 3, 10, 12));
  // Midnight of the local day is still standard time; hour keeps the offset.
  EXPECT_EQ(trunc({Value::text("day"), t, Value::text("America/New_York")})->as_timestamp(), utc_micros(2024, 3, 10, 5));
  // 12:40 UTC is 18:10 at +05:30; the local hour starts at 18:00, which is 12:30 UTC. Truncating
  // in UTC would give 12:00.
  EXPECT_EQ(trunc({Value::text("hour"), Value::timestamp(utc_micros(2024, 3, 10, 12, 40)), Value::text("+05:30")})
                ->as_timestamp(),
            utc_micros(2024, 3, 10, 12, 30));
  // The zone is ignored for UTC, NULL, another type, and non-timestamp values.
  EXPECT_EQ(trunc({Value::text("day"), t, Value()})->as_timestamp(), utc_micros(2024, 3, 10));
  EXPECT_EQ(trunc({Value::text("day"), t, Value::integer(3)})->as_timestamp(), utc_micros(2024, 3, 10));
  EXPECT_EQ(trunc({Value::text("day"), t, Value::text("UTC")})->as_timestamp(), utc_micros(2024, 3, 10));
  // The unknown zone name raises no error here because the value is a DATE.
  EXPECT_EQ(trunc({Value::text("month"), Value::date(days_of(2024, 3, 9)), Value::text("Bad/Zone")})->as_date(),
            days_of(2024, 3, 1));
  EXPECT_EQ(error_text(trunc({Value::text("day"), t, Value::text("UTC+3")})),
            "invalid timezone: UTC+3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone");
}

// Year 0 reads as -1, since 1 BC is followed by AD 1, yet its decade is 0. ISO fields may belong
// to the neighbouring year: 2021-01-01 lies in week 53 of 2020. For infinite dates, year gives a
// signed infinity, with the smallest int32 as the negative one, while month gives NULL.
TEST(DatePart, DateFields) {
  const struct {
    const char* field;
    Value v;
    Value expected;
  } cases[] = {
      {"year", Value::date(days_of(0, 6, 1)), Value::integer(-1)},
      {"century", Value::date(days_of(0, 6, 1)), Value::integer(-1)},
      {"decade", Value::date(days_of(0, 6, 1)), Value::integer(0)},
      {"century", Value::date(days_of(2000, 6, 1)), Value::integer(20)},
      {"millennium", Value::date(days_of(2001, 1, 1)), Value::integer(3)},
      {"dow", Value::date(days_of(2024, 3, 10)), Value::integer(0)},  // a Sunday
      {"isodow", Value::date(days_of(2024, 3, 10)), Value::integer(7)},
      {"week", Value::date(days_of(2021, 1, 1)), Value::integer(53)},
      {"isoyear", Value::date(days_of(2021, 1, 1)), Value::integer(2020)},
      {"doy", Value::date(days_of(2024, 12, 31)), Value::integer(366)},
      {"quarter", Value::date(days_of(2024, 8, 1)), Value::integer(3)},
      {"julian", Value::date(0), Value::integer(2440588)},
      {"epoch", Value::date(1), Value::integer(86400)},
      {"hour", Value::date(1), Value::integer(0)},
      {" DAY ", Value::date(days_of(2024, 8, 17)), Value::integer(17)},
      {"year", Value::date(kDateInf), Value::real(std::numeric_limits<double>::infinity())},
      {"year", Value::date(std::numeric_limits<std::int32_t>::min()), Value::real(-std::numeric_limits<double>::infinity())},
      {"month", Value::date(kDateInf), Value()},
  };
  for (const auto& c : cases) {
    auto r = part(c.field, c.v);
    ASSERT_TRUE(r) << c.field << ": " << error_text(r);
    // Comparing the debug() texts lets one check serve integer, real and NULL results.
    EXPECT_EQ(r->debug(), c.expected.debug()) << c.field << " of " << c.v.debug();
  }
  EXPECT_EQ(error_text(part("fortnight", Value::date(0))), "invalid EXTRACT field: fortnight from DATE");
  // Here the field is checked before infinity is considered, the opposite of DATE_TRUNC.
  EXPECT_EQ(error_text(part("fortnight", Value::date(kDateInf))), "invalid EXTRACT field: fortnight from DATE");
}

TEST(DatePart, TimeTimestampIntervalFields) {
  // 12:34:56 as microseconds since midnight, or 45296 whole seconds.
  const std::int64_t t = 12 * kHour + 34 * 60000000LL + 56 * 1000000LL;
  // Seconds are an integer when whole and a real otherwise; microseconds include the seconds, so
  // 56 s and 7 µs give 56000007. Julian days here turn over at midnight, making noon on 1970-01-01
  // 2440588.5. For an interval's epoch a month counts 30 days, but twelve months count 365.25
  // days, 31557600 seconds. Interval fields hold what is left below the next larger unit and keep
  // the sign: 14 months have month 2, and -90 minutes have minute -30.
  const struct {
    const char* field;
    Value v;
    Value expected;
  } cases[] = {
      {"second", Value::time(t), Value::integer(56)},
      {"second", Value::time(t + 500000), Value::real(56.5)},
      {"milliseconds", Value::time(t), Value::real(56000.0)},
      {"microseconds", Value::time(t + 7), Value::integer(56000007)},
      {"epoch", Value::time(t), Value::integer(45296)},
      {"hour", Value::timestamp(utc_micros(2024, 3, 10, 7)), Value::integer(7)},
      {"epoch", Value::timestamp(-500000), Value::real(-0.5)},
      {"julian", Value::timestamp(utc_micros(1970, 1, 1, 12)), Value::real(2440588.5)},
      {"julian", Value::timestamp(0), Value::integer(2440588)},
      {"epoch", Value::interval(1, 0, 0), Value::real(2592000.0)},
      {"epoch", Value::interval(12, 0, 0), Value::real(31557600.0)},
      {"month", Value::interval(14, 0, 0), Value::integer(2)},
      {"second", Value::interval(0, 0, 61500000), Value::real(1.5)},
      {"minute", Value::interval(0, 0, -90 * 60000000LL), Value::integer(-30)},
      {"hour", Value::timestamp(kTsInf), Value()},
      {"epoch", Value::timestamp(kTsInf), Value::real(std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    auto r = part(c.field, c.v);
    ASSERT_TRUE(r) << c.field << ": " << error_text(r);
    EXPECT_EQ(r->debug(), c.expected.debug()) << c.field << " of " << c.v.debug();
  }
  EXPECT_EQ(error_text(part("quarter", Value::interval(1, 0, 0))), "invalid EXTRACT field: quarter from INTERVAL");
  EXPECT_EQ(error_text(part("day", Value::time(0))), "invalid EXTRACT field: day from TIME");
  EXPECT_EQ(error_text(part("hours", Value::timestamp(0))), "invalid EXTRACT field: hours from TIMESTAMP");
  // Text is not parsed as a date, even when it looks like one.
  EXPECT_EQ(error_text(part("day", Value::text("2024-01-01"))), "type mismatch: expected temporal type, got TEXT");
  // Called without the part helper, which could not pass an INTEGER field.
  const Value bad_field[] = {Value::integer(1), Value::date(0)};
  EXPECT_EQ(error_text(fn_date_part("EXTRACT", bad_field)), "type mismatch: expected TEXT field name, got INTEGER");
}

TEST(Strftime, Patterns) {
  const Value ts = Value::timestamp(utc_micros(2024, 1, 2, 3, 4, 5, 6007));
  // %J is the astronomical Julian date, which turns over at noon, so midnight ends in .5, unlike
  // the julian field of DATE_PART. %s drops the fraction toward zero, so half a second before 1970
  // prints 0. A TIME is formatted as on 1970-01-01 and a DATE as at midnight. A lone % at the end
  // stays as it is, and non-ASCII text passes through.
  const struct {
    const char* format;
    Value v;
    const char* expected;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S.%f", ts, "2024-01-02 03:04:05.006007"},
      {"%s", ts, "1704164645"},
      {"%s", Value::timestamp(-500000), "0"},
      {"%f", Value::timestamp(-500000), "500000"},
      {"%H:%M", Value::time(13 * kHour + 30 * 60000000LL), "13:30"},
      {"%Y", Value::time(13 * kHour), "1970"},
      {"%J", Value::timestamp(utc_micros(2023, 2, 24)), "2459999.5"},
      {"%J", Value::timestamp(utc_micros(2023, 2, 24, 12)), "2460000"},
      {"100%", ts, "100%"},
      {"", ts, ""},
      {"%%J %%", ts, "%J %"},
      {"%a %A %b %B %j %u %w %Z %z", ts, "Tue Tuesday Jan January 002 2 2 UTC +0000"},
      {"%F %T", Value::date(days_of(-43, 3, 15)), "-0043-03-15 00:00:00"},
      {"día %d", ts, "día 02"},
  };
  for (const auto& c : cases) {
    auto r = strftime_text(c.format, c.v);
    ASSERT_TRUE(r) << c.format << ": " << error_text(r);
    EXPECT_EQ(*r, c.expected) << c.format;
  }
  // An unknown directive is an error, whereas a trailing % is not.
  EXPECT_EQ(error_text(strftime_text("%Q", ts)),
            "invalid value: strftime: invalid format '%Q': unsupported directive '%Q'");
  // An infinite timestamp has no calendar fields to print, so it is refused rather than turned
  // into NULL.
  EXPECT_EQ(error_text(strftime_text("%Y", Value::timestamp(kTsInf))), "invalid value: ts: " + std::string(kCivilRangeError));
  EXPECT_EQ(error_text(strftime_text("%Y", Value::interval(1, 0, 0))), "type mismatch: expected temporal type, got INTERVAL");
  // Argument count, NULL and format type are tested through fn_strftime, which takes the SQL
  // argument list; strftime_text receives a format that is already a string.
  const Value two_few[] = {Value::text("%Y")};
  EXPECT_EQ(error_text(fn_strftime(two_few)), "invalid value: STRFTIME requires format + value");
  const Value null_value[] = {Value::text("%Y"), Value()};
  EXPECT_TRUE(fn_strftime(null_value)->is_null());
  const Value bad_format[] = {Value::integer(1), ts};
  EXPECT_EQ(error_text(fn_strftime(bad_format)), "type mismatch: expected TEXT format, got INTEGER");
}

}  // namespace
}  // namespace quorvel::sql::datetime
