/*
 * Checks how text becomes dates, times and timestamps, and how those values convert, compare and
 * print. The recognition test calls recognize_datetime directly, while the other tests evaluate
 * whole jsonpath expressions, mostly as table rows of path, JSON input and expected text. Failures
 * are expected as text too, starting with "error: " or "syntax: ". The tables expect
 * zone-dependent conversions to be refused, and the separate eval_text calls after them pass the
 * time zone usage flag explicitly, some with a zone.
 */
#include <date/tz.h>

#include "jsonpath/path_test_util.h"

namespace quorvel::jsonpath::testing {
namespace {

// Folds both outcomes into one string, so a row can expect either a type name followed by the
// normalized text or the exact error message.
std::string recognized(std::string_view text) {
  auto r = recognize_datetime(text);
  if (!r) return "error: " + r.error().text();
  return std::string(datetime_type_name(r->kind)) + " " + r->text;
}

// locate_zone throws for a name missing from the time zone database, so the cases with a named
// zone need that data on the test machine.
PathZone zone(const char* name) { return PathZone{date::locate_zone(name), 0}; }

// Near misses mark the limits of the accepted syntax. An abbreviation must touch the time, but a
// numeric offset may follow a space; +05 and +05:30 pass, while +0530 and +16 do not. A timestamp
// takes a seventh fraction digit only when it is zero, whereas a plain time keeps all seven.
// Negative input years count BC, which has no year zero, so -0044 becomes -0043 and -0001 becomes
// 0000. MSK resolves by date: +04:00 in 2012, +03:00 in 2015.
TEST(JsonPathDatetime, Recognition) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-03-15", "date 2024-03-15"},
      {"2024-03-15 10:30:00", "timestamp without time zone 2024-03-15T10:30:00"},
      {"2024-03-15T10:30:00.250", "timestamp without time zone 2024-03-15T10:30:00.25"},
      {"2024-03-15T10:30:00Z", "timestamp with time zone 2024-03-15T10:30:00+00:00"},
      {"2024-03-15 10:30:00pst", "timestamp with time zone 2024-03-15T10:30:00-08:00"},
      {"2024-03-15 10:30:00 PST", "error: datetime format is not recognized: \"2024-03-15 10:30:00 PST\""},
      {"2024-03-15 10:30:00+05", "timestamp with time zone 2024-03-15T10:30:00+05:00"},
      {"10:30:00+05:30", "time with time zone 10:30:00+05:30"},
      {"10:30:00 -03:30", "time with time zone 10:30:00-03:30"},
      {"2024-03-15 10:30:00+05:30:00", "error: datetime format is not recognized: \"2024-03-15 10:30:00+05:30:00\""},
      {"2024-03-15 10:30:00+16", "error: datetime format is not recognized: \"2024-03-15 10:30:00+16\""},
      {"2024-03-15 10:30:00+0530", "error: datetime format is not recognized: \"2024-03-15 10:30:00+0530\""},
      {"12345-01-01", "date 12345-01-01"},
      {"5874898-01-01", "error: datetime format is not recognized: \"5874898-01-01\""},
      {"-0044-03-15", "date -0043-03-15"},
      {"-0001-03-15", "date 0000-03-15"},
      {"2024-02-30", "error: datetime format is not recognized: \"2024-02-30\""},
      {"24:00:00", "error: datetime format is not recognized: \"24:00:00\""},
      {"infinity", "error: datetime format is not recognized: \"infinity\""},
      {"", "error: datetime format is not recognized: \"\""},
      {"10:30:00.1234567", "time without time zone 10:30:00.1234567"},
      {"2024-03-15 10:30:00.1234567", "error: datetime format is not recognized: \"2024-03-15 10:30:00.1234567\""},
      {"2024-03-15 10:30:00.1234560", "timestamp without time zone 2024-03-15T10:30:00.123456"},
      {"   2024-03-15  ", "date 2024-03-15"},
      {"  x ", "error: datetime format is not recognized: \"x\""},
      {"2015-06-01 12:00:00MSK", "timestamp with time zone 2015-06-01T12:00:00+03:00"},
      {"2012-06-01 12:00:00MSK", "timestamp with time zone 2012-06-01T12:00:00+04:00"},
      {"20000-01-01 10:00:00+02:00", "timestamp with time zone 20000-01-01T10:00:00+02:00"},
  };
  // recognized() returns std::string, so this compares characters and not pointers; the input is
  // streamed because the rows share one line number.
  for (const auto& [in, out] : cases) EXPECT_EQ(recognized(in), out) << in;
}

// Precision rounds half up, so .125 at two digits gives .13, and 23:59:59.6 at zero digits gives
// 24:00:00, a value the recognizer refuses as input. Precision 7 acts as 6 and drops the last
// digit: .1234567 ends as .123456, not .123457. The methods take strings only, so .date() fails on
// the result of .datetime().
TEST(JsonPathDatetime, ConversionMethods) {
  const PathCase cases[] = {
      {"$.date().string()", "\"2024-03-15 10:30:00\"", "\"2024-03-15\""},
      {"$.time()", "\"2024-03-15 10:30:00\"", "\"10:30:00\""},
      {"$.time_tz()", "\"2024-03-15 10:30:00\"", "error: time_tz format is not recognized: \"2024-03-15 10:30:00\""},
      {"$.timestamp()", "\"2024-03-15\"", "\"2024-03-15T00:00:00\""},
      {"$.timestamp_tz()", "\"2024-03-15 10:30:00\"",
       "error: cannot convert value from timestamp to timestamptz without time zone usage"},
      {"$.time()", "\"10:30:00+05:30\"", "error: cannot convert value from timetz to time without time zone usage"},
      {"$.time(0)", "\"23:59:59.6\"", "\"24:00:00\""},
      {"$.time(2)", "\"10:00:00.125\"", "\"10:00:00.13\""},
      {"$.timestamp(0)", "\"2024-03-15 10:30:00.5\"", "\"2024-03-15T10:30:01\""},
      {"$.time(7)", "\"10:00:00.1234567\"", "\"10:00:00.123456\""},
      {"$.time(-1)", "1", "syntax: at position 6, syntax error at or near \"(\" of jsonpath input"},
      {"$.time(4294967296)", "\"10:00:00\"",
       "error: time precision of jsonpath item method .time() is out of range for type integer"},
      {"$.datetime().date()", "\"2024-03-15\"", "error: jsonpath item method .date() can only be applied to a string"},
      {"$.timestamp_tz(2)", "\"2024-03-15 10:30:00.555+02:00\"", "\"2024-03-15T10:30:00.56+02:00\""},
      {"$.date()", "\"yesterday\"", "error: date format is not recognized: \"yesterday\""},
      {"$.datetime()", "1", "error: jsonpath item method .datetime() can only be applied to a string"},
      {"$.datetime().type()", "\"10:30:00+05:30\"", "\"time with time zone\""},
      {"$.date().type()", "\"2024-03-15\"", "\"date\""},
      {"$.datetime().a", "\"2024-03-15\"", ""},
      {"strict $.datetime().a", "\"2024-03-15\"", "error: jsonpath member accessor can only be applied to an object"},
  };
  expect_path_cases(cases);
  EXPECT_EQ(eval_text("$.time_tz()", "\"10:30:00\"", {}, true, zone("Asia/Kolkata")), "\"10:30:00+05:30\"");
  // With usage allowed and no zone passed, local time is read as UTC.
  EXPECT_EQ(eval_text("$.timestamp_tz()", "\"2024-03-15 10:30:00\"", {}, true), "\"2024-03-15T10:30:00+00:00\"");
  // Daylight time began on 10 March 2024, hence -04:00 five days later.
  EXPECT_EQ(eval_text("$.timestamp_tz()", "\"2024-03-15 10:30:00\"", {}, true, zone("America/New_York")),
            "\"2024-03-15T10:30:00-04:00\"");
  // 02:30 did not exist in New York that day, as clocks jumped from 02:00 to 03:00. The expected
  // result keeps the written time with the offset from before the jump.
  EXPECT_EQ(eval_text("$.timestamp_tz()", "\"2024-03-10 02:30:00\"", {}, true, zone("America/New_York")),
            "\"2024-03-10T02:30:00-05:00\"");
  // 12:00 at +05:00 is 07:00 UTC, and dropping the zone keeps that wall time.
  EXPECT_EQ(eval_text("$.timestamp()", "\"2024-03-15T12:00:00+05:00\"", {}, true, zone("UTC")),
            "\"2024-03-15T07:00:00\"");
  // Usage is off here, yet this succeeds: the input carries its own offset, and the passed zone
  // only decides how the instant is shown. 12:00+05:00 is 07:00 UTC, which is 16:00 in Tokyo.
  EXPECT_EQ(eval_text("$.time_tz()", "\"2024-03-15T12:00:00+05:00\"", {}, false, zone("Asia/Tokyo")),
            "\"16:00:00+09:00\"");
}

// A date compares as midnight of its day. Zoned timestamps are equal when their instants are, but
// zoned times are not: 10:00+02:00 and 08:00+00:00 are the same moment, and the one with the
// larger offset sorts first. Kinds that cannot be compared, such as a date and a time or a
// datetime and a plain string, give null.
TEST(JsonPathDatetime, Comparison) {
  const PathCase cases[] = {
      {"$[0].datetime() == $[1].datetime()", R"(["2024-03-15", "2024-03-15T00:00:00"])", "true"},
      {"$[0].datetime() < $[1].datetime()", R"(["2024-03-15", "2024-03-15T00:00:01"])", "true"},
      {"$[0].datetime() == $[1].datetime()", R"(["10:00:00+02:00", "08:00:00+00:00"])", "false"},
      {"$[0].datetime() < $[1].datetime()", R"(["10:00:00+02:00", "08:00:00+00:00"])", "true"},
      {"$[0].datetime() == $[1].datetime()", R"(["2024-03-15T10:00:00+02:00", "2024-03-15T08:00:00+00:00"])", "true"},
      {"$[0].datetime() < $[1].datetime()", R"(["10:00:00", "10:00:00.5"])", "true"},
      {"$[0].datetime() == $[1].datetime()", R"(["2024-03-15", "10:00:00"])", "null"},
      {"$[0].datetime() == $[1].datetime()", R"(["2024-03-15", "10:00:00+01:00"])",
       "error: cannot convert value from date to timestamptz without time zone usage"},
      {"$[0].datetime() == $[1].datetime()", R"(["2024-03-15T10:00:00", "2024-03-15T10:00:00+00:00"])",
       "error: cannot convert value from timestamp to timestamptz without time zone usage"},
      {"$[0].datetime() == $[1].datetime()", R"(["10:00:00+01:00", "2024-03-15T10:00:00+00:00"])",
       "error: cannot convert value from timestamptz to timestamptz without time zone usage"},
      {"$[0].datetime() == $[1].datetime()", R"(["2024-03-15T10:00:00+00:00", "10:00:00+01:00"])",
       "error: cannot convert value from timetz to timestamptz without time zone usage"},
      {"$[0].datetime() == $[1]", R"(["2024-03-15", "2024-03-15"])", "null"},
  };
  expect_path_cases(cases);
  EXPECT_EQ(eval_text("$[0].datetime() == $[1].datetime()", R"(["2024-03-15T10:00:00", "2024-03-15T10:00:00+00:00"])",
                      {}, true),
            "true");
  // Allowing usage removes the error this pair gives in the table, but a date and a time still
  // have no common ground, so the answer is null.
  EXPECT_EQ(eval_text("$[0].datetime() == $[1].datetime()", R"(["2024-03-15", "10:00:00+01:00"])", {}, true), "null");
}

// Fields absent from the template get defaults: month and day become 1, and seconds become 0.
// Short years are completed, 99 to 2099 and 5 to 2025. 0044 BC prints as -000043, because year 0
// stands for 1 BC. Twelve-hour input maps 12:15 AM to 00:15 and 03:15 PM to 15:15. A zone needs a
// time beside it, and a template holding only zone fields or quoted text is refused.
TEST(JsonPathDatetime, Templates) {
  const PathCase cases[] = {
      {"$.datetime(\"YYYY-MM-DD\")", "\"2024-03-15\"", "\"2024-03-15\""},
      {"$.datetime(\"YYYY-MM-DD\")", "\"2024/03/15\"", "error: unmatched format character \"-\""},
      {"$.datetime(\"YYYY-MM-DD HH24:MI:SS\")", "\" 2024-03-15 07:05:09 \"", "\"2024-03-15T07:05:09\""},
      {"$.datetime(\"HH24:MI TZH:TZM\")", "\"07:05 -03:30\"", "\"07:05:00-03:30\""},
      {"$.datetime(\"HH24:MI TZH:TZM\").type()", "\"07:05 -03:30\"", "\"time with time zone\""},
      {"$.datetime(\"YYYY-MM-DD TZH\")", "\"2024-03-15 +01\"", "error: datetime format is zoned but not timed"},
      {"$.datetime(\"TZH:TZM\")", "\"+01:00\"", "error: invalid datetime template: template has no date or time fields"},
      {"$.datetime(\"\\\"x\\\"\")", "\"x\"", "error: invalid datetime template: template has no date or time fields"},
      {"$.datetime(\"YYYY\")", "\"24\"", "error: input string is too short for datetime format"},
      {"$.datetime(\"YYYY\")", "\"2024x\"", "error: trailing characters remain in input string after datetime format"},
      {"$.datetime(\"MM\")", "\"1a\"", "error: invalid value \"1a\" for \"MM\""},
      {"$.datetime(\"DD Mon YYYY\")", "\"05 mar 2021\"", "\"2021-03-05\""},
      {"$.datetime(\"DD Mon YYYY\")", "\"05 foo 2021\"", "error: invalid datetime input: unknown month: \"foo\""},
      {"$.datetime(\"DD Month YYYY\")", "\"05 March 2021\"", "\"2021-03-05\""},
      {"$.datetime(\"YY\")", "\"99\"", "\"2099-01-01\""},
      {"$.datetime(\"Y\")", "\"5\"", "\"2025-01-01\""},
      {"$.datetime(\"YYYY BC\")", "\"0044 BC\"", "\"-000043-01-01\""},
      {"$.datetime(\"TMMonth\")", "\"x\"", "error: template directive TM is not supported by jsonpath"},
      {"$.datetime(\"YYYY?\")", "\"x\"", "error: invalid datetime format separator: \"?\""},
      {"$.datetime(\"HH12:MI AM\")", "\"12:15 AM\"", "\"00:15:00\""},
      {"$.datetime(\"HH:MI PM\")", "\"03:15 PM\"", "\"15:15:00\""},
      {"$.datetime(\"HH24:MI:SS.US\")", "\"10:00:00.000500\"", "\"10:00:00.0005\""},
      {"$.datetime(\"HH24:MI\")", "\"25:00\"", "error: invalid datetime input: time: hour 25 is out of range"},
      {"$.datetime(\"YYYY-MM-DD\")", "\"2024-02-30\"", "error: invalid datetime input: date: day 30 is out of range"},
      {"$.datetime(\"\\\"\")", "\"x\"", "error: invalid datetime template: unterminated literal"},
  };
  expect_path_cases(cases);
}

}  // namespace
}  // namespace quorvel::jsonpath::testing
