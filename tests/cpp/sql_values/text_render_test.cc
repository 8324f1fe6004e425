// Plain and display text forms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "fixtures.h"
#include "sql/values/text_render.h"

namespace quorvel::sql {
namespace {

using testing::hex;

// Compares two renderings of the same Value: value_to_text, which can fail with an error, and
// format_value_literal, which appends to a string and is wrapped here by a small helper. One table
// holds well-formed values, another malformed binary ones, for which the first rendering returns
// an error and the second writes a marker. Further tests cover cancellation through a token, the
// digits of vector elements and timestamps at the ends of the range.
std::string display(const Value& v) {
  std::string s;
  format_value_literal(v, s);
  return s;
}

TEST(TextRender, PlainAndDisplayForms) {
  testing::FakeSeams seams;
  const double inf = std::numeric_limits<double>::infinity();
  auto arr = [](std::vector<Value> v) { return Value::array(std::move(v)); };
  // The two forms differ just for a NULL or a blob standing alone: empty text against NULL, and
  // 00FF against X'00FF'. Inside an array the plain form writes NULL and X'01' too. Some rows
  // worked out: time 45296789000 is 45296 seconds, or 12:34:56, plus 789000 microseconds; 14
  // months become 1 year 2 mons; 90000 seconds stay 25:00:00, because hours are not carried into
  // days.
  struct Case {
    Value v;
    const char* plain;
    const char* shown;
  } cases[] = {
      {Value(), "", "NULL"},
      {Value::integer(-42), "-42", "-42"},
      {Value::real(3.0), "3.0", "3.0"},
      {Value::real(0.1), "0.1", "0.1"},
      {Value::real(1e21), "1000000000000000000000.0", "1000000000000000000000.0"},
      {Value::real(1.5e-7), "0.00000015", "0.00000015"},
      {Value::real(-0.0), "-0.0", "-0.0"},
      {Value::real(-inf), "-inf", "-inf"},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), "NaN", "NaN"},
      {Value::blob(hex("00 ff")), "00FF", "X'00FF'"},
      {Value::boolean(false), "FALSE", "FALSE"},
      {Value::time(0), "00:00:00", "00:00:00"},
      {Value::time(45296789000), "12:34:56.789000", "12:34:56.789000"},
      {Value::time(86400000000), "24:00:00", "24:00:00"},
      {Value::date(-719528), "0001-01-01 BC", "0001-01-01 BC"},
      {Value::date(0), "1970-01-01", "1970-01-01"},
      {Value::date(3663382), "12000-01-01", "12000-01-01"},
      {Value::date(std::numeric_limits<std::int32_t>::max()), "infinity", "infinity"},
      {Value::timestamp(-1), "1969-12-31 23:59:59.999999", "1969-12-31 23:59:59.999999"},
      {Value::timestamp(-62160782400000000), "0001-03-15 12:00:00 BC", "0001-03-15 12:00:00 BC"},
      {Value::timestamp(std::numeric_limits<std::int64_t>::min()), "-infinity", "-infinity"},
      {Value::interval(14, 1, 0), "1 year 2 mons 1 day", "1 year 2 mons 1 day"},
      {Value::interval(-1, 0, 0), "-1 mon", "-1 mon"},
      {Value::interval(0, 0, -1000000), "-00:00:01", "-00:00:01"},
      {Value::interval(0, 0, 90000000000), "25:00:00", "25:00:00"},
      {Value::interval(1, 0, -1000000), "1 mon -00:00:01", "1 mon -00:00:01"},
      {Value::interval(0, -2, 0), "-2 days", "-2 days"},
      {Value::interval(0, 0, 0), "00:00:00", "00:00:00"},
      {Value::json(" {} "), " {} ", " {} "},
      {Value::jsonb(hex("70")), "{}", "{}"},
      {arr({Value::text("a\"b\\"), Value(), Value::real(1.0)}), "{\"a\\\"b\\\\\",NULL,1.0}", "{\"a\\\"b\\\\\",NULL,1.0}"},
      {arr({Value::json("{}")}), "{{}}", "{{}}"},
      {arr({arr({Value::integer(1)}), Value::blob(hex("01"))}), "{{1},X'01'}", "{{1},X'01'}"},
      {arr({}), "{}", "{}"},
      {Value::vector(std::vector<float>{1.0f, 2.5f, -0.0f, 0.1f}), "[1,2.5,-0,0.1]", "[1,2.5,-0,0.1]"},
      {Value::tsvector(hex("00 02 00 00 00  03 63 61 74 02 01 C0 04 00  03 64 6F 67 01 02 00")), "'cat':1A,4 'dog':2",
       "'cat':1A,4 'dog':2"},
      {Value::tsquery(hex("01")), "'cat'", "'cat'"},
  };
  for (const Case& c : cases) {
    auto p = value_to_text(c.v);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(p) << c.v.debug() << ": " << p.error().text();
    EXPECT_EQ(*p, c.plain) << c.v.debug();
    EXPECT_EQ(display(c.v), c.shown) << c.v.debug();
  }
}

TEST(TextRender, BadBinaryValuesFailPlainAndShowMarkers) {
  testing::FakeSeams seams;
  struct Case {
    Value v;
    const char* error;
    const char* marker;
  } cases[] = {
      {Value::jsonb(hex("00 00")), "invalid value: trailing bytes in JSONB", "<invalid jsonb>"},
      {Value::tsvector(hex("00 01 00")), "invalid value: truncated tsvector header", "<invalid tsvector>"},
      {Value::tsvector({}), "invalid value: empty tsvector", "<invalid tsvector>"},
      {Value::tsquery(hex("09")), "invalid value: bad tsquery", "<invalid tsquery>"},
  };
  for (const Case& c : cases) {
    auto p = value_to_text(c.v);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.error);
    EXPECT_EQ(display(c.v), c.marker);
  }
  // An element's failure ends the plain rendering of its array.
  auto a = value_to_text(Value::array(std::vector<Value>{Value::integer(1), Value::jsonb(hex("00 00"))}));
  ASSERT_FALSE(a);
  // The array passes on its element's message unchanged, and the integer already rendered before
  // it is not returned as partial text.
  EXPECT_EQ(a.error().text(), "invalid value: trailing bytes in JSONB");
  // The display form keeps going instead: the marker takes the element's place and the braces are
  // still closed.
  EXPECT_EQ(display(Value::array(std::vector<Value>{Value::jsonb(hex("00 00"))})), "{<invalid jsonb>}");
}

TEST(TextRender, CancelledRenderingStops) {
  testing::FakeSeams seams;
  core::CancelToken flag;
  flag.cancel();
  // The token is set before rendering starts and the inputs are tiny, so the flag has to be looked
  // at even for a single element. The same JSONB bytes render as {} in the first table, so the
  // failure here comes from the token.
  for (const Value& v : {Value::array(std::vector<Value>{Value::integer(1)}), Value::tsvector(hex("00 00 00 00 00")),
                         Value::jsonb(hex("70"))}) {
    auto r = value_to_text(v, &flag);
    ASSERT_FALSE(r) << v.debug();
    EXPECT_TRUE(r.error().is_interrupted()) << v.debug();
  }
}

// Vector elements print the shortest digits that read back as the same float.
TEST(TextRender, VectorElementsUseShortestRoundTripDigits) {
  const float values[] = {123456789.0f, std::numeric_limits<float>::max(), 0.1f, 1e-7f, -2.5f, 1.0f, 0.0f};
  // Digits are the shortest that identify the float, padded with zeros and written without an
  // exponent. 123456789 is stored as 123456792, since floats are 8 apart at that size; 12345679
  // followed by a zero is close enough to read back as the same value.
  EXPECT_EQ(format_vector(values), "[123456790,340282350000000000000000000000000000000,0.1,0.0000001,-2.5,1,0]");
  for (float f : values) {
    const std::string s = format_vector(std::span<const float>(&f, 1));
    // Skips the opening bracket; strtof then stops by itself at the closing one.
    EXPECT_EQ(std::strtof(s.c_str() + 1, nullptr), f) << s;
  }
}

// Timestamps at the ends of the range render without overflowing.
TEST(TextRender, TimestampExtremes) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(format_timestamp(lo), "-infinity");
  EXPECT_EQ(format_timestamp(hi), "infinity");
  // The extremes themselves stand for the infinities, so the finite range starts one microsecond
  // inside them. Negative values round down to the second: the count ends in 775807, so the
  // fraction shown is 1000000 - 775807 = 224193.
  EXPECT_EQ(format_timestamp(lo + 1), "290309-12-21 19:59:05.224193 BC");
  EXPECT_EQ(format_timestamp(hi - 1), "294247-01-10 04:00:54.775806");
  EXPECT_EQ(format_timestamp(-1), "1969-12-31 23:59:59.999999");
}

}  // namespace
}  // namespace quorvel::sql
