// Order-preserving keys: exact bytes, decoding errors, collations and the
// property that byte order equals value order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "fixtures.h"
#include "sql/values/compare.h"
#include "sql/values/key_encoding.h"

namespace quorvel::sql {
namespace {

using testing::hex;
using testing::to_hex;

// Shows a key as spaced hex, so a mismatch in the table below can be read byte by byte.
std::string key_hex(const Value& v) {
  ByteBuffer b;
  encode_key_value(v, b);
  return to_hex(b);
}

TEST(KeyEncoding, ExactBytes) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // An integer is a tag, a width byte and the shortest big-endian magnitude. The width byte is
  // 0x80 plus the byte count for positives and 0x80 minus it for negatives, whose bytes are
  // inverted: -256 has magnitude 01 00 and gives 7E FE FF, so larger magnitudes sort lower. A real
  // has its sign bit flipped, or all its bits inverted when negative. Texts, blobs and arrays end
  // in 00; a zero byte inside a text, and a NULL element in an array, is written 00 FF to keep it
  // apart from that end mark.
  struct Case {
    Value v;
    const char* bytes;
  } cases[] = {
      {Value::integer(0), "04 80"},
      {Value::integer(1), "04 81 01"},
      {Value::integer(255), "04 81 FF"},
      {Value::integer(256), "04 82 01 00"},
      {Value::integer(-1), "04 7F FE"},
      {Value::integer(-255), "04 7F 00"},
      {Value::integer(-256), "04 7E FE FF"},
      {Value::integer(kMax), "04 88 7F FF FF FF FF FF FF FF"},
      {Value::integer(kMin), "04 78 7F FF FF FF FF FF FF FF"},
      {Value::real(0.0), "05 80 00 00 00 00 00 00 00"},
      {Value::real(-0.0), "05 80 00 00 00 00 00 00 00"},  // keyed as 0.0
      {Value::real(1.0), "05 BF F0 00 00 00 00 00 00"},
      {Value::real(-1.0), "05 40 0F FF FF FF FF FF FF"},
      {Value::real(std::numeric_limits<double>::infinity()), "05 FF F0 00 00 00 00 00 00"},
      {Value::real(std::numeric_limits<double>::quiet_NaN()), "05 FF F8 00 00 00 00 00 00"},
      {Value::real(-std::numeric_limits<double>::quiet_NaN()), "05 FF F8 00 00 00 00 00 00"},  // one NaN
      {Value::text(""), "02 00"},
      {Value::text(std::string_view("a\0", 2)), "02 61 00 FF 00"},
      {Value::boolean(true), "03 01"},
      {Value::date(-1), "07 7F FE"},
      {Value::interval(1, -1, 0), "09 80 00 00 01 7F FF FF FF 80 00 00 00 00 00 00 00"},
      {Value(), "00"},
      {Value::array(std::vector<Value>{}), "0E 00"},
      {Value::array(std::vector<Value>{Value()}), "0E 00 FF 00"},
      {Value::array(std::vector<Value>{Value::integer(1)}), "0E 04 81 01 00"},
      {Value::vector(std::vector<float>{}), "0F 00 FF 00 FF 00"},
      {Value::blob(hex("00 01")), "01 00 FF 01 00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_hex(c.v), c.bytes) << c.v.debug();
    // Round trip through the decoder, which reports the bytes it used.
    ByteBuffer b;
    encode_key_value(c.v, b);
    b.push_back(0x42);  // trailing bytes are not consumed
    auto d = decode_tagged_value(b);
    ASSERT_TRUE(d) << d.error().text();
    // The decoder must stop exactly before the added 42, which shows that a key marks its own end
    // and can be followed by another column.
    EXPECT_EQ(d->consumed, b.size() - 1);
    // The values are compared, not their bits, because -0.0 comes back as 0.0 and a negative NaN
    // as the single keyed NaN.
    EXPECT_TRUE(Value::compare(d->value, c.v) == 0) << c.v.debug();
    // Decoding into a slot gives the same value and length.
    Value slot = Value::text("previous");
    auto used = decode_tagged_value_into(b, slot);
    ASSERT_TRUE(used) << used.error().text();
    EXPECT_EQ(*used, b.size() - 1);
    EXPECT_TRUE(Value::compare(slot, c.v) == 0) << c.v.debug();
  }
  Value both[] = {Value(), Value::integer(5)};
  // Composite keys are plain concatenation with no separator: 00 for NULL, then 04 81 05 for the
  // integer 5.
  EXPECT_EQ(to_hex(encode_key_values(both)), "00 04 81 05");
}

TEST(KeyEncoding, DecodeErrors) {
  // Several entries sit one step past a limit. Width 77 is just below 78, the width of an 8-byte
  // negative. The bytes after 78 invert to a magnitude of 2^63 + 1, one more than the smallest
  // INTEGER allows, and the bytes after 88 spell 2^63, one more than the largest.
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"", "empty key data"},
      {"03", "truncated boolean"},
      {"05 80 00", "truncated real"},
      {"09 80", "truncated interval"},
      {"0F 01 00 00", "truncated vector key"},
      {"10", "unknown key tag: 16"},
      {"02 61", "unterminated null-escaped string"},
      {"02 FF 00", "invalid UTF-8 in key"},
      {"0A C0 00", "invalid UTF-8 in JSON key"},
      {"04", "truncated integer"},
      {"04 77", "invalid integer width"},
      {"04 7E 00", "truncated negative integer"},
      {"04 82 01", "truncated positive integer"},
      {"04 78 7F FF FF FF FF FF FF FE", "negative integer out of range"},
      {"04 88 80 00 00 00 00 00 00 00", "positive integer out of range"},
      {"0E 04 00 00", "truncated integer"},  // an element's failure is the array's
  };
  for (const Case& c : cases) {
    auto r = decode_tagged_value(hex(c.bytes));
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().text(), std::string("invalid value: ") + c.error) << c.bytes;
    // The slot starts with a recognisable value, and both decoders that write into it must leave
    // it untouched on failure and report the same text as decode_tagged_value.
    Value slot = Value::integer(11);  // kept on failure
    auto into = decode_tagged_value_into(hex(c.bytes), slot);
    ASSERT_FALSE(into) << c.bytes;
    EXPECT_EQ(into.error().text(), r.error().text());
    EXPECT_EQ(slot.as_integer(), 11);
    auto key = decode_tagged_key_into(hex(c.bytes), slot);
    ASSERT_FALSE(key) << c.bytes;
    EXPECT_EQ(key.error().text(), r.error().text());
    EXPECT_EQ(slot.as_integer(), 11);
  }
  // The inline INTEGER key decoder agrees with the general one at every width.
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256}, std::int64_t{-1},
                         std::int64_t{-256}, std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    // A second column follows the tested one, so a decoder that ran past its own integer would
    // report a different length.
    ByteBuffer k = encode_key_values(std::vector<Value>{Value::integer(v), Value::integer(9)});
    Value a, b;
    auto ua = decode_tagged_key_into(k, a);
    auto ub = decode_tagged_value_into(k, b);
    ASSERT_TRUE(ua && ub) << v;
    EXPECT_EQ(*ua, *ub) << v;
    EXPECT_EQ(a.kind(), ValueKind::Integer);
    EXPECT_EQ(a.as_integer(), v);
  }
  // A DATE key beyond 32 bits decodes clamped; non-minimal widths are accepted.
  auto d = decode_tagged_value(hex("07 85 01 00 00 00 00"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value.as_date(), std::numeric_limits<std::int32_t>::max());
  // decode_key_integer takes the key without its tag. 7F announces a one-byte negative and FF
  // inverts to magnitude 0, so this is a second spelling of zero, which the encoder writes as 80.
  auto z = decode_key_integer(hex("7F FF"));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->value, 0);
  // The count of 2 ends the decoding, so the 99 behind the second value is never read as a tag.
  auto two = decode_key_values(hex("00 04 81 05 99"), 2);
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[1].as_integer(), 5);
}

TEST(KeyEncoding, Collations) {
  auto key = [](const Value& v, Collation c) {
    ByteBuffer b;
    encode_key_value_collated(v, c, b);
    return b;
  };
  EXPECT_EQ(key(Value::text("ABC"), Collation::NoCase), key(Value::text("abc"), Collation::NoCase));
  EXPECT_EQ(key(Value::text("x  "), Collation::Rtrim), key(Value::text("x"), Collation::Rtrim));
  EXPECT_NE(key(Value::text("\xC3\x89"), Collation::NoCase), key(Value::text("\xC3\xA9"), Collation::NoCase));
  // A month counts as 30 days under IntervalLength, so these two share a key. The Binary check
  // below keeps the fields apart.
  EXPECT_EQ(key(Value::interval(1, 0, 0), Collation::IntervalLength), key(Value::interval(0, 30, 0), Collation::IntervalLength));
  EXPECT_LT(key(Value::interval(0, 1, 0), Collation::IntervalLength),
            key(Value::interval(0, 0, 90000000000LL), Collation::IntervalLength));
  EXPECT_NE(key(Value::interval(1, 0, 0), Collation::Binary), key(Value::interval(0, 30, 0), Collation::Binary));

  // Lengths beyond 64 bits keep the length and stay ordered by it.
  const Interval huge{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(),
                      std::numeric_limits<std::int64_t>::max()};
  const Interval tiny{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
                      std::numeric_limits<std::int64_t>::min()};
  // The first two lengths are far outside 64 bits: 2147483647 months of 30 days come to about
  // 5.6e21 microseconds. The other two fit, but their microseconds have the opposite sign to their
  // months and days, which tests the carry between fields.
  for (Interval iv : {huge, tiny, Interval{1000000, 5, -7}, Interval{-1000000, -5, 7}}) {
    Value n = normalize_key_value(Value::interval(iv), Collation::IntervalLength);
    EXPECT_TRUE(Value::compare(n, Value::interval(iv)) == 0) << Value::interval(iv).debug() << " -> " << n.debug();
  }
  EXPECT_LT(key(Value::interval(tiny), Collation::IntervalLength), key(Value::interval(0, 0, 0), Collation::IntervalLength));

  // Under IntervalLength, key order is length order, extremes included.
  std::mt19937_64 rng(5);
  // Half the draws come from a short list, so extremes and related pairs such as 1 month and 30
  // days turn up often; uniform 32-bit numbers would almost never produce them.
  auto field32 = [&rng]() -> std::int32_t {
    const std::int32_t picks[] = {0, 1, -1, 30, std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()};
    return rng() % 2 ? picks[rng() % 6] : static_cast<std::int32_t>(rng());
  };
  for (int i = 0; i < 2000; ++i) {
    const Value a = Value::interval(field32(), field32(), static_cast<std::int64_t>(rng()));
    // Half the time b takes over the microseconds of a, so that the comparison rests on months and
    // days and equal lengths can occur.
    const Value b = Value::interval(field32(), field32(), rng() % 2 ? static_cast<std::int64_t>(rng()) : a.as_interval().micros);
    const ByteBuffer ka = key(a, Collation::IntervalLength), kb = key(b, Collation::IntervalLength);
    const auto by_length = Value::compare(a, b);
    ASSERT_EQ(ka < kb, by_length < 0) << a.debug() << " vs " << b.debug();
    // Order alone would not show two equal lengths with different keys, where ka happens to sort
    // above kb, so equality is asserted as well.
    ASSERT_EQ(ka == kb, by_length == 0) << a.debug() << " vs " << b.debug();
  }
  EXPECT_GT(key(Value::interval(huge), Collation::IntervalLength), key(Value::interval(0, 0, 0), Collation::IntervalLength));
}

// Random values of one kind: byte order of keys equals the value order, and
// decoding gives back an equal value.
Value random_value(ValueKind k, std::mt19937_64& rng, int depth = 0) {
  // The random shift covers every key width from one byte to eight, and about one call in eight
  // returns the smallest or largest 64-bit number.
  auto small_int = [&]() -> std::int64_t {
    std::int64_t v = static_cast<std::int64_t>(rng()) >> (rng() % 64);
    return rng() % 8 == 0 ? (rng() % 2 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max()) : v;
  };
  auto rand_bytes = [&]() {
    std::string s(rng() % 6, '\0');
    // The alphabet favours the bytes that matter to the escaping, 00 and FF, with 01 as the
    // nearest neighbour of the end mark. The literal is split because a hex escape takes in as
    // many hex digits as follow, and "ab" would be read as part of it.
    for (char& c : s) c = "\x00\x01" "ab\xFF"[rng() % 5];
    return s;
  };
  switch (k) {
    case ValueKind::Integer: return Value::integer(small_int());
    case ValueKind::Time: return Value::time(small_int());
    case ValueKind::Timestamp: return Value::timestamp(small_int());
    // Dropping the low 32 bits maps the 64-bit extremes onto the 32-bit ones, so the largest and
    // smallest DATE both occur.
    case ValueKind::Date: return Value::date(static_cast<std::int32_t>(small_int() >> 32));
    case ValueKind::Real: {
      const double specials[] = {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::denorm_min(), -1e300};
      if (rng() % 3 == 0) return Value::real(specials[rng() % 8]);
      return Value::real(static_cast<double>(small_int()) / static_cast<double>((rng() % 1000) + 1));
    }
    case ValueKind::Boolean: return Value::boolean(rng() % 2);
    case ValueKind::Interval:
      // Months and days stay within -2 to 2, so ties in the leading fields are common and the
      // later fields get to decide.
      return Value::interval(static_cast<std::int32_t>(rng() % 5) - 2, static_cast<std::int32_t>(rng() % 5) - 2, small_int());
    case ValueKind::Text: {
      std::string s = rand_bytes();
      // FF cannot occur in valid UTF-8 and the decoder refuses it in a TEXT key, so it is
      // replaced. The 00 and 01 bytes are valid characters and stay.
      for (char& c : s) {
        if (static_cast<unsigned char>(c) == 0xFF) c = 'z';
      }
      return Value::text(s);
    }
    case ValueKind::Blob: return Value::blob(std::string_view(rand_bytes()));
    case ValueKind::Array: {
      std::vector<Value> e;
      const std::size_t n = rng() % 4;
      // An array may hold arrays at the outermost level alone; below that the elements are
      // integers or NULL, which bounds the recursion.
      const ValueKind inner = depth == 0 && rng() % 4 == 0 ? ValueKind::Array : ValueKind::Integer;
      for (std::size_t i = 0; i < n; ++i) e.push_back(rng() % 6 == 0 ? Value() : random_value(inner, rng, depth + 1));
      return Value::array(std::move(e));
    }
    default: return Value();
  }
}

TEST(KeyEncoding, ByteOrderEqualsValueOrder) {
  std::mt19937_64 rng(20240101);
  const ValueKind kinds[] = {ValueKind::Integer, ValueKind::Real,     ValueKind::Time,     ValueKind::Date,
                             ValueKind::Timestamp, ValueKind::Boolean, ValueKind::Interval, ValueKind::Text,
                             ValueKind::Blob,    ValueKind::Array};
  for (ValueKind k : kinds) {
    std::vector<Value> vals;
    // About one value in ten is NULL, so each kind is also ordered against NULL, whose key is the
    // single byte 00.
    for (int i = 0; i < 300; ++i) vals.push_back(rng() % 10 == 0 ? Value() : random_value(k, rng));
    for (std::size_t i = 0; i + 1 < vals.size(); ++i) {
      // Adjacent pairs and pairs with a random partner; intervals order field by field in keys.
      for (std::size_t j : {i + 1, static_cast<std::size_t>(rng() % vals.size())}) {
        const Value &a = vals[i], &b = vals[j];
        ByteBuffer ka, kb;
        encode_key_value(a, ka);
        encode_key_value(b, kb);
        const int by_bytes = ka < kb ? -1 : (kb < ka ? 1 : 0);
        // compare_general is the order that plain keys follow. Value::compare would call 1 month
        // and 30 days equal although their keys differ.
        auto vo = Value::compare_general(a, b);
        const int by_value = vo < 0 ? -1 : (vo > 0 ? 1 : 0);
        ASSERT_EQ(by_bytes, by_value) << a.debug() << " vs " << b.debug();
        // Composite keys keep the order of their first differing column.
        ByteBuffer ca = ka, cb = kb;
        // The appended columns differ in kind, so they sort differently from each other whatever
        // came before. If one first key were a prefix of the other, these bytes would take part in
        // the comparison and could turn the order round.
        encode_key_value(Value::text("tail"), ca);
        encode_key_value(Value::integer(-1), cb);
        // With equal first columns the tails decide, so there is nothing to check about the first
        // column.
        if (by_value != 0) {
          ASSERT_EQ(ca < cb, by_value < 0);
        }
      }
      ByteBuffer k1;
      encode_key_value(vals[i], k1);
      auto d = decode_tagged_value(k1);
      ASSERT_TRUE(d) << d.error().text();
      // Here nothing follows the key, so the decoder has to use up the whole buffer.
      ASSERT_EQ(d->consumed, k1.size());
      ASSERT_TRUE(Value::compare_general(d->value, vals[i]) == 0) << vals[i].debug();
    }
  }
}

TEST(KeyEncoding, EncodingsWithEqualValuesAreEqual) {
  // `=` and keys agree on the values that compare equal.
  auto key = [](const Value& v) {
    ByteBuffer b;
    encode_key_value(v, b);
    return b;
  };
  EXPECT_EQ(key(Value::real(-0.0)), key(Value::real(0.0)));
  // The two NaNs differ in sign and in the quiet bit. Both must give one key, or an index lookup
  // for NaN would miss rows that compare equal.
  EXPECT_EQ(key(Value::real(std::numeric_limits<double>::quiet_NaN())),
            key(Value::real(-std::numeric_limits<double>::signaling_NaN())));
  // NaN encodes as FF F8 and infinity as FF F0, so NaN sorts last, as it does in the value order.
  EXPECT_GT(key(Value::real(std::numeric_limits<double>::quiet_NaN())), key(Value::real(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace quorvel::sql
