// The date-time functions over a fixed transaction clock and session zone.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "sql/datetime/functions.h"
#include "sql/datetime/register.h"
#include "sql/eval/eval_state.h"
#include "sql/eval/functions.h"
#include "sql_datetime/test_util.h"

namespace quorvel::sql::datetime {
namespace {

using namespace testing;  // the helpers of test_util.h


// Calls a function by name with a clock and an optional zone.
class DateTimeFunctions : public ::testing::Test {
 protected:
  // The context is rebuilt on each call, so a set_zone made earlier in the test takes effect in
  // the next call. The result has two layers: an empty outer value means the name is unknown,
  // while the inner SqlResult carries the function's own success or SQL error. An unknown name is
  // recorded as a test failure and turned into an unsupported error, which lets the caller go on
  // without dereferencing an empty value.
  SqlResult<Value> call(std::string_view name, std::vector<Value> args) {
    DateTimeContext ctx{clock_, zone_ ? &*zone_ : nullptr};
    auto r = call_date_time_function(name, args, ctx);
    EXPECT_TRUE(r.has_value()) << name << " is not a date-time function";
    return r ? std::move(*r) : sql_fail(SqlError::unsupported(std::string(name)));
  }
  // For calls that must succeed. A failure is recorded with its error text but does not stop the
  // test; the default Value, which is SQL NULL, stands in for the missing result.
  Value ok(std::string_view name, std::vector<Value> args) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r) << name << ": " << error_text(r);
    return r ? *r : Value();
  }
  // The text must resolve, because the result is dereferenced at once. GoogleTest builds a new
  // fixture for each test, so a zone set here does not leak into the next one.
  void set_zone(std::string_view text) { zone_ = *resolve_time_zone(text); }

  // 23:30:00.5 UTC is picked for its edges: the half second shows which way rounding goes, and the
  // late hour lets a positive offset move the local date.
  std::optional<std::int64_t> clock_ = utc_micros(2024, 3, 10, 23, 30, 0, 500000);
  std::optional<TimeZone> zone_;
};

// The first block runs without a session zone and so reads the clock as UTC. After set_zone, the
// same functions must shift by the offset.
TEST_F(DateTimeFunctions, CurrentValuesFollowTheClockAndZone) {
  EXPECT_EQ(ok("CURRENT_DATE", {}).as_date(), days_of(2024, 3, 10));
  EXPECT_EQ(ok("CURRENT_TIMESTAMP", {}).as_timestamp(), *clock_);
  // Precision 0 rounds rather than truncates: 23:30:00.5 becomes 23:30:01. CURRENT_TIME(0) below
  // follows the same rule, while LOCALTIME without a precision keeps the 500000 microseconds.
  EXPECT_EQ(ok("CURRENT_TIMESTAMP", {Value::integer(0)}).as_timestamp(), utc_micros(2024, 3, 10, 23, 30, 1));
  EXPECT_EQ(ok("CURRENT_TIME", {Value::integer(0)}).as_time(), 23 * kHour + 30 * 60000000LL + 1000000);
  EXPECT_EQ(ok("LOCALTIME", {}).as_time(), 23 * kHour + 30 * 60000000LL + 500000);
  // 23:30 plus 14 hours is 37:30, that is 13:30 on 11 March.
  set_zone("+14:00");  // already the next day there
  EXPECT_EQ(ok("CURRENT_DATE", {}).as_date(), days_of(2024, 3, 11));
  // The text now, in either letter case, stands for the current moment in the session zone, so it
  // gives the local date.
  EXPECT_EQ(ok("DATE", {Value::text("NOW")}).as_date(), days_of(2024, 3, 11));
  // A timestamp argument is converted as UTC without the session zone. The same instant therefore
  // yields 10 March here but 11 March through the text form above.
  EXPECT_EQ(ok("DATE", {ok("CURRENT_TIMESTAMP", {})}).as_date(), days_of(2024, 3, 10));
  // The local timestamp holds the shifted wall-clock reading encoded as if it were UTC, hence
  // 13:30:00.5 on the 11th rather than the clock's own value.
  EXPECT_EQ(ok("LOCALTIMESTAMP", {}).as_timestamp(), utc_micros(2024, 3, 11, 13, 30, 0, 500000));
  EXPECT_EQ(ok("DATETIME", {}).as_timestamp(), utc_micros(2024, 3, 11, 13, 30, 0, 500000));
  EXPECT_EQ(ok("TIME", {Value::text("now")}).as_time(), 13 * kHour + 30 * 60000000LL + 500000);
  // A precision beyond six digits is an error; it is not lowered to 6.
  EXPECT_EQ(error_text(call("CURRENT_TIME", {Value::integer(7)})),
            "invalid value: CURRENT_TIME precision 7 must be between 0 and 6");
}

TEST_F(DateTimeFunctions, PrecisionRounding) {
  EXPECT_EQ(*round_time_precision(12 * kHour + 500000, 0), 12 * kHour + 1000000);
  // The result stays at 86400000000 and does not wrap to 0, so a rounded time may equal the end of
  // the day.
  EXPECT_EQ(*round_time_precision(86399700000, 0), 86400000000);  // 23:59:59.7 becomes 24:00:00
  EXPECT_EQ(*round_time_precision(-1500000, 0), -2000000);        // halves away from zero
  // The remainder of 456 microseconds is below half a millisecond, so it is dropped.
  EXPECT_EQ(*round_time_precision(123456, 3), 123000);
  // The last partial second of the maximum is .775807, which would round up past the end of the
  // 64-bit range. This has to surface as an error instead of wrapping.
  EXPECT_EQ(error_text(round_time_precision(std::numeric_limits<std::int64_t>::max(), 0)), "integer overflow");
}

// Covers the argument types that DATE, TIME and DATETIME take, and the inputs they refuse.
// Integers count Unix seconds, dates count days from 1970-01-01, and timestamps count
// microseconds.
TEST_F(DateTimeFunctions, Conversions) {
  // 86399 is the last second of day 0.
  EXPECT_EQ(ok("DATE", {Value::integer(86399)}).as_date(), 0);
  // Seconds before the epoch round down to the earlier day: -1 belongs to day -1, where plain
  // integer division would give 0.
  EXPECT_EQ(ok("DATE", {Value::integer(-1)}).as_date(), -1);
  // Infinity is mapped to the date type's own infinity instead of being divided into days.
  EXPECT_EQ(ok("DATE", {Value::timestamp(kTsInf)}).as_date(), kDateInf);
  EXPECT_EQ(ok("DATE", {Value::text(" 2024-02-29 ")}).as_date(), days_of(2024, 2, 29));
  EXPECT_TRUE(ok("DATE", {Value()}).is_null());
  // An infinite timestamp has no time of day, so the answer is NULL rather than an error.
  EXPECT_TRUE(ok("TIME", {Value::timestamp(kTsInf)}).is_null());
  // One microsecond before the epoch is 23:59:59.999999 of the previous day; the remainder is
  // brought into the range of a day instead of staying negative.
  EXPECT_EQ(ok("TIME", {Value::timestamp(-1)}).as_time(), 86399999999);
  EXPECT_EQ(ok("DATETIME", {Value::integer(60)}).as_timestamp(), 60000000);
  EXPECT_EQ(ok("DATETIME", {Value::date(1)}).as_timestamp(), 86400000000);
  // With blanks around it, now is not taken as the keyword. It goes on to the date parser, whose
  // message quotes the trimmed text, while the padded date literal above is accepted.
  EXPECT_EQ(error_text(call("DATE", {Value::text(" now ")})),
            "invalid DATE literal: now: input contains invalid characters");
  EXPECT_EQ(error_text(call("DATE", {Value::real(1.5)})),
            "type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got REAL");
  EXPECT_EQ(error_text(call("TIME", {Value::date(0)})), "type mismatch: expected TIMESTAMP, TIME, or TEXT, got DATE");
  // Scaling seconds to microseconds multiplies by 1000000, which this input cannot survive in 64
  // bits, so the overflow is reported as a range error.
  EXPECT_EQ(error_text(call("DATETIME", {Value::integer(std::numeric_limits<std::int64_t>::max())})),
            "invalid value: timestamp out of range");
}

TEST_F(DateTimeFunctions, DayCounts) {
  // Julian days begin at noon, so the midnight of the Unix epoch falls on a half day.
  EXPECT_DOUBLE_EQ(ok("JULIANDAY", {Value::timestamp(0)}).as_real(), 2440587.5);
  EXPECT_DOUBLE_EQ(ok("JULIANDAY", {Value::date(0)}).as_real(), 2440587.5);
  const Value before = Value::timestamp(-500000);  // 1969-12-31 23:59:59.5
  // Half a second before the epoch gives 0, not -1: the whole-second form does not round down the
  // way DATE does with negative seconds.
  EXPECT_EQ(ok("UNIXEPOCH", {before}).as_integer(), 0);
  // The modifier is matched in any letter case and switches the result from INTEGER to REAL. An
  // unknown modifier, as on the next check, is ignored without an error.
  EXPECT_DOUBLE_EQ(ok("UNIXEPOCH", {before, Value::text("SubSec")}).as_real(), -0.5);
  EXPECT_EQ(ok("UNIXEPOCH", {before, Value::text("other")}).as_integer(), 0);
  EXPECT_TRUE(ok("UNIXEPOCH", {Value()}).is_null());
  EXPECT_EQ(error_text(call("JULIANDAY", {})), "invalid value: JULIANDAY requires at least 1 argument");
  EXPECT_EQ(error_text(call("UNIXEPOCH", {Value::timestamp(kTsInf)})),
            "invalid value: UNIXEPOCH is not defined for infinite timestamps");
  const Value t0 = Value::timestamp(utc_micros(2024, 1, 2, 12));
  EXPECT_EQ(ok("TIMEDIFF", {t0, t0}).as_text(), "+0000-00-00 00:00:00.000000");
  // The result is the first argument minus the second. Midnight on 1 January less noon on 2
  // January is 36 hours back, shown as a minus sign, a leading day count of 1 and 12:00:00.
  EXPECT_EQ(ok("TIMEDIFF", {Value::timestamp(utc_micros(2024, 1, 1)), t0}).as_text(), "-0001-00-00 12:00:00.000000");
  EXPECT_EQ(ok("TIMEDIFF", {Value::timestamp(utc_micros(2024, 1, 3, 13, 30)), t0}).as_text(),
            "+0001-00-00 01:30:00.000000");
  EXPECT_EQ(error_text(call("TIMEDIFF", {Value::timestamp(kTsInf), t0})),
            "invalid value: cannot subtract infinite timestamps");
}

TEST_F(DateTimeFunctions, Constructors) {
  // Years before the common era have no year 0 in the argument but do in the stored count: -44
  // means 44 BC, which is astronomical year -43.
  EXPECT_EQ(ok("MAKE_DATE", {Value::integer(-44), Value::integer(3), Value::integer(15)}).as_date(), days_of(-43, 3, 15));
  EXPECT_EQ(ok("MAKE_DATE", {Value::integer(2024), Value::integer(2), Value::integer(29)}).as_date(), days_of(2024, 2, 29));
  // Year 0 does not exist in this numbering, 2023 has no 29 February, and month 300 must be
  // reported with its full value. The message prints the three fields as given, without zero
  // padding.
  for (auto [y, m, d] : {std::tuple{0, 1, 1}, {2023, 2, 29}, {2023, 300, 1}}) {
    EXPECT_EQ(error_text(call("MAKE_DATE", {Value::integer(y), Value::integer(m), Value::integer(d)})),
              fmt::format("invalid DATE literal: make_date: date field value out of range: {}-{}-{}", y, m, d));
  }
  EXPECT_EQ(error_text(call("MAKE_DATE", {Value::integer(1), Value::text("1"), Value::integer(1)})),
            "type mismatch: expected INTEGER (MAKE_DATE month), got TEXT");
  // A NULL in one field makes the whole date NULL; MAKE_INTERVAL further down treats NULL
  // differently.
  EXPECT_TRUE(ok("MAKE_DATE", {Value::integer(1), Value(), Value::integer(1)}).is_null());

  // Hour 24 is accepted as the end of the day when minutes and seconds are zero; 24:0:1 below is
  // refused.
  EXPECT_EQ(ok("MAKE_TIME", {Value::integer(24), Value::integer(0), Value::integer(0)}).as_time(), 86400000000);
  // Second 60 is allowed and carries over, so 23:59:60 equals 24:00:00. It is the upper limit, and
  // 60.5 fails.
  EXPECT_EQ(ok("MAKE_TIME", {Value::integer(23), Value::integer(59), Value::integer(60)}).as_time(), 86400000000);
  // 3600 + 120 + 3.5 seconds is 3723.5 seconds, or 3723500000 microseconds.
  EXPECT_EQ(ok("MAKE_TIME", {Value::integer(1), Value::integer(2), Value::real(3.5)}).as_time(), 3723500000);
  EXPECT_EQ(error_text(call("MAKE_TIME", {Value::integer(23), Value::integer(59), Value::real(60.5)})),
            "invalid TIME literal: make_time: time field value out of range: 23:59:60.5");
  EXPECT_EQ(error_text(call("MAKE_TIME", {Value::integer(24), Value::integer(0), Value::integer(1)})),
            "invalid TIME literal: make_time: time field value out of range: 24:0:1");
  EXPECT_EQ(error_text(call("MAKE_TIME", {Value::integer(1), Value::integer(2), Value::text("3")})),
            "type mismatch: expected numeric seconds, got TEXT");

  // Seconds are passed as a Value because they may be integer or real, while the other five fields
  // must be integers. The raw result is returned, so that the callers can check either outcome.
  auto ts = [&](std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi, Value s) {
    return call("MAKE_TIMESTAMP", {Value::integer(y), Value::integer(mo), Value::integer(d), Value::integer(h),
                                   Value::integer(mi), std::move(s)});
  };
  // Hour 24 rolls into the next date: the end of 29 February 2024 is the start of 1 March.
  EXPECT_EQ(ts(2024, 2, 29, 24, 0, Value::integer(0))->as_timestamp(), utc_micros(2024, 3, 1));
  EXPECT_EQ(error_text(ts(2024, 2, 30, 0, 0, Value::integer(0))),
            "invalid DATE literal: make_timestamp: date field value out of range: 2024-2-30");
  EXPECT_EQ(error_text(ts(2024, 2, 1, 0, 60, Value::integer(0))),
            "invalid TIME literal: make_timestamp: time field value out of range: 0:60:0");
  // A real 1 is refused even though it is whole: the check looks at the type, not the value, and
  // names the field at fault.
  EXPECT_EQ(error_text(call("MAKE_TIMESTAMP", {Value::integer(1), Value::integer(1), Value::integer(1),
                                               Value::integer(1), Value::real(1), Value::integer(1)})),
            "type mismatch: expected INTEGER (MAKE_TIMESTAMP min), got REAL");

  // The arguments are years, months, weeks, days, hours, minutes and seconds. A NULL counts as
  // zero here, and omitted trailing arguments do too: 1 year and 1 week become 12 months and 7
  // days.
  EXPECT_EQ(ok("MAKE_INTERVAL", {Value::integer(1), Value(), Value::integer(1)}).as_interval(), (Interval{12, 7, 0}));
  EXPECT_EQ(ok("MAKE_INTERVAL", {Value::integer(0), Value::integer(0), Value::integer(0), Value::integer(0),
                                 Value::integer(0), Value::integer(0), Value::real(1.5)})
                .as_interval(),
            (Interval{0, 0, 1500000}));
  // The fraction of a day is dropped, not turned into hours: 1.9 days gives 1 day and no
  // microseconds. Seconds, by contrast, keep their fraction, as the check above shows.
  EXPECT_EQ(ok("MAKE_INTERVAL", {Value::integer(0), Value::integer(0), Value::integer(0), Value::real(1.9)}).as_interval(),
            (Interval{0, 1, 0}));
  EXPECT_EQ(ok("MAKE_INTERVAL", {}).as_interval(), (Interval{}));
  EXPECT_EQ(error_text(call("MAKE_INTERVAL", std::vector<Value>(8, Value::integer(0)))),
            "invalid value: MAKE_INTERVAL accepts at most 7 arguments");
  // 178956971 years are 2147483652 months, just over the 32-bit limit of 2147483647.
  EXPECT_EQ(error_text(call("MAKE_INTERVAL", {Value::integer(178956971)})), "invalid value: interval out of range");
  EXPECT_EQ(error_text(call("MAKE_INTERVAL", {Value::text("1")})), "type mismatch: expected numeric, got TEXT");
}

// Justifying counts a month as 30 days and a day as 24 hours, and leaves the parts with matching
// signs.
TEST_F(DateTimeFunctions, Justify) {
  // One month less an hour borrows from the month: 30 days minus 1 hour is 29 days and 23 hours.
  EXPECT_EQ(ok("JUSTIFY_INTERVAL", {Value::interval(1, 0, -kHour)}).as_interval(), (Interval{0, 29, 23 * kHour}));
  EXPECT_EQ(ok("JUSTIFY_DAYS", {Value::interval(0, 35, 0)}).as_interval(), (Interval{1, 5, 0}));
  EXPECT_EQ(ok("JUSTIFY_DAYS", {Value::interval(1, -5, 0)}).as_interval(), (Interval{0, 25, 0}));
  // The carry keeps the sign: -25 hours is -1 day and -1 hour, not -2 days and 23 hours.
  EXPECT_EQ(ok("JUSTIFY_HOURS", {Value::interval(0, 0, -25 * kHour)}).as_interval(), (Interval{0, -1, -kHour}));
  EXPECT_TRUE(ok("JUSTIFY_HOURS", {Value()}).is_null());
  EXPECT_EQ(error_text(call("JUSTIFY_DAYS", {Value::integer(1)})), "type mismatch: expected INTERVAL, got INTEGER");
  // Thirty days would carry one more month into a count already at its 32-bit maximum.
  EXPECT_EQ(error_text(call("JUSTIFY_DAYS", {Value::interval(2147483647, 30, 0)})), "invalid value: interval out of range");
}

// AGE subtracts field by field in the calendar, so its result depends on month lengths rather than
// on a fixed 30 days.
TEST_F(DateTimeFunctions, Age) {
  auto age = [&](Value a, Value b) { return call("AGE", {std::move(a), std::move(b)}); };
  EXPECT_EQ(age(Value::date(days_of(2024, 3, 31)), Value::date(days_of(2024, 2, 29)))->as_interval(), (Interval{1, 2, 0}));
  // Swapping the arguments negates each part of the previous answer.
  EXPECT_EQ(age(Value::date(days_of(2024, 2, 29)), Value::date(days_of(2024, 3, 31)))->as_interval(), (Interval{-1, -2, 0}));
  // March 1 less January 31 is 2 months and -30 days. Borrowing one month adds the 31 days of
  // January, which leaves 1 month and 1 day; the 29 days of February would leave a negative day.
  EXPECT_EQ(age(Value::date(days_of(2024, 3, 1)), Value::date(days_of(2024, 1, 31)))->as_interval(), (Interval{1, 1, 0}));
  // One year less one hour borrows down the chain: -1 hour becomes 23 hours, the missing day
  // becomes 30 from a 31-day month, and 12 months become 11.
  EXPECT_EQ(age(Value::timestamp(utc_micros(2024, 1, 1, 1)), Value::timestamp(utc_micros(2023, 1, 1, 2)))->as_interval(),
            (Interval{11, 30, 23 * kHour}));
  // One argument measures from today's local midnight.
  EXPECT_EQ(ok("AGE", {Value::date(days_of(2023, 3, 9))}).as_interval(), (Interval{12, 1, 0}));
  EXPECT_EQ(error_text(age(Value::timestamp(kTsInf), Value::timestamp(0))),
            "invalid value: cannot subtract infinite timestamps");
  EXPECT_TRUE(age(Value(), Value::timestamp(0))->is_null());
}

TEST_F(DateTimeFunctions, DateBinAndIsfinite) {
  const Value stride = Value::interval(0, 0, 15 * 60000000LL);
  const Value origin = Value::timestamp(utc_micros(2000, 1, 1));
  // A source before the origin must round down to an earlier bin. 23:59 lies one minute before the
  // origin, so its bin starts at 23:45; rounding toward zero would return the origin itself.
  EXPECT_EQ(ok("DATE_BIN", {stride, Value::timestamp(utc_micros(1999, 12, 31, 23, 59)), origin}).as_timestamp(),
            utc_micros(1999, 12, 31, 23, 45));
  EXPECT_EQ(ok("DATE_BIN", {stride, Value::timestamp(utc_micros(2000, 1, 1, 0, 31)), origin}).as_timestamp(),
            utc_micros(2000, 1, 1, 0, 30));
  // An infinite source passes through unchanged, while an infinite origin is refused below because
  // bins cannot be counted from it.
  EXPECT_EQ(ok("DATE_BIN", {stride, Value::timestamp(kTsInf), origin}).as_timestamp(), kTsInf);
  // Months and years have no fixed length, so they cannot form equal bins.
  EXPECT_EQ(error_text(call("DATE_BIN", {Value::interval(1, 0, 0), origin, origin})),
            "unsupported: DATE_BIN stride cannot contain months or years");
  EXPECT_EQ(error_text(call("DATE_BIN", {Value::interval(0, -1, 0), origin, origin})),
            "invalid value: DATE_BIN stride must be positive");
  EXPECT_EQ(error_text(call("DATE_BIN", {stride, Value::date(0), origin})),
            "type mismatch: expected TIMESTAMP, TIMESTAMP, got DATE, TIMESTAMP");
  EXPECT_EQ(error_text(call("DATE_BIN", {stride, origin, Value::timestamp(kTsInf)})),
            "invalid value: DATE_BIN origin must be finite");
  // The source is one above the value that stands for minus infinity. Rounding it down to a whole
  // day would give a start below the 64-bit range, so the call must fail.
  EXPECT_EQ(error_text(call("DATE_BIN", {Value::interval(0, 1, 0), Value::timestamp(std::numeric_limits<std::int64_t>::min() + 1),
                                         Value::timestamp(0)})),
            "invalid value: DATE_BIN result is out of timestamp range");
  EXPECT_FALSE(ok("ISFINITE", {Value::date(kDateInf)}).as_boolean());
  EXPECT_TRUE(ok("ISFINITE", {Value::interval(1, 0, 0)}).as_boolean());
  // Types without an infinite value count as finite, even text. NULL still gives NULL.
  EXPECT_TRUE(ok("ISFINITE", {Value::text("x")}).as_boolean());
  EXPECT_TRUE(ok("ISFINITE", {Value()}).is_null());
}

// The evaluator reaches the same functions through the registered hook, with
// the clock and zone taken from the thread's slots.
TEST(DateTimeHook, ReadsTheThreadSlots) {
  // Registration has to come before the lookup, and the pointer is asserted because the rest of
  // the test calls through it.
  register_date_time_support();
  const DateTimeHooks* hooks = datetime_hooks();
  ASSERT_NE(hooks, nullptr);
  SlotGuard clock(set_transaction_clock, std::optional<std::int64_t>(utc_micros(2024, 3, 10, 23)));
  SlotGuard zone(set_datetime_session_time_zone, std::make_shared<const TimeZone>(*resolve_time_zone("+02:00")));
  // No clock or zone is passed in the call. 23:00 UTC from the clock slot plus two hours from the
  // zone slot is 01:00 on 11 March, so a wrong date shows that a slot was not read.
  auto r = hooks->call(FunctionId::CurrentDate, {}, EvalContext{});
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(r->as_date(), days_of(2024, 3, 11));
  // Adding an integer to a date moves it by that many days.
  auto sum = hooks->arithmetic(Value::date(0), BinaryOpKind::Add, Value::integer(2));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->as_date(), 2);
  // The zone given as an argument decides the offset, not the +02:00 in the slot: Paris was one
  // hour ahead at the epoch.
  EXPECT_EQ(hooks->utc_offset_seconds(*resolve_time_zone("Europe/Paris"), 0), 3600);
}

}  // namespace
}  // namespace quorvel::sql::datetime
