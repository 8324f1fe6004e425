// Value representation, DataType names and value equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fixtures.h"
#include "sql/values/value.h"

namespace quorvel::sql {
namespace {

using testing::one_of_each_kind;

// Pins how a Value is stored, named and compared. Short texts live inside the record, while longer
// texts and arrays sit in a payload that copies share, so the first two tests follow references
// through copies, moves and assignments. The third ties the numeric order of the kinds to their
// SQL and debug names. The last runs pairs of values through Value::eq, including numbers of
// different kinds, NaN and signed zeros.
TEST(Value, RecordIsSmallAndCopiesShareLargePayloads) {
  static_assert(sizeof(Value) == 32);
  Value short_text = Value::text(std::string(24, 'x'));
  // One byte past the inline limit: 24 bytes fit in the record, 25 go to a shared payload.
  Value long_text = Value::text(std::string(25, 'x'));
  Value copy_short = short_text;
  Value copy_long = long_text;
  EXPECT_FALSE(copy_short.shares_payload(short_text));  // inline
  EXPECT_TRUE(copy_long.shares_payload(long_text));
  EXPECT_EQ(copy_long.as_text(), std::string(25, 'x'));

  Value arr = Value::array(std::vector<Value>{Value::text(std::string(100, 'a')), Value::integer(1)});
  Value moved = std::move(arr);
  EXPECT_TRUE(arr.is_null());  // NOLINT: a moved-from value is NULL
  Value again = moved;
  EXPECT_TRUE(again.shares_payload(moved));
  again = Value::integer(3);  // dropping one reference keeps the other alive
  EXPECT_EQ(moved.as_array()[0].as_text(), std::string(100, 'a'));
}

// Assignments whose source lives inside the payload the target gives up.
TEST(Value, AssignmentFromItsOwnPayload) {
  // Well over the inline limit, so the element taken out of the array below has a payload of its
  // own that must outlive the array.
  const std::string long_text(100, 'a');
  Value v = Value::array(std::vector<Value>{Value::text(long_text), Value::integer(1)});
  v = v.as_array()[0];  // the array's last reference goes; its element is copied first
  ASSERT_TRUE(v.is(ValueKind::Text));
  EXPECT_EQ(v.as_text(), long_text);

  Value w = Value::text(long_text);
  const Value& same = w;
  // A self-assignment of the sole owner: releasing the old payload before taking the new reference
  // would free the text being assigned.
  w = same;
  EXPECT_EQ(w.as_text(), long_text);
  Value copy = w;
  EXPECT_TRUE(copy.shares_payload(w));
}

TEST(Value, KindsOrderAndTypeNames) {
  auto vals = one_of_each_kind();
  const char* names[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "TIME", "DATE", "TIMESTAMP", "INTERVAL",
                         "JSON", "JSONB", "TSVECTOR", "TSQUERY", "ARRAY", "VECTOR(1)"};
  const char* debug[] = {"Null", "Integer", "Real", "Text", "Blob", "Boolean", "Time", "Date", "Timestamp", "Interval",
                         "Json", "Jsonb", "TsVector", "TsQuery", "Array", "Vector { dim: 1 }"};
  // The index serves as kind number and as position in both name lists, so the fixture's values
  // and the two lists must follow the order of ValueKind.
  for (int i = 0; i < kValueKindCount; ++i) {
    EXPECT_EQ(static_cast<int>(vals[i].kind()), i);
    EXPECT_EQ(value_data_type(vals[i]).to_string(), names[i]);
    EXPECT_EQ(value_data_type(vals[i]).debug(), debug[i]);
  }
  EXPECT_EQ(DataType::vector(384).to_string(), "VECTOR(384)");
  // The dimension of a value's type is its full element count.
  std::vector<float> big(65537, 0.0f);
  EXPECT_EQ(value_data_type(Value::vector(big)).to_string(), "VECTOR(65537)");
  // 65537 is 65536 + 1, so a dimension cut to 16 bits would come out as 1 and make these two types
  // equal.
  EXPECT_NE(value_data_type(Value::vector(big)), DataType::vector(1));
  EXPECT_EQ(collation_debug_name(Collation::IntervalLength), std::string("IntervalLength"));
  EXPECT_EQ(Value::interval(1, 2, 3).debug(), "Interval { months: 1, days: 2, micros: 3 }");
}

TEST(Value, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Integer and real compare by exact value: 2^53 + 1 has no double of its own and would round to
  // 9007199254740992, giving a false match if converted first. Intervals compare field by field,
  // so 1 month is not 30 days. Vectors compare by bits, so -0.0 and 0.0 differ there although they
  // are equal as reals.
  struct Case {
    Value a, b;
    bool eq;
    const char* what;
  } cases[] = {
      {Value(), Value(), true, "null = null"},
      {Value(), Value::integer(0), false, "null vs 0"},
      {Value::integer(1), Value::real(1.0), true, "1 = 1.0"},
      {Value::integer((1LL << 53) + 1), Value::real(9007199254740992.0), false, "exact integer/real"},
      {Value::real(nan), Value::real(nan), true, "NaN equals NaN as in the sort"},
      {Value::real(-0.0), Value::real(0.0), true, "-0.0 = 0.0"},
      {Value::text("a"), Value::json("a"), false, "text vs json"},
      {Value::text("a"), Value::blob(std::string_view("a")), false, "text vs blob"},
      {Value::integer(1), Value::boolean(true), false, "integer vs boolean"},
      {Value::integer(1), Value::date(1), false, "integer vs date"},
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0), false, "interval fields"},
      {Value::vector(std::vector<float>{-0.0f}), Value::vector(std::vector<float>{0.0f}), false, "vector bits"},
      {Value::text(std::string(40, 'q')), Value::text(std::string(40, 'q')), true, "long texts"},
      {Value::array(std::vector<Value>{Value::integer(1), Value()}), Value::array(std::vector<Value>{Value::real(1.0), Value()}),
       true, "arrays element-wise"},
  };
  for (const Case& c : cases) EXPECT_EQ(Value::eq(c.a, c.b), c.eq) << c.what;

  Value nan_vec = Value::vector(std::vector<float>{std::numeric_limits<float>::quiet_NaN()});
  Value nan_vec_copy = nan_vec;
  // Holds because the copy has the same bits; comparing the elements with the float == operator
  // would give false for NaN.
  EXPECT_TRUE(Value::eq(nan_vec, nan_vec_copy));
}

}  // namespace
}  // namespace quorvel::sql
