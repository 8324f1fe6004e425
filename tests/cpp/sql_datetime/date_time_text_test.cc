// DATE, TIME and TIMESTAMP text: accepted forms, infinities, BC years, UTC
// offsets and zone names, and the exact refusal messages.
#include <gtest/gtest.h>

#include <limits>

#include "sql/datetime/date_time_text.h"
#include "sql/datetime/register.h"
#include "sql/values/casts.h"
#include "sql_datetime/test_util.h"

namespace quorvel::sql::datetime {
namespace {

using namespace testing;  // the helpers of test_util.h

// Also the largest time of day the parser returns: 24:00:00 is kept as a full day and not folded
// to 0.
constexpr std::int64_t kDay = 86400000000;

TEST(TimeText, Accepted) {
  // Fractions finer than a microsecond round half to even: 0.5 gives 0, while 1.5 and 2.5 both
  // give 2. Fields may have a single digit, so 1:2:3 is 3600 + 120 + 3 seconds.
  const struct {
    const char* text;
    std::int64_t micros;
  } cases[] = {
      {" 12:30 ", 45000000000},
      {"12:30:45.5", 45045500000},
      {"24:00:00", kDay},
      {"24:00:00.000000", kDay},
      {"23:59:59.9999995", kDay},  // rounding carries into the next second
      {"00:00:00.0000005", 0},     // ties to even
      {"00:00:00.0000015", 2},
      {"00:00:00.0000025", 2},
      {"1:2:3", 3723000000},
      {"\u00a012:00\u3000", 43200000000},  // Unicode white space is trimmed
  };
  for (const auto& c : cases) {
    auto r = parse_time_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << error_text(r);
    EXPECT_EQ(*r, c.micros) << c.text;
  }
}

TEST(TimeText, Refused) {
  // Hour 24 needs its seconds written, and of the two fractions tried the six-digit one passes
  // while ".0" is refused. Messages quote the text after trimming, so the blanks around the last
  // case do not appear in its message.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"24:00", "invalid TIME literal: 24:00: input is out of range"},
      {"24:00:00.0", "invalid TIME literal: 24:00:00.0: trailing input"},
      {"12:60", "invalid TIME literal: 12:60: input is out of range"},
      {"", "invalid TIME literal: : premature end of input"},
      {"noon", "invalid TIME literal: noon: input contains invalid characters"},
      {" 12:30:45.1234567891 ", "invalid TIME literal: 12:30:45.1234567891: trailing input"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_time_text(c.text)), c.message) << c.text;
}

TEST(DateText, Accepted) {
  // Values are days since 1970-01-01, with the two 32-bit extremes reserved for the infinities. BC
  // years are shifted by one because the day count has a year 0: 1 BC is year 0 and 44 BC is year
  // -43. The suffix may be all upper or all lower case.
  const struct {
    const char* text;
    std::int32_t days;
  } cases[] = {
      {"1970-01-01", 0},
      {"2000-01-01", 10957},
      {" 2024-02-29 ", days_of(2024, 2, 29)},
      {"INFINITY", std::numeric_limits<std::int32_t>::max()},
      {"+Infinity", std::numeric_limits<std::int32_t>::max()},
      {"-infinity", std::numeric_limits<std::int32_t>::min()},
      {"0001-01-01 BC", -719528},
      {"0044-03-15 bc", days_of(-43, 3, 15)},
      {"0001-01-01", days_of(1, 1, 1)},
      {"9999-12-31", days_of(9999, 12, 31)},
  };
  for (const auto& c : cases) {
    auto r = parse_date_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << error_text(r);
    EXPECT_EQ(*r, c.days) << c.text;
  }
}

TEST(DateText, Refused) {
  // This message does not quote the input, so one text serves with and without the BC suffix.
  const char* year0 = "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC";
  // The suffix is cut off before the date is read, which is why the February messages lack it.
  // Both the written and the shifted year must have the day: year 4 is a leap year but 4 BC is
  // year -3, and 1 BC is year 0, a leap year, but the written year 1 is not. Text made only of
  // blanks trims to nothing and fails like empty text.
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"0001-01-01 Bc", "invalid DATE literal: 0001-01-01 Bc: trailing input"},
      {"0000-01-01", year0},
      {"0000-01-01 BC", year0},
      {"2023-02-29", "invalid DATE literal: 2023-02-29: input is out of range"},
      // The year as written and the converted year are never both leap years.
      {"0001-02-29 BC", "invalid DATE literal: 0001-02-29: input is out of range"},
      {"0004-02-29 BC", "invalid DATE literal: 0004-02-29: input is out of range"},
      {"2024-01-01 12:00", "invalid DATE literal: 2024-01-01 12:00: trailing input"},
      {"", "invalid DATE literal: : premature end of input"},
      {"   ", "invalid DATE literal: : premature end of input"},
      {"10000-01-01", "invalid DATE literal: 10000-01-01: input is out of range"},
      {"2024/01/01", "invalid DATE literal: 2024/01/01: input contains invalid characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_date_text(c.text)), c.message) << c.text;
}

TEST(TimestampText, Accepted) {
  // The offset is subtracted to reach UTC: midnight at +01:00 is one hour before the epoch, and
  // midnight at -0130 is 5400 seconds after it. In the gap case 02:30 becomes 03:30 summer time,
  // which is 01:30 UTC. In the fold case the first 02:30 is still summer time, two hours ahead,
  // hence 00:30 UTC.
  const struct {
    const char* text;
    std::int64_t micros;
  } cases[] = {
      {"2000-01-01 00:00:00", 946684800000000},
      {"2000-01-01T00:00:00", 946684800000000},
      {"2000-01-01", 946684800000000},
      {"2000-01-01 10:20", utc_micros(2000, 1, 1, 10, 20)},
      {"2000-01-01 10:20:30.25", utc_micros(2000, 1, 1, 10, 20, 30, 250000)},
      {"1970-01-01T00:00:00+01:00", -3600000000},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01 00:00:00-0130", 5400000000},
      {"1970-01-01 01:00:00 Europe/Paris", 0},
      {"1970-01-01T01:00:00[Europe/Paris]", 0},
      {"1970-01-01T01:00:00+01:00[Europe/Paris]", 0},
      {"1970-01-01T01:00:00[+01:00]", 0},
      // The zoned reading refuses an offset the zone does not have then; the
      // instant reading takes the offset and ignores the annotation.
      {"1970-01-01T01:00:00+05:00[Europe/Paris]", -4 * 3600000000LL},
      {"2024-01-01 12:00:00 BC", utc_micros(-2023, 1, 1, 12)},
      {"-infinity", std::numeric_limits<std::int64_t>::min()},
      {"Infinity", std::numeric_limits<std::int64_t>::max()},
      // A local time in the spring-forward gap moves forward by the gap.
      {"2024-03-31 02:30:00 Europe/Berlin", utc_micros(2024, 3, 31, 1, 30)},
      // A local time in the autumn fold takes the earlier instant.
      {"2024-10-27 02:30:00 Europe/Berlin", utc_micros(2024, 10, 27, 0, 30)},
  };
  for (const auto& c : cases) {
    auto r = parse_timestamp_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << error_text(r);
    EXPECT_EQ(*r, c.micros) << c.text;
  }
}

TEST(TimestampText, Refused) {
  // Differs from the DATE message in naming the full timestamp form to use for 1 BC.
  const std::string year0 =
      "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC";
  // The year 0 check also looks at the converted instant: 00:30 on 1 January of year 1 at +01:00
  // is 23:30 UTC on 31 December of year 0. BC goes with a plain local time only, not with an
  // offset or a zone. A BC text reports the precise reason and drops the suffix, while 2023-02-30,
  // which fits none of the forms, gets the general message.
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {"0001-01-01T00:30:00+01:00", year0},  // its UTC year is 0
      {"0000-06-01 00:00:00", year0},
      {"0000-06-01 00:00:00 Europe/Paris", year0},
      {"2024-01-01 12:00:00+01:00 BC", "invalid TIMESTAMP literal: 2024-01-01 12:00:00+01:00 BC: unrecognized timestamp format"},
      {"2024-01-01 12:00:00 Europe/Paris BC",
       "invalid TIMESTAMP literal: 2024-01-01 12:00:00 Europe/Paris BC: unrecognized timestamp format"},
      {"0004-02-29 00:00:00 BC", "invalid TIMESTAMP literal: 0004-02-29 00:00:00: input is out of range"},
      {"garbage", "invalid TIMESTAMP literal: garbage: unrecognized timestamp format"},
      {"2000-01-01 00:00:00 Mars/Olympus", "invalid TIMESTAMP literal: 2000-01-01 00:00:00 Mars/Olympus: unrecognized timestamp format"},
      // Zone text is matched against the database's list, never used as a path.
      {"2000-01-01 00:00:00 ../../etc/passwd",
       "invalid TIMESTAMP literal: 2000-01-01 00:00:00 ../../etc/passwd: unrecognized timestamp format"},
      {"2000-01-01T00:00:00[/usr/share/zoneinfo/UTC]",
       "invalid TIMESTAMP literal: 2000-01-01T00:00:00[/usr/share/zoneinfo/UTC]: unrecognized timestamp format"},
      {"2023-02-30 00:00:00", "invalid TIMESTAMP literal: 2023-02-30 00:00:00: unrecognized timestamp format"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_timestamp_text(c.text)), c.message) << c.text;
}

TEST(DateToTimestamp, RangeAndInfinities) {
  EXPECT_EQ(*date_to_timestamp(0), 0);
  // The last day that fits: its product is 9223372022400000000, below the 64-bit maximum of
  // 9223372036854775807, and one more day goes past it.
  EXPECT_EQ(*date_to_timestamp(106751991), 106751991 * kDay);
  EXPECT_EQ(error_text(date_to_timestamp(106751992)), "invalid value: date out of range for timestamp");
  EXPECT_EQ(error_text(date_to_timestamp(-106751992)), "invalid value: date out of range for timestamp");
  // The infinities have to be mapped before the range check, as their day counts would otherwise
  // be refused as too large.
  EXPECT_EQ(*date_to_timestamp(std::numeric_limits<std::int32_t>::max()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*date_to_timestamp(std::numeric_limits<std::int32_t>::min()), std::numeric_limits<std::int64_t>::min());
}

// Registration puts the readers behind the values layer's casts.
TEST(Registration, CastsUseTheReaders) {
  // Has to come before the coercions below, which turn text into dates, intervals and timestamps
  // through the registered readers.
  register_date_time_support();
  auto d = coerce_value(Value::text("0001-01-01 BC"), DataType(ValueKind::Date));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->as_date(), -719528);
  auto iv = coerce_value(Value::text("P1D"), DataType(ValueKind::Interval));
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->as_interval(), (Interval{0, 1, 0}));
  // A reader's refusal makes the whole coercion fail; it does not yield a null or a nearby date.
  EXPECT_FALSE(coerce_value(Value::text("2023-02-29"), DataType(ValueKind::Date)));
  auto ts = coerce_value(Value::text("1970-01-01T00:00:00Z"), DataType(ValueKind::Timestamp));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->as_timestamp(), 0);
}

}  // namespace
}  // namespace quorvel::sql::datetime
