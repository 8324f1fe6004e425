// The two value orders and the text collations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "fixtures.h"
#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {
namespace {

using testing::one_of_each_kind;

// Turns an ordering into -1, 0 or 1 so that tables can hold plain integers and a reversed
// comparison can be checked by negation. A partial ordering does not convert to this parameter, so
// results of compare_numeric are checked directly.
int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Rank of each kind in the cross-kind order, indexed by kind.
constexpr int kRank[] = {0, 2, 2, 13, 14, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(ValueOrder, EveryPairOfKinds) {
  // The values come in kind order, so one index picks both the sample and its rank. TEXT is kind 3
  // with rank 13 and BOOLEAN is kind 5 with rank 1, so a boolean sorts before a text although its
  // kind number is higher.
  auto vals = one_of_each_kind();
  for (int i = 0; i < kValueKindCount; ++i) {
    for (int j = 0; j < kValueKindCount; ++j) {
      // This also skips a kind paired with itself, which the next test covers.
      if (kRank[i] == kRank[j]) continue;  // INTEGER/REAL compare by number
      const int want = kRank[i] < kRank[j] ? -1 : 1;
      EXPECT_EQ(sign(Value::compare(vals[i], vals[j])), want) << i << " vs " << j;
      EXPECT_EQ(sign(Value::compare_general(vals[i], vals[j])), want) << i << " vs " << j;
    }
  }
}

TEST(ValueOrder, WithinKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto arr = [](std::vector<Value> v) { return Value::array(std::move(v)); };
  auto vec = [](std::vector<float> v) { return Value::vector(v); };
  // The two expected results differ for intervals. compare uses length, with a month of 30 days
  // and a day of 24 hours, so 1 month equals 30 days and 1 day is below 25 hours. compare_general
  // goes field by field from months down, so both of those left sides are greater. Large integers
  // test for exactness: converting 2^53 + 1 or the largest INTEGER to a double would round it and
  // report a false tie.
  struct Case {
    Value a, b;
    int compare, general;
    const char* what;
  } cases[] = {
      {Value::boolean(false), Value::boolean(true), -1, -1, "false < true"},
      {Value::integer(2), Value::real(2.5), -1, -1, "2 < 2.5"},
      {Value::integer(3), Value::real(3.0), 0, 0, "3 = 3.0"},
      {Value::integer((1LL << 53) + 1), Value::real(9007199254740992.0), 1, 1, "exact above 2^53"},
      {Value::integer(std::numeric_limits<std::int64_t>::max()), Value::real(9223372036854775808.0), -1, -1, "max < 2^63"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), Value::real(-9223372036854775808.0), 0, 0, "min = -2^63"},
      {Value::integer(-3), Value::real(-2.5), -1, -1, "-3 < -2.5"},
      {Value::real(nan), Value::real(nan), 0, 0, "NaN = NaN"},
      {Value::real(inf), Value::real(nan), -1, -1, "inf < NaN"},
      {Value::integer(std::numeric_limits<std::int64_t>::max()), Value::real(nan), -1, -1, "integers < NaN"},
      {Value::real(-0.0), Value::real(0.0), 0, 0, "-0.0 = 0.0"},
      {Value::date(std::numeric_limits<std::int32_t>::min()), Value::date(0), -1, -1, "-infinity first"},
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0), 0, 1, "1 mon vs 30 days"},
      {Value::interval(0, 1, 0), Value::interval(0, 0, 90000000000LL), -1, 1, "1 day vs 25 hours"},
      {Value::text("B"), Value::text("a"), -1, -1, "bytes"},
      {Value::text(""), Value::text("\x01"), -1, -1, "empty first"},
      {vec({5.0f}), vec({1.0f, 1.0f}), -1, -1, "shorter vector first"},
      {vec({-0.0f}), vec({0.0f}), -1, -1, "-0.0 before 0.0 in vectors"},
      {arr({Value::integer(1), Value::integer(2)}), arr({Value::integer(1), Value::integer(2), Value::integer(0)}), -1, -1,
       "prefix array first"},
      {arr({Value::integer(1), Value::integer(2), Value::integer(0)}), arr({Value::integer(1), Value::integer(3)}), -1, -1,
       "element decides"},
      {arr({Value::interval(1, 0, 0)}), arr({Value::interval(0, 30, 0)}), 0, 1, "nested intervals"},
      {Value::text("x"), Value::blob(std::string_view("x")), -1, -1, "text before blob"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(Value::compare(c.a, c.b)), c.compare) << c.what;
    // Swapping the operands must flip the sign, which catches a rule written for just one side,
    // such as INTEGER against REAL but not REAL against INTEGER.
    EXPECT_EQ(sign(Value::compare(c.b, c.a)), -c.compare) << c.what;
    EXPECT_EQ(sign(Value::compare_general(c.a, c.b)), c.general) << c.what;
  }
  // compare_numeric leaves NaN unordered, while the value order above places it after infinity and
  // equal to itself.
  EXPECT_EQ(compare_numeric(Value::real(nan), Value::integer(1)), std::partial_ordering::unordered);
  EXPECT_EQ(compare_numeric(Value::integer(1), Value::real(1.5)), std::partial_ordering::less);
}

// Sorting mixed numbers with NaN, signed zeros and large integers must see a
// strict weak order: sorted output is non-decreasing under every pair.
TEST(ValueOrder, NumbersFormAStrictWeakOrder) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // Both signs of NaN and of zero are included because their bit patterns differ while the order
  // must treat them as equal. The powers of two sit where doubles stop holding each integer and at
  // the ends of the INTEGER range.
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                             -0.0, 0.0, 9007199254740992.0, 9223372036854775808.0, -9223372036854775808.0, 0.5};
  std::vector<Value> vals;
  for (int i = 0; i < 400; ++i) {
    switch (rng() % 3) {
      case 0: vals.push_back(Value::real(specials[rng() % 10])); break;
      // Shifting a random 64-bit number right by 0 to 63 bits spreads the magnitudes from full
      // width down to 0 or -1, instead of nearly always giving huge numbers.
      case 1: vals.push_back(Value::integer(static_cast<std::int64_t>(rng()) >> (rng() % 64))); break;
      default: vals.push_back(Value::real(static_cast<double>(static_cast<std::int64_t>(rng()) >> (rng() % 64)) + 0.5)); break;
    }
  }
  std::sort(vals.begin(), vals.end(), [](const Value& a, const Value& b) { return Value::compare(a, b) < 0; });
  for (std::size_t i = 0; i < vals.size(); ++i) {
    // Each value is checked against every later one, not just its neighbour, because an order that
    // is not transitive can look sorted between neighbours and still be wrong further apart.
    for (std::size_t j = i + 1; j < vals.size(); ++j) {
      ASSERT_LE(sign(Value::compare(vals[i], vals[j])), 0) << vals[i].debug() << " " << vals[j].debug();
      // Equality and ordering must agree on ties, including NaN with NaN and an integer with the
      // equal real.
      ASSERT_EQ(Value::eq(vals[i], vals[j]), Value::compare(vals[i], vals[j]) == 0);
    }
  }
}

TEST(Collation, TextComparison) {
  // NOCASE folds ASCII letters to lower case: folding upwards would turn "a" into 0x41 and place
  // it below "[". RTRIM drops trailing spaces but not tabs, so "x" followed by a tab stays longer
  // than "x". For texts, IntervalLength and the unlisted value 9 both fall back to byte order.
  struct Case {
    Collation c;
    const char *a, *b;
    int want;
  } cases[] = {
      {Collation::NoCase, "abc", "ABC", 0},
      {Collation::NoCase, "\xC3\x89", "\xC3\xA9", -1},  // É vs é: not folded
      {Collation::NoCase, "ab", "ABC", -1},
      {Collation::NoCase, "[", "a", -1},  // '[' (0x5B) is below 'a' once 'A'..'Z' fold
      {Collation::Rtrim, "x  ", "x", 0},
      {Collation::Rtrim, "x\t", "x", 1},
      {Collation::Binary, "B", "a", -1},
      {Collation::IntervalLength, "B", "a", -1},
      {static_cast<Collation>(9), "B", "a", -1},
      {Collation::NoCase, "", "a", -1},
      {Collation::Rtrim, "", "a", -1},
      {Collation::Binary, "", "a", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(compare_text_collated(c.c, c.a, c.b)), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(sign(compare_text_collated(c.c, c.b, c.a)), -c.want) << c.a << " / " << c.b;
  }
}

// NOCASE comparison and the NOCASE index key order texts the same way, also
// texts holding stray bytes and overlong forms.
TEST(Collation, NoCaseCompareAgreesWithItsKey) {
  // The list mixes ordinary letters with a lone continuation byte, an overlong two-byte form, a
  // cut-off three-byte sequence and the highest code point, so that agreement does not depend on
  // the text being valid UTF-8.
  const std::string texts[] = {"", "a", "B", "\x80", "\xC0\x80", "\xC2\x80", "z\xFF", "Z", "\xF4\x8F\xBF\xBF", "\xE2\x82", "a\x7F"};
  auto key = [](const std::string& t) {
    ByteBuffer out;
    encode_key_value_collated(Value::text(t), Collation::NoCase, out);
    return out;
  };
  for (const auto& x : texts) {
    for (const auto& y : texts) {
      const ByteBuffer kx = key(x), ky = key(y);
      // Reduces the byte order of the two keys to the same -1, 0 or 1 that sign() gives. If they
      // disagreed, an index would return rows in a different order from a sort by comparison.
      const int by_key = std::lexicographical_compare(kx.begin(), kx.end(), ky.begin(), ky.end()) ? -1 : (kx == ky ? 0 : 1);
      EXPECT_EQ(sign(compare_text_collated(Collation::NoCase, x, y)), by_key) << testing::to_hex(std::vector<std::uint8_t>(x.begin(), x.end())) << " / " << testing::to_hex(std::vector<std::uint8_t>(y.begin(), y.end()));
    }
  }
}

}  // namespace
}  // namespace quorvel::sql
