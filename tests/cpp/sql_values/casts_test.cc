// Implicit coercion, CAST with its messages, and column-type conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.h"
#include "sql/values/casts.h"

namespace quorvel::sql {
namespace {

using testing::hex;

// These types are built from a kind alone. Vector types also carry a dimension, so the tables
// below build them with DataType::vector(n) instead.
const DataType kInt{ValueKind::Integer}, kReal{ValueKind::Real}, kText{ValueKind::Text}, kBlob{ValueKind::Blob},
    kBool{ValueKind::Boolean}, kTime{ValueKind::Time}, kDate{ValueKind::Date}, kTs{ValueKind::Timestamp},
    kIv{ValueKind::Interval}, kJson{ValueKind::Json}, kJsonb{ValueKind::Jsonb}, kTsv{ValueKind::TsVector},
    kTsq{ValueKind::TsQuery}, kArr{ValueKind::Array};

// The private member ties the fake parsers to the fixture's lifetime: gtest builds a new fixture
// for each test, so they are registered before the body runs and removed after it. The expected
// JSON, DATE, TIME and INTERVAL results depend on the fakes' narrow grammar, for example that a
// JSONB value is the single byte 70.
class Casts : public ::testing::Test {
  testing::FakeSeams seams_;
};

// Successful casts: the result compared with `Value::eq` and by kind.
TEST_F(Casts, CastResults) {
  // Casts to INTEGER saturate instead of failing: "inf" and the 20-digit text both lie above 2^63
  // - 1 and give this maximum, while -1e300 gives the minimum and "nan" gives 0.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  auto vec = [](std::vector<float> f) { return Value::vector(f); };
  // A bare integer has a different unit for each target: microseconds for TIME (86400000000, a
  // full day, is still accepted), days for DATE and INTERVAL, seconds for TIMESTAMP, so 2 becomes
  // 2000000 microseconds. A timestamp one hour before the epoch floors to day -1 rather than
  // truncating to 0. The largest DATE maps straight to the largest TIMESTAMP, because its day
  // number times 86400000000 would not fit in 64 bits. JSON keeps the source text with its blanks,
  // and an empty element in a vector literal is skipped.
  struct Case {
    Value in;
    DataType to;
    Value want;
  } cases[] = {
      {Value::text(" 42 "), kInt, Value::integer(42)},
      {Value::text("3.9"), kInt, Value::integer(3)},
      {Value::text("-3.9"), kInt, Value::integer(-3)},
      {Value::text("1e3"), kInt, Value::integer(1000)},
      {Value::text("nan"), kInt, Value::integer(0)},
      {Value::text("inf"), kInt, Value::integer(kMax)},
      {Value::text("99999999999999999999"), kInt, Value::integer(kMax)},
      {Value::text("\xE3\x80\x80" "7\xC2\xA0"), kInt, Value::integer(7)},  // Unicode blanks trimmed
      {Value::real(-1e300), kInt, Value::integer(std::numeric_limits<std::int64_t>::min())},
      {Value::boolean(true), kInt, Value::integer(1)},
      {Value::integer(2), kReal, Value::real(2.0)},
      {Value::text(" -Infinity "), kReal, Value::real(-std::numeric_limits<double>::infinity())},
      {Value::text("1e999"), kReal, Value::real(std::numeric_limits<double>::infinity())},
      {Value::boolean(false), kReal, Value::real(0.0)},
      {Value::text(" Yes "), kBool, Value::boolean(true)},
      {Value::text("OFF"), kBool, Value::boolean(false)},
      {Value::integer(2), kBool, Value::boolean(true)},
      {Value::integer(86400000000), kTime, Value::time(86400000000)},
      {Value::integer(3), kDate, Value::date(3)},
      {Value::integer(2), kTs, Value::timestamp(2000000)},
      {Value::integer(5), kIv, Value::interval(0, 5, 0)},
      {Value::text("2024-01-01"), kDate, Value::date(19723)},
      {Value::text("12:00:00"), kTime, Value::time(43200000000)},
      {Value::text("3 days"), kIv, Value::interval(0, 3, 0)},
      {Value::date(1), kTs, Value::timestamp(86400000000)},
      {Value::timestamp(-3600000000), kDate, Value::date(-1)},
      {Value::date(std::numeric_limits<std::int32_t>::max()), kTs, Value::timestamp(kMax)},
      {Value::real(1.5), kText, Value::text("1.5")},
      {Value::blob(hex("00 ff")), kText, Value::text("00FF")},
      {Value::date(0), kText, Value::text("1970-01-01")},
      {Value::text("ab"), kBlob, Value::blob(std::string_view("ab"))},
      {Value::text("  {\"a\" : 1}  "), kJson, Value::json("  {\"a\" : 1}  ")},
      {Value::text("{}"), kJsonb, Value::jsonb(hex("70"))},
      {Value::json("[]"), kText, Value::text("[]")},
      {Value::jsonb(hex("70")), kJson, Value::json("{}")},
      {Value::text("[1, 2,,3]"), DataType::vector(3), vec({1, 2, 3})},
      {Value::text("1,2,3"), DataType::vector(3), vec({1, 2, 3})},
      {Value(), kInt, Value()},
      {Value::integer(1), DataType(ValueKind::Null), Value()},
  };
  for (const Case& c : cases) {
    // A failed cast has no value to dereference, so the ASSERT ends the test there, with the input
    // and target in the message. The two checks after it let the loop go on to the remaining
    // cases.
    auto r = cast_value(c.in, c.to);
    ASSERT_TRUE(r) << c.in.debug() << " to " << c.to.to_string() << ": " << r.error().text();
    // The kind needs its own check because equality crosses number kinds: INTEGER 3 equals REAL
    // 3.0, so a cast that returned the wrong one of the two would pass the next line.
    EXPECT_EQ(r->kind(), c.want.kind()) << c.in.debug();
    EXPECT_TRUE(Value::eq(*r, c.want)) << c.in.debug() << " -> " << r->debug();
  }
}

TEST_F(Casts, CastFailures) {
  // The error column holds the text after the common "invalid value: " prefix, which the loop
  // adds. Messages about numbers and booleans quote the text as given, blanks included, while a
  // bad DATE or JSON text is named by kind alone. Several inputs sit on a limit: 86400000001 is
  // one microsecond past a full day, and the largest 64-bit count of seconds overflows when turned
  // into microseconds. 1e39 and -3.5e38 are finite as doubles but exceed the float range of about
  // 3.4e38.
  struct Case {
    Value in;
    DataType to;
    const char* error;
  } cases[] = {
      {Value::text(" abc "), kInt, "cannot cast ' abc ' to INTEGER"},
      {Value::date(0), kInt, "cannot cast DATE to INTEGER"},
      {Value::text("x"), kReal, "cannot cast 'x' to REAL"},
      {Value::time(0), kReal, "cannot cast TIME to REAL"},
      {Value::text("t"), kBool, "cannot cast 't' to BOOLEAN"},
      {Value::real(1.0), kBool, "cannot cast REAL to BOOLEAN"},
      {Value::integer(1), kBlob, "cannot cast INTEGER to BLOB"},
      {Value::integer(86400000001), kTime, "cannot cast INTEGER to TIME"},
      {Value::integer(-1), kTime, "cannot cast INTEGER to TIME"},
      {Value::integer(std::numeric_limits<std::int32_t>::max()), kDate, "cannot cast INTEGER to DATE"},
      {Value::integer(std::numeric_limits<std::int64_t>::max()), kTs, "cannot cast INTEGER to TIMESTAMP"},
      {Value::time(0), kDate, "cannot cast TIME to DATE"},
      {Value::text("bad"), kDate, "cannot cast TEXT to DATE"},
      {Value::interval(0, 1, 0), kInt, "cannot cast INTERVAL to INTEGER"},
      {Value::text("{bad"), kJson, "cannot cast TEXT to JSON"},
      {Value::integer(1), kJsonb, "cannot cast INTEGER to JSONB"},
      {Value::text("x"), kTsv, "cannot cast TEXT to TSVECTOR"},
      {Value::text("x"), kTsq, "cannot cast TEXT to TSQUERY"},
      {Value::text("{1}"), kArr, "cannot cast TEXT to ARRAY"},
      {Value::text("[1,2]"), DataType::vector(3), "vector literal has 2 elements, expected 3"},
      {Value::text("[1,x]"), DataType::vector(2), "invalid vector element: 'x'"},
      // Vector parameters follow the same rule: no NaN or infinity, and an
      // element beyond the float range reads as infinity.
      {Value::text("[nan, 1]"), DataType::vector(2), "vector literal contains non-finite values (NaN or inf)"},
      {Value::text("[1, -inf]"), DataType::vector(2), "vector literal contains non-finite values (NaN or inf)"},
      {Value::text("[Infinity, 1]"), DataType::vector(2), "vector literal contains non-finite values (NaN or inf)"},
      {Value::text("[1, 1e39]"), DataType::vector(2), "vector literal contains non-finite values (NaN or inf)"},
      {Value::text("[-3.5e38, 1]"), DataType::vector(2), "vector literal contains non-finite values (NaN or inf)"},
      {Value::vector(std::vector<float>{1, 2, 3}), DataType::vector(4), "cannot cast VECTOR(3) to VECTOR(4) (dim mismatch)"},
      {Value::integer(1), DataType::vector(4), "cannot cast INTEGER to VECTOR(4)"},
  };
  for (const Case& c : cases) {
    auto r = cast_value(c.in, c.to);
    // The cast must fail before error() can be read, so a case that succeeds stops the test here.
    ASSERT_FALSE(r) << c.in.debug() << " to " << c.to.to_string();
    EXPECT_EQ(r.error().text(), std::string("invalid value: ") + c.error);
  }
  // A vector literal one element short of 2^16 + 3 must not pass as VECTOR(3).
  std::string many = "[";
  // The first element has no comma before it, which gives exactly 65539 elements. Since 65539 mod
  // 65536 is 3, a count held in 16 bits would look like a match for VECTOR(3).
  for (int i = 0; i < 65536 + 3; ++i) many += i ? ",1" : "1";
  many += "]";
  auto big = cast_value(Value::text(many), DataType::vector(3));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "invalid value: vector literal has 65539 elements, expected 3");
  // The same wrapped count is tried on a vector that is already built, where no literal is parsed
  // and the length comes from the value itself.
  EXPECT_FALSE(coerce_value(Value::vector(std::vector<float>(65539, 1.0f)), DataType::vector(3)));
}

TEST_F(Casts, CoercionDiffersFromCast) {
  // Coercion gives a date's day number where CAST refuses it.
  auto d = coerce_value(Value::date(19723), kInt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->as_integer(), 19723);
  // The smallest DATE stands for -infinity and has no day number to give, so coercion fails
  // instead of returning INT32_MIN. The largest TIMESTAMP below is refused in the same way.
  EXPECT_FALSE(coerce_value(Value::date(std::numeric_limits<std::int32_t>::min()), kInt));
  EXPECT_FALSE(coerce_value(Value::integer(1), kText));
  // CAST would turn this text into 1. Coercion does not cross between TEXT and INTEGER in either
  // direction.
  EXPECT_FALSE(coerce_value(Value::text("1"), kInt));
  EXPECT_FALSE(coerce_value(Value::interval(0, 1, 0), kInt));
  EXPECT_FALSE(coerce_value(Value::timestamp(std::numeric_limits<std::int64_t>::max()), kInt));
  // A timestamp coerces to whole seconds, truncated toward zero: -1500000 microseconds is -1.5
  // seconds and gives -1, where flooring would give -2.
  EXPECT_EQ(coerce_value(Value::timestamp(-1500000), kInt)->as_integer(), -1);
  EXPECT_EQ(coerce_value(Value::real(std::nan("")), kInt)->as_integer(), 0);
}

TEST_F(Casts, InterruptibleCast) {
  // One token serves the whole test. The casts that must run to completion come first, because
  // after cancel() each cast given this token is expected to fail.
  core::CancelToken flag;
  auto ok = cast_value_interruptible(Value::jsonb(hex("70")), kText, &flag);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_text(), "{}");
  // The fake renderer accepts just the single byte 70 and reports its own message for these two
  // bytes. The cast replaces that message with its general one, which is what the test expects.
  auto bad = cast_value_interruptible(Value::jsonb(hex("00 00")), kText, &flag);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid value: cannot cast JSONB to TEXT");
  auto bad_json = cast_value_interruptible(Value::text("{bad"), kJson, &flag);
  ASSERT_FALSE(bad_json);
  EXPECT_EQ(bad_json.error().text(), "invalid value: cannot cast TEXT to JSON");
  auto arr = cast_value_interruptible(Value::array(std::vector<Value>{Value::integer(1)}), kText, &flag);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->as_text(), "{1}");

  flag.cancel();
  // Cancellation has to win over whatever the input would otherwise give: NULL would return NULL,
  // the integer would return itself, and the long text would be parsed as a number.
  for (const Value& v : {Value(), Value::text(std::string(20000, '[')), Value::integer(1)}) {
    auto r = cast_value_interruptible(v, kInt, &flag);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "storage error: the operation was cancelled");
  }
}

TEST_F(Casts, ColumnTypeConversion) {
  // Strict conversion accepts a value when nothing is lost. 2^53 + 1 has no exact double, but 2^53
  // and -2^63 do; 2^63 is one past the largest INTEGER. "0042", "+42" and "42.0" are refused
  // because they are not how the integer 42 is written, and a timestamp one second past midnight
  // is not a whole DATE. Without strict, 2.5 becomes 2 and 2 becomes true, yet INTEGER to TEXT and
  // a wrong vector dimension still fail.
  struct Case {
    Value in;
    DataType to;
    bool strict;
    const char* want;  // debug form, or the error text
  } cases[] = {
      {Value::integer((1LL << 53) + 1), kReal, true, "type mismatch: expected REAL, got INTEGER"},
      {Value::integer(1LL << 53), kReal, true, "Real(9007199254740992)"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), kReal, true, "Real(-9.223372036854776e+18)"},
      {Value::real(2.0), kInt, true, "Integer(2)"},
      {Value::real(2.5), kInt, true, "type mismatch: expected INTEGER, got REAL"},
      {Value::real(std::nan("")), kInt, true, "type mismatch: expected INTEGER, got REAL"},
      {Value::real(9223372036854775808.0), kInt, true, "type mismatch: expected INTEGER, got REAL"},
      {Value::text("42"), kInt, true, "Integer(42)"},
      {Value::text("42.0"), kInt, true, "type mismatch: expected INTEGER, got TEXT"},
      {Value::text("0042"), kInt, true, "type mismatch: expected INTEGER, got TEXT"},
      {Value::text("+42"), kInt, true, "type mismatch: expected INTEGER, got TEXT"},
      {Value::text("1e3"), kReal, true, "Real(1000)"},
      {Value::text("inf"), kReal, true, "type mismatch: expected REAL, got TEXT"},
      {Value::integer(1), kBool, true, "Boolean(true)"},
      {Value::integer(2), kBool, true, "type mismatch: expected BOOLEAN, got INTEGER"},
      {Value::timestamp(19723LL * 86400000000LL), kDate, true, "Date(19723)"},
      {Value::timestamp(19723LL * 86400000000LL + 1000000), kDate, true, "type mismatch: expected DATE, got TIMESTAMP"},
      {Value::text("bad"), kDate, true, "type mismatch: expected DATE, got TEXT"},
      {Value::vector(std::vector<float>{1, 2, 3}), DataType::vector(4), false, "type mismatch: expected VECTOR(4), got VECTOR(3)"},
      {Value::integer(2), kBool, false, "Boolean(true)"},
      {Value::real(2.5), kInt, false, "Integer(2)"},
      {Value::integer(1), kText, false, "type mismatch: expected TEXT, got INTEGER"},
      {Value(), kInt, true, "Null"},
  };
  for (const Case& c : cases) {
    auto r = coerce_to_column_type(c.in, c.to, c.strict);
    // One string comparison covers both outcomes. A conversion that succeeds where an error was
    // expected, or the reverse, shows up as a debug form against an error text.
    EXPECT_EQ(r ? r->debug() : r.error().text(), c.want) << c.in.debug() << " strict=" << c.strict;
  }
}

}  // namespace
}  // namespace quorvel::sql
