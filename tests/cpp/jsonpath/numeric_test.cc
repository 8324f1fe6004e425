/*
 * Tests the number layer beneath the path evaluator directly: parsing integer, double and decimal
 * text, then exact arithmetic, comparison and rounding on decimal text. Most cases sit on either
 * side of a limit, because a value out of range must come back as a failure and not as a clipped
 * number.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "jsonpath/numeric.h"

namespace quorvel::jsonpath {
namespace {

std::string integer(std::string_view t, bool i32 = true) {
  // The two limits are the largest positive and negative magnitudes; the negative one is larger by
  // one, so -2147483648 parses while 2147483648 overflows.
  auto r = i32 ? parse_integer_text(t, 2147483647, 2147483648)
                : parse_integer_text(t, 9223372036854775807ULL, 9223372036854775808ULL);
  if (!r) return "invalid";
  if (r->overflow) return "overflow";
  std::string digits = std::to_string(r->magnitude);
  if (r->negative) digits.insert(digits.begin(), '-');
  return digits;
}

TEST(JsonPathNumeric, IntegerText) {
  EXPECT_EQ(integer("  42 "), "42");
  EXPECT_EQ(integer("-2147483648"), "-2147483648");
  EXPECT_EQ(integer("2147483648"), "overflow");
  EXPECT_EQ(integer("0x1F"), "31");
  EXPECT_EQ(integer("-0b101"), "-5");
  EXPECT_EQ(integer("1_000"), "1000");
  EXPECT_EQ(integer("_12"), "12");
  EXPECT_EQ(integer("99999999999999999999999", false), "overflow");
  for (const char* bad : {"1.0", "1e3", "0x", "", "1_", "1__0"}) EXPECT_EQ(integer(bad), "invalid") << bad;
}

// A nonzero value that would underflow to zero is refused just like an overflow, whereas
// 0.000e-400 really is zero and passes.
TEST(JsonPathNumeric, DoubleText) {
  auto d = [](std::string_view t) { return parse_double_text(t); };
  EXPECT_EQ(d("1.5"), 1.5);
  EXPECT_EQ(d(".5"), 0.5);
  EXPECT_EQ(d("5."), 5.0);
  EXPECT_EQ(d("+-5"), -5.0);
  EXPECT_EQ(d("0x1p-2"), 0.25);
  EXPECT_EQ(d("0x1.8p1"), 3.0);
  EXPECT_EQ(d("0x.8"), 0.5);
  EXPECT_EQ(d("0x1."), 1.0);
  // Stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(d("-0x0p0"));
  // -0.0 equals 0.0, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(*d("-0x0p0")));
  EXPECT_EQ(d("0x1p-1074"), std::ldexp(1.0, -1074));
  EXPECT_EQ(d("0.000e-400"), 0.0);
  for (const char* none : {"0x1p1024", "1e400", "0x1p-1075", "1e-400", "infinity", "-inf", "NaN", "0x.", "0x.p1", ""})
    EXPECT_FALSE(d(none).has_value()) << none;
}

// At most 131072 digits may precede the point and 16383 may follow it. Zero ignores a large
// positive exponent but is still bound by the scale limit.
TEST(JsonPathNumeric, DecimalParsingAndLimits) {
  auto r = [](std::string_view t) {
    auto d = Decimal::parse(t);
    return d ? d->render() : std::string("none");
  };
  EXPECT_EQ(r("1_000.5"), "1000.5");
  EXPECT_EQ(r("0x1F"), "31");
  EXPECT_EQ(r("0x_1F"), "31");
  EXPECT_EQ(r("-0b101"), "-5");
  EXPECT_EQ(r("1.50e1"), "15.0");
  EXPECT_EQ(r("-0"), "0");
  EXPECT_EQ(r("0e20000"), "0");
  EXPECT_EQ(r("0e-20000"), "none");
  EXPECT_EQ(r("1e-16384"), "none");
  EXPECT_EQ(r("1e131071").size(), 131072u);
  EXPECT_EQ(r("1e131072"), "none");
  EXPECT_EQ(r("1e1073741824"), "none");
  for (const char* none : {"1e", "0x", "_1", "1_", "1__0", "1_.5", ".", "0x1__F", "0x1F_"}) EXPECT_EQ(r(none), "none") << none;
}

TEST(JsonPathNumeric, ArithmeticNeverRoundsSilently) {
  // A product whose scale passes the cap rounds there, half away from zero.
  auto cap = decimal_mul_text("0." + std::string(16382, '0') + "5", "0.1");
  ASSERT_TRUE(cap.has_value());
  // The exact product is 5 at decimal place 16384, one past the cap, so it rounds to 1 at place
  // 16383.
  EXPECT_EQ(*cap, "0." + std::string(16382, '0') + "1");
  auto exact = decimal_mul_text("1." + std::string(30, '3'), "3");
  EXPECT_EQ(*exact, "3." + std::string(30, '9'));
  // The sum is 1e131072, one digit too long.
  EXPECT_FALSE(decimal_add_text("9e131071", "1e131071", false).has_value());
  EXPECT_EQ(decimal_add_text("9e131071", "1e131071", false).error(), NumericError::Overflow);
  EXPECT_EQ(decimal_div_text("1", "0.000").error(), NumericError::DivisionByZero);
  EXPECT_EQ(decimal_add_text("x", "1", false).error(), NumericError::InvalidNumber);
  EXPECT_EQ(*compare_decimal_texts("1.0", "1.00"), std::strong_ordering::equal);
  EXPECT_EQ(*compare_decimal_texts("-1", "0"), std::strong_ordering::less);
  EXPECT_EQ(*compare_decimal_texts("0", "-0.000"), std::strong_ordering::equal);
  EXPECT_EQ(*compare_decimal_texts("-2.5", "-2.49"), std::strong_ordering::less);
  EXPECT_EQ(*compare_decimal_texts("100", "99.999"), std::strong_ordering::greater);
  EXPECT_EQ(*decimal_with_precision("1234", 3, -1), "1230");
  EXPECT_FALSE(decimal_with_precision("123.4", 3, 1).has_value());
  EXPECT_EQ(decimal_text_to_i64("-2.5"), -3);
  // Rounding happens before the range check, so the half pushes this past the maximum.
  EXPECT_FALSE(decimal_text_to_i64("9223372036854775807.5").has_value());
}

}  // namespace
}  // namespace quorvel::jsonpath
