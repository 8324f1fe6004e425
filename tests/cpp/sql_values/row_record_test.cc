// Row records: exact layout, column decoding, errors and random round trips.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "sql/values/row_record.h"

namespace quorvel::sql {
namespace {

using testing::hex;
using testing::to_hex;

// A failed encode is only an EXPECT, so the test carries on with whatever the buffer holds and the
// later checks fail too.
ByteBuffer record(std::vector<Value> cols) {
  ByteBuffer b;
  auto s = encode_row(cols, b);
  EXPECT_TRUE(s) << s.error().text();
  return b;
}

// Asks for columns 0 to n-1 and sends column i to slot i. The slots start as the text "untouched",
// so a column the decoder passes over shows up as that text and can't be mistaken for a decoded
// NULL.
std::vector<Value> decode_all(const ByteBuffer& rec, std::size_t n) {
  std::vector<std::uint16_t> wanted;
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < n; ++i) {
    wanted.push_back(static_cast<std::uint16_t>(i));
    slots.push_back(i);
  }
  std::vector<Value> out(n, Value::text("untouched"));
  auto s = decode_row_columns(rec, wanted, slots, out);
  EXPECT_TRUE(s) << s.error().text();
  return out;
}

TEST(RowRecord, ExactLayout) {
  EXPECT_EQ(to_hex(record({})), "00 80");
  // The count comes first, low byte first, with its top bit set: 03 80 is three columns. The
  // bitmap 02 has bit 1 set for the NULL, which then takes no bytes of its own. The integer is tag
  // 04 and eight bytes with no length, while the text is tag 02, a four-byte length of 2, then 68
  // 69.
  EXPECT_EQ(to_hex(record({Value::integer(7), Value(), Value::text("hi")})),
            "03 80 02 04 07 00 00 00 00 00 00 00 02 02 00 00 00 68 69");
  ByteBuffer arr;
  ASSERT_TRUE(encode_value(Value::array(std::vector<Value>{Value::integer(1), Value()}), arr));
  // The length 0F counts everything after it: 4 bytes of element count, 10 for the integer (marker
  // 00, tag 04, eight bytes) and 1 for the NULL, whose marker FF stands alone.
  EXPECT_EQ(to_hex(arr), "0E 0F 00 00 00 02 00 00 00 00 04 01 00 00 00 00 00 00 00 FF");
  ByteBuffer vec;
  ASSERT_TRUE(encode_value(Value::vector(std::vector<float>{}), vec));
  // An empty vector still has a payload of 2 bytes, its dimension, here 0.
  EXPECT_EQ(to_hex(vec), "0F 02 00 00 00 00 00");
}

TEST(RowRecord, ChosenColumnsAndOldRows) {
  ByteBuffer rec = record({Value::integer(7), Value(), Value::text("hi"), Value::real(1.5)});
  std::vector<Value> out(3, Value::text("keep"));
  const std::uint16_t wanted[] = {1, 3, 9};  // 9 is past the record: a column added later
  // Runs parallel to wanted: column wanted[i] lands in out[slots[i]], so column 3 goes to slot 1.
  const std::size_t slots[] = {0, 1, 2};
  ASSERT_TRUE(decode_row_columns(rec, wanted, slots, out));
  EXPECT_TRUE(out[0].is_null());
  EXPECT_EQ(out[1].as_real(), 1.5);
  // A column past the end of the record is no error. Its slot keeps what the caller put there.
  EXPECT_EQ(out[2].as_text(), "keep");

  // The older layout carries a length on every entry; a wrong width is refused.
  auto old_ok = decode_all(hex("01 00 00 04 08 00 00 00 07 00 00 00 00 00 00 00"), 1);
  EXPECT_EQ(old_ok[0].as_integer(), 7);
  std::vector<Value> one(1);
  const std::uint16_t w0[] = {0};
  const std::size_t s0[] = {0};
  // All four bytes the length promises are present, so the refusal is about the width and not
  // about truncation: an integer entry must be 8 long.
  auto bad = decode_row_columns(hex("01 00 00 04 04 00 00 00 07 00 00 00"), w0, s0, one);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid value: invalid fixed-width column length");
}

TEST(RowRecord, DecodeErrors) {
  // The records break off or go wrong at successively deeper points: header, bitmap, value, then
  // array and vector payloads. For example, 09 80 promises nine columns, which need two bitmap
  // bytes, but only one follows. In the array cases the outer length matches the bytes present, so
  // the failure comes from inside the payload.
  struct Case {
    const char* bytes;
    const char* error;
  } cases[] = {
      {"01", "row data too short"},
      {"09 80 00", "truncated null bitmap"},
      {"01 80 00", "truncated column data"},
      {"01 80 00 02 01 00", "truncated column data"},
      {"01 80 00 02 05 00 00 00 68 69", "truncated column value"},
      {"01 80 00 04 07 00 00 00 00 00 00", "truncated column value"},
      {"01 80 00 05 07 00", "truncated column value"},
      {"01 80 00 02 01 00 00 00 FF", "invalid UTF-8 in column"},
      {"01 80 00 0A 01 00 00 00 FF", "invalid UTF-8 in JSON column"},
      {"01 80 00 10 00 00 00 00", "unknown column type tag: 16"},
      {"01 80 00 0E 02 00 00 00 01 00", "truncated array length"},
      {"01 80 00 0E 04 00 00 00 05 00 00 00", "truncated array elements"},
      {"01 80 00 0E 05 00 00 00 01 00 00 00 07", "invalid array element marker"},
      {"01 80 00 0E 05 00 00 00 01 00 00 00 00", "truncated array element"},
      {"01 80 00 0E 07 00 00 00 01 00 00 00 00 04 01", "truncated fixed-width array element"},
      {"01 80 00 0E 08 00 00 00 01 00 00 00 00 02 01 00", "truncated array element length"},
      {"01 80 00 0E 0B 00 00 00 01 00 00 00 00 02 05 00 00 00 61", "truncated variable-width array element"},
      {"01 80 00 0F 01 00 00 00 01", "truncated vector"},
      {"01 80 00 0F 03 00 00 00 01 00 00", "truncated vector payload"},
  };
  for (const Case& c : cases) {
    std::vector<Value> out(1);
    const std::uint16_t w[] = {0};
    const std::size_t s[] = {0};
    auto r = decode_row_columns(hex(c.bytes), w, s, out);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().text(), std::string("invalid value: ") + c.error) << c.bytes;
  }
}

// Texts and blobs of every inline length and just past it keep each byte in
// its place, alone and between fixed-width columns.
TEST(RowRecord, ShortTextsKeepEveryByte) {
  // Consecutive letters make every position different, so a lost, shifted or swapped byte changes
  // the text. Running to two past the inline capacity covers both sides of that boundary.
  for (std::size_t n = 0; n <= Value::kInlineCapacity + 2; ++n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i));
    auto back = decode_all(record({Value::integer(-1), Value::text(s), Value::real(2.5), Value::blob(s)}), 4);
    EXPECT_EQ(back[0].as_integer(), -1);
    EXPECT_EQ(back[1].as_text(), s) << n;
    EXPECT_EQ(back[2].as_real(), 2.5);
    // The blob's bytes are read back through as_text as well.
    EXPECT_EQ(back[3].as_text(), s) << n;
    EXPECT_TRUE(Value::eq(back[1], Value::text(s)));
  }
}

TEST(RowRecord, RandomRoundTrips) {
  std::mt19937_64 rng(99);
  // A lambda can't name itself, so it is handed in as self. The written return type is needed
  // because the body calls itself before a return type could be deduced.
  auto rand_value = [&](auto&& self, int depth) -> Value {
    // Values 15 and 16 have no case of their own and fall to default, so vectors come up twice as
    // often as each other kind.
    switch (rng() % 17) {
      case 0: return Value();
      case 1: return Value::integer(static_cast<std::int64_t>(rng()));
      case 2: return Value::real(static_cast<double>(rng() % 1000) / 7.0);
      case 3: return Value::text(std::string(rng() % 40, 'x'));
      // The length is passed explicitly because the first byte is NUL and would end a C string at
      // once. It is at most 3, the size of the literal.
      case 4: return Value::blob(std::string_view("\x00\x01\x02", rng() % 4));
      case 5: return Value::boolean(rng() % 2);
      case 6: return Value::time(static_cast<std::int64_t>(rng() % 86400000000ULL));
      case 7: return Value::date(static_cast<std::int32_t>(rng()));
      case 8: return Value::timestamp(static_cast<std::int64_t>(rng()));
      case 9: return Value::interval(static_cast<std::int32_t>(rng()), static_cast<std::int32_t>(rng()), static_cast<std::int64_t>(rng()));
      case 10: return Value::json("[1]");
      case 11: return Value::jsonb(testing::bytes("\x30zzzzzzzz"));
      case 12: return Value::tsvector(testing::hex("00 00 00 00 00"));
      case 13: return Value::tsquery(testing::hex("01 02"));
      case 14: {
        std::vector<Value> e;
        // Arrays at depth 0 and 1 may hold up to three elements, and at depth 2 they are always
        // empty, which ends the recursion.
        for (std::size_t i = 0, n = depth < 2 ? rng() % 4 : 0; i < n; ++i) e.push_back(self(self, depth + 1));
        return Value::array(std::move(e));
      }
      default: {
        std::vector<float> f(rng() % 5);
        // Whole numbers from -50 to 49 are exact as floats, so equality after the round trip is
        // fair.
        for (float& x : f) x = static_cast<float>(rng() % 100) - 50.0f;
        return Value::vector(f);
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Value> cols;
    for (std::size_t i = 0, n = rng() % 20; i < n; ++i) cols.push_back(rand_value(rand_value, 0));
    ByteBuffer rec = record(cols);
    auto back = decode_all(rec, cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
      ASSERT_TRUE(Value::eq(back[i], cols[i]) || (cols[i].is(ValueKind::Real) && std::isnan(cols[i].as_real())))
          << cols[i].debug() << " -> " << back[i].debug();
      // Checked apart from equality, so a value that came back as another kind fails even if
      // Value::eq accepted the pair.
      ASSERT_EQ(back[i].kind(), cols[i].kind());
    }
  }
}

TEST(RowRecord, OversizedVectorIsRefusedNotTruncated) {
  // One more than a two-byte dimension can hold; cut down to 16 bits, 65536 would read as 0.
  std::vector<float> big(65536, 1.0f);
  ByteBuffer out;
  auto r = encode_row(std::vector<Value>{Value::vector(big)}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid value: vector dimension 65536 exceeds 65535");
  // The refusal must leave no half-written row in the caller's buffer.
  EXPECT_TRUE(out.empty());
}

// A crafted record nesting ARRAYs far past the limit is refused, not a stack overflow.
TEST(RowRecord, ArrayNestingIsBounded) {
  // Builds the payload from the inside out. Each round wraps the previous one as the single
  // element of a new array: count 1, marker 00, tag 14, a four-byte length, then the inner bytes.
  // That adds 10 bytes a level, so depth 1 is 4 bytes and depth 3 is 24.
  auto nested = [](int depth) {
    ByteBuffer p = {0, 0, 0, 0};  // innermost: an empty array
    for (int d = 1; d < depth; ++d) {
      ByteBuffer outer = {1, 0, 0, 0, 0x00, 14};
      const auto n = static_cast<std::uint32_t>(p.size());
      for (int k = 0; k < 4; ++k) outer.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
      outer.insert(outer.end(), p.begin(), p.end());
      p = std::move(outer);
    }
    return p;
  };
  auto ok = decode_array_payload(nested(kArrayMaxDepth));
  ASSERT_TRUE(ok) << ok.error().text();
  // The limit itself is accepted above, so the first of these pins the boundary exactly and the
  // second goes far beyond it.
  for (int depth : {kArrayMaxDepth + 1, 30000}) {
    auto r = decode_array_payload(nested(depth));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("array nesting exceeds 127 levels"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace quorvel::sql
