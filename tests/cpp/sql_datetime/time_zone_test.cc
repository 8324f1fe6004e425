// Zone resolution: names, Z/UTC, ISO-8601 offsets and their limit, POSIX
// forms, path-like texts; formatting at a zone and AT_TIMEZONE.
#include <gtest/gtest.h>

#include "sql/datetime/functions.h"
#include "sql/eval/time_zone.h"
#include "sql_datetime/test_util.h"

namespace quorvel::sql::datetime {
namespace {

using namespace testing;  // the helpers of test_util.h

// Surrounding blanks are trimmed and letter case is ignored, but the resolved zone reports the
// spelling of the zone list.
TEST(ResolveTimeZone, NamesAndUtc) {
  for (const char* text : {"UTC", "utc", "Z", "z", " UTC "}) {
    auto z = resolve_time_zone(text);
    ASSERT_TRUE(z) << text << ": " << error_text(z);
    EXPECT_EQ(z->offset_at(0), 0) << text;
  }
  auto paris = resolve_time_zone("  Europe/Paris\t");
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->kind(), TimeZone::Kind::Named);
  EXPECT_EQ(paris->name(), "Europe/Paris");
  // The epoch falls in winter, so Paris is one hour ahead.
  EXPECT_EQ(paris->offset_at(0), 3600);
  // offset_at takes seconds, hence the division of the microsecond count. July has daylight-saving
  // time, which gives 7200 instead of 3600.
  EXPECT_EQ(paris->offset_at(utc_micros(2024, 7, 1) / 1000000), 7200);
  // Abbreviations work only as far as the database carries them as names.
  EXPECT_EQ(resolve_time_zone("EST")->offset_at(0), -18000);
  EXPECT_EQ(resolve_time_zone("CET")->offset_at(0), 3600);
  // PDT is not a name in the database, unlike EST and CET, so it is refused rather than guessed
  // from common usage.
  EXPECT_EQ(error_text(resolve_time_zone("PDT")), "invalid timezone: PDT: not a recognized IANA name or ISO-8601 offset");
  // Names match the zone list in any ASCII letter case and resolve to the
  // list's own spelling.
  for (const char* text : {"europe/paris", "EUROPE/PARIS", " eUrOpE/pArIs "}) {
    auto z = resolve_time_zone(text);
    ASSERT_TRUE(z) << text << ": " << error_text(z);
    EXPECT_EQ(z->name(), "Europe/Paris") << text;
  }
  EXPECT_EQ(resolve_time_zone("america/argentina/buenos_aires")->name(), "America/Argentina/Buenos_Aires");
}

// A single-digit hour needs the colon form: +5:30 is accepted, but +5 and +530 are refused in the
// next test. The sign covers all the fields, so -03:00:30 is -(10800 + 30) = -10830 seconds.
TEST(ResolveTimeZone, Offsets) {
  const struct {
    const char* text;
    std::int32_t seconds;
  } accepted[] = {
      {"+05", 18000}, {"+0530", 19800}, {"+05:30", 19800}, {"+05:30:00", 19800}, {"+5:30", 19800},
      {"-00:00", 0},  {"+15:59:59", 57599}, {"-15:59:59", -57599}, {"-03:00:30", -10830},
  };
  for (const auto& c : accepted) {
    auto z = resolve_time_zone(c.text);
    ASSERT_TRUE(z) << c.text << ": " << error_text(z);
    EXPECT_EQ(z->offset_at(0), c.seconds) << c.text;
  }
  // A zero offset becomes the UTC kind, even when written with a minus sign.
  EXPECT_EQ(resolve_time_zone("-00:00")->kind(), TimeZone::Kind::Utc);
}

// Three kinds of refusal are told apart. Malformed text and +24:00 are not recognized at all.
// +16:00 is well formed but over the limit, and its message repeats the prefix because the limit
// error is wrapped in the outer one. UTC+3 and gmt-5 are rejected as ambiguous, in either letter
// case. The input is quoted untrimmed, hence the double space before -16:00:30.
TEST(ResolveTimeZone, Refused) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"+5", "invalid timezone: +5: not a recognized IANA name or ISO-8601 offset"},
      {"+530", "invalid timezone: +530: not a recognized IANA name or ISO-8601 offset"},
      {"+24:00", "invalid timezone: +24:00: not a recognized IANA name or ISO-8601 offset"},
      {"+05:60", "invalid timezone: +05:60: not a recognized IANA name or ISO-8601 offset"},
      {"+05:30:00:00", "invalid timezone: +05:30:00:00: not a recognized IANA name or ISO-8601 offset"},
      {"+16:00",
       "invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range"},
      {" -16:00:30",
       "invalid timezone:  -16:00:30: invalid timezone: UTC offset -16:00:30 is outside PostgreSQL's "
       "-15:59:59..+15:59:59 range"},
      {"UTC+3", "invalid timezone: UTC+3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"},
      {"gmt-5", "invalid timezone: gmt-5: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone"},
      {"Mars/Olympus", "invalid timezone: Mars/Olympus: not a recognized IANA name or ISO-8601 offset"},
      {"europe/pariss", "invalid timezone: europe/pariss: not a recognized IANA name or ISO-8601 offset"},
      // Path-like texts never reach the file system: they are not in the zone list.
      {"../../../../etc/passwd", "invalid timezone: ../../../../etc/passwd: not a recognized IANA name or ISO-8601 offset"},
      {"/usr/share/zoneinfo/UTC", "invalid timezone: /usr/share/zoneinfo/UTC: not a recognized IANA name or ISO-8601 offset"},
      {"Europe/../Europe/Paris", "invalid timezone: Europe/../Europe/Paris: not a recognized IANA name or ISO-8601 offset"},
      {"", "invalid timezone: : not a recognized IANA name or ISO-8601 offset"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(resolve_time_zone(c.text)), c.message) << c.text;
}

// The limit is symmetric and inclusive at 15:59:59, which is 57599 seconds, so 57600 is the first
// value refused.
TEST(FixedOffsetTimeZone, Limit) {
  EXPECT_TRUE(fixed_offset_time_zone(57599));
  EXPECT_TRUE(fixed_offset_time_zone(-57599));
  EXPECT_EQ(fixed_offset_time_zone(0)->kind(), TimeZone::Kind::Utc);
  EXPECT_EQ(error_text(fixed_offset_time_zone(57600)),
            "invalid timezone: UTC offset +16:00 is outside PostgreSQL's -15:59:59..+15:59:59 range");
  // -57630 is 16 hours and 30 seconds behind UTC. Seconds appear in the offset text when they are
  // not zero, as the +16:00 message above shows by leaving them out.
  EXPECT_EQ(error_text(fixed_offset_time_zone(-57630)),
            "invalid timezone: UTC offset -16:00:30 is outside PostgreSQL's -15:59:59..+15:59:59 range");
}

TEST(FormatTimestampAtZone, Renders) {
  // Noon UTC on a summer day, so Berlin shows 14:00 at +02:00.
  const std::int64_t noon = utc_micros(2024, 7, 1, 12);
  EXPECT_EQ(*format_timestamp_at_zone(noon, "Europe/Berlin"), "2024-07-01 14:00:00+02:00");
  // A fraction is printed with six digits when present and left out when zero, as in the check
  // above.
  EXPECT_EQ(*format_timestamp_at_zone(noon + 250000, "+05:30"), "2024-07-01 17:30:00.250000+05:30");
  EXPECT_EQ(*format_timestamp_at_zone(noon + 1, "UTC"), "2024-07-01 12:00:00.000001+00:00");
  // Around a daylight-saving change the same local time shows two offsets.
  EXPECT_EQ(*format_timestamp_at_zone(utc_micros(2024, 10, 27, 0, 30), "Europe/Berlin"), "2024-10-27 02:30:00+02:00");
  // Berlin leaves summer time at 01:00 UTC that day. 00:30 UTC is still at +02:00 and 01:30 UTC is
  // already at +01:00, so both read 02:30 and the printed offset is what tells them apart.
  EXPECT_EQ(*format_timestamp_at_zone(utc_micros(2024, 10, 27, 1, 30), "Europe/Berlin"), "2024-10-27 02:30:00+01:00");
  // The extreme values stand for infinity and are rendered before the zone is looked up, so an
  // unknown zone causes no error.
  EXPECT_EQ(*format_timestamp_at_zone(std::numeric_limits<std::int64_t>::max(), "Nowhere/Else"), "infinity");
  EXPECT_EQ(*format_timestamp_at_zone(std::numeric_limits<std::int64_t>::min(), "Nowhere/Else"), "-infinity");
  // A value outside the civil range cannot be written as a date, so the message quotes the raw
  // microsecond count.
  EXPECT_EQ(error_text(format_timestamp_at_zone(253402207200000001, "UTC")),
            "invalid TIMESTAMP literal: 253402207200000001: " + std::string(kCivilRangeError));
}

TEST(AtTimezone, Function) {
  auto call = [](Value v, Value z) {
    const Value args[] = {std::move(v), std::move(z)};
    return fn_at_timezone(args);
  };
  // A date counts as midnight UTC, so five hours back lands on the evening of the previous day.
  EXPECT_EQ(call(Value::date(days_of(2024, 1, 1)), Value::text("-05:00"))->as_text(), "2023-12-31 19:00:00-05:00");
  EXPECT_EQ(call(Value::timestamp(0), Value::text("europe/paris"))->as_text(), "1970-01-01 01:00:00+01:00");
  // NULL in either argument wins over the other checks: neither the unknown zone x nor the integer
  // in the next line raises an error.
  EXPECT_TRUE(call(Value(), Value::text("x"))->is_null());
  EXPECT_TRUE(call(Value::integer(1), Value())->is_null());
  EXPECT_EQ(error_text(call(Value::integer(1), Value::text("UTC"))),
            "type mismatch: expected TIMESTAMP or DATE, got INTEGER");
  EXPECT_EQ(error_text(call(Value::timestamp(0), Value::integer(5))), "type mismatch: expected TEXT time zone, got INTEGER");
  // Both spellings of a POSIX form are refused, but with different wording. This one is specific
  // to AT_TIMEZONE, while GMT+3 below gets the message that resolve_time_zone gives.
  EXPECT_EQ(error_text(call(Value::timestamp(0), Value::text("utc+3"))),
            "invalid timezone: 'utc+3' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like 'Etc/GMT-5'");
  EXPECT_EQ(error_text(call(Value::timestamp(0), Value::text("GMT+3"))),
            "invalid timezone: GMT+3: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone");
  // As in the formatting test, infinity is returned without resolving the zone.
  EXPECT_EQ(call(Value::timestamp(std::numeric_limits<std::int64_t>::max()), Value::text("No/Such"))->as_text(),
            "infinity");
}

}  // namespace
}  // namespace quorvel::sql::datetime
