// INTERVAL text in the word and ISO 8601 forms.
#include <gtest/gtest.h>

#include "sql/datetime/interval_text.h"
#include "sql_datetime/test_util.h"

namespace quorvel::sql::datetime {
namespace {

using namespace testing;  // the helpers of test_util.h

// Expected values are months, days and microseconds, which stay separate. Fractions spill into
// smaller parts with 30-day months and 24-hour days: 1.5 months is 1 month 15 days, and 1.5 weeks
// is 10 days 12 hours. A fraction of a year stops at whole months, so 0.1 years, or 1.2 months,
// gives 1.
TEST(IntervalText, Accepted) {
  // Some rows look alike but differ. P1M is a month and PT1M a minute, since T switches to time
  // units. In the clock form 0.5 microseconds gives 0 and 1.5 gives 2, which fits halves going to
  // even, unlike the unit form. A bare @, P or PT is a zero interval, although blank text is
  // refused.
  const struct {
    const char* text;
    Interval iv;
  } cases[] = {
      {"1 day", {0, 1, 0}},
      {"1 Day 2 Hours", {0, 1, 7200000000}},
      {"@ 1 day ago", {0, -1, 0}},
      {"1 day, 2 hours", {0, 1, 7200000000}},
      {"1 year 2 mons 3 days 04:05:06", {14, 3, 14706000000}},
      {"1.5 years", {18, 0, 0}},
      {"0.1 years", {1, 0, 0}},
      {"1.5 months", {1, 15, 0}},
      {"1.5 weeks", {0, 10, 43200000000}},
      {"1.5 days", {0, 1, 43200000000}},
      {"-1.5 days", {0, -1, -43200000000}},
      {"2.5 us", {0, 0, 2}},  // halves go toward zero
      {"3.5 us", {0, 0, 3}},
      {"0.5 us", {0, 0, 0}},
      {"1 m", {0, 0, 60000000}},  // m is minutes
      {"1 mon", {1, 0, 0}},
      {"250 ms", {0, 0, 250000}},
      {".5 hours", {0, 0, 1800000000}},
      {"1:30", {0, 0, 5400000000}},
      {"-1:30:00", {0, 0, -5400000000}},
      {"100:00:00", {0, 0, 360000000000}},
      {"0:00:60", {0, 0, 60000000}},
      {"0:00:00.0000005", {0, 0, 0}},
      {"0:00:00.0000015", {0, 0, 2}},
      {"@", {0, 0, 0}},
      {"-2147483648 days", {0, -2147483648, 0}},
      {"P1Y2M3DT4H5M6S", {14, 3, 14706000000}},
      {"PT1.5H", {0, 0, 5400000000}},
      {"P1.5D", {0, 1, 43200000000}},
      {"-P1D", {0, -1, 0}},
      {"P-1D", {0, -1, 0}},
      {"PT1M", {0, 0, 60000000}},
      {"P1M", {1, 0, 0}},
      {"P1W1D", {0, 8, 0}},
      {"P", {0, 0, 0}},
      {"-P", {0, 0, 0}},
      {"PT", {0, 0, 0}},
  };
  // ASSERT stops at the first text that fails to parse, because the next line dereferences the
  // result.
  for (const auto& c : cases) {
    auto r = parse_interval_text(c.text);
    ASSERT_TRUE(r) << c.text << ": " << error_text(r);
    EXPECT_EQ(*r, c.iv) << c.text << " -> " << r->months << " " << r->days << " " << r->micros;
  }
}

// The exact messages matter, since they show which step refused the text. A number too large for
// 64 bits is quoted without its unit, while one that fails after scaling is quoted with it.
TEST(IntervalText, Refused) {
  // Limits apply to the final value: -2147483648 days is accepted on its own, but ago negates it
  // to 2147483648, one past the 32-bit maximum. Second 60 passes elsewhere, but minute 60 and
  // second 61 do not. ISO letters must be upper case, so p1d is read as a malformed number. In
  // P1T2H the 1 is still waiting for its unit when T arrives.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "invalid INTERVAL literal: empty interval"},
      {" \t ", "invalid INTERVAL literal: empty interval"},
      {"5", "invalid INTERVAL literal: missing unit after '5'"},
      {"5 parsecs", "invalid INTERVAL literal: unknown unit: parsecs"},
      {"1.2.3 days", "invalid INTERVAL literal: invalid number: 1.2.3"},
      {"0:60:00", "invalid INTERVAL literal: field value out of range: 0:60:00"},
      {"0:00:61", "invalid INTERVAL literal: field value out of range: 0:00:61"},
      {"1:30.5", "invalid INTERVAL literal: invalid time field: 1:30.5"},
      {"1:2:3:4", "invalid INTERVAL literal: invalid time field: 1:2:3:4"},
      {"99999999999999999999:00", "invalid INTERVAL literal: field value out of range: 99999999999999999999:00"},
      {"2147483648 days", "invalid INTERVAL literal: field value out of range: 2147483648 days"},
      {"178956971 years", "invalid INTERVAL literal: field value out of range: 178956971 years"},
      {"-2147483648 days ago", "invalid INTERVAL literal: field value out of range: -2147483648 days"},
      {"99999999999999999999 days", "invalid INTERVAL literal: field value out of range: 99999999999999999999"},
      {"9223372036854775807 hours", "invalid INTERVAL literal: field value out of range: 9223372036854775807 hours"},
      {"P1H", "invalid INTERVAL literal: unknown unit 'H' (in_time=false)"},
      {"PT1D", "invalid INTERVAL literal: unknown unit 'D' (in_time=true)"},
      {"P1d", "invalid INTERVAL literal: unknown unit 'd' (in_time=false)"},
      {"p1d", "invalid INTERVAL literal: invalid number: p1d"},
      {"PD", "invalid INTERVAL literal: expected number before 'D'"},
      {"PT5", "invalid INTERVAL literal: trailing number without unit: 5"},
      {"P1T2H", "invalid INTERVAL literal: trailing number without unit: 1"},
      {"P2147483648D", "invalid INTERVAL literal: field value out of range: 2147483648D"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(parse_interval_text(c.text)), c.message) << c.text;
}

TEST(IntervalNumber, WholeAndFraction) {
  auto n = parse_interval_number("-0.5");
  ASSERT_TRUE(n);
  // A whole part of 0 cannot hold the minus sign, so the fraction has to carry it.
  EXPECT_EQ(n->whole, 0);
  EXPECT_DOUBLE_EQ(n->fraction, -0.5);
  n = parse_interval_number("1.");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->whole, 1);
  EXPECT_DOUBLE_EQ(n->fraction, 0.0);
  // At least one digit is required; a point or sign alone is no number, though 1. is accepted.
  EXPECT_EQ(error_text(parse_interval_number(".")), "invalid INTERVAL literal: invalid number: .");
  EXPECT_EQ(error_text(parse_interval_number("+")), "invalid INTERVAL literal: invalid number: +");
}

}  // namespace
}  // namespace quorvel::sql::datetime
