/*
 * Fixes the JSONB byte format from both directions, since stored bytes must stay readable. Encoder
 * cases go from JSON text to hex, decoder cases from hand-written hex to text or an error, and
 * round trips require that decoding and encoding again yields identical bytes. A node is a header
 * byte, with its type in the high four bits and a length or length-size code in the low four,
 * followed by its payload. Further tests cover the text made from doubles, the nesting limit and
 * cancellation.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "sql/json/json.h"
#include "test_util.h"

namespace quorvel::sql {
namespace {
using testing::compact;
using testing::err;
using testing::hex_bytes;
using testing::J;
using testing::to_hex;

// Failures become a string as well, so one table column can hold either hex or an error.
std::string enc(const JsonValue& v) {
  std::vector<std::uint8_t> out;
  auto st = encode_jsonb_uninterruptible(v, out);
  if (!st) return "error: " + st.error().text_field();
  return to_hex(out);
}

std::string dec(const std::string& hex) {
  auto v = decode_jsonb(hex_bytes(hex));
  if (!v) return "error: " + v.error().text_field();
  return compact(*v);
}

TEST(Jsonb, EncodedBytes) {
  // For {"a":1} the key takes 2 bytes and the integer 9, so the object header is 7B with payload
  // length 11. Numbers are eight little-endian bytes with a zero low half in the header. Integers
  // outside the signed 64-bit range become doubles: 9223372036854775808 is one too large and is
  // stored as type 4. Numbers too small for a double become zero but keep their sign.
  struct Case {
    const char* json;
    const char* hex;
  } cases[] = {
      {R"({"a":1})", "7B 51 61 30 01 00 00 00 00 00 00 00"},
      {"[true,null]", "62 10 00"},
      {"[]", "60"},
      {"{}", "70"},
      {"\"\"", "50"},
      {"false", "20"},
      {"1.0", "40 00 00 00 00 00 00 F0 3F"},
      {"-1", "30 FF FF FF FF FF FF FF FF"},
      {"-0", "30 00 00 00 00 00 00 00 00"},
      {"9223372036854775807", "30 FF FF FF FF FF FF FF 7F"},
      {"9223372036854775808", "40 00 00 00 00 00 00 E0 43"},
      {"1e-400", "40 00 00 00 00 00 00 00 00"},
      {"-1e-400", "40 00 00 00 00 00 00 00 80"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(J(c.json)), c.hex) << c.json;
}

TEST(Jsonb, StringHeaderLengths) {
  // Lengths up to 11 fit in the header's low four bits. Codes 12, 13 and 14 announce a
  // little-endian length of 1, 2 or 4 bytes, so 256 is written 5D 00 01. The rows sit on both
  // sides of each switch.
  struct Case {
    std::size_t len;
    const char* header;
  } cases[] = {{11, "5B"}, {12, "5C 0C"}, {255, "5C FF"}, {256, "5D 00 01"}, {65535, "5D FF FF"},
               {65536, "5E 00 00 01 00"}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_jsonb_uninterruptible(JsonValue::string(std::string(c.len, 'x')), out));
    std::string hex = to_hex(out);
    EXPECT_EQ(hex.substr(0, std::string(c.header).size()), c.header) << c.len;
    // Total size is payload plus header, for instance 256 + 3 = 259, so a header of the wrong
    // width is caught too.
    EXPECT_EQ(out.size(), c.len + hex_bytes(c.header).size());
  }
}

TEST(Jsonb, NumberTextsFromDoubles) {
  // Fixed notation covers 0.00001 up to below 1e16, and exponents are used outside that range.
  // Whole values get .0 so they read back as doubles, not integers. Trailing zeros are lost, since
  // 1.50 is stored as the number itself.
  struct Case {
    const char* json;
    const char* decoded;
  } cases[] = {
      {"1.0", "1.0"},          {"1e2", "100.0"},        {"1e16", "1e+16"},
      {"1.5e16", "1.5e+16"},   {"0.000001", "1e-6"},    {"0.00001", "0.00001"},
      {"0.00123", "0.00123"},  {"12.5", "12.5"},        {"1e15", "1000000000000000.0"},
      {"1.2345e-7", "1.2345e-7"}, {"-0.0", "-0.0"},     {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},    {"9223372036854775808", "9.223372036854776e+18"}, {"1.50", "1.5"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(encode_jsonb_uninterruptible(J(c.json), out)) << c.json;
    auto v = decode_jsonb(out);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(compact(*v), c.decoded) << c.json;
    EXPECT_EQ(json_number_text_from_double(0.1), "0.1");
  }
  EXPECT_EQ(json_number_text_from_double(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(json_number_text_from_double(100), "100.0");
}

TEST(Jsonb, NumberTextsAreTheShortestThatReadBack) {
  // Short decimals (the common stored scores and amounts), values near the
  // ends of the fixed-notation range and around 15 significant digits, sums
  // that need 17 digits, and random bit patterns.
  std::vector<double> values = {0.1 + 0.2, 1e-5, 0.000010000000000000001, 9.99999e-6, 999999999999999.9,
                                999999999999999.0, 1e15 - 0.5, 123456789012345.6, 12345678901234.56,
                                0.30000000000000004, 2.5e-5, 4503599627370495.5, 1.0 / 3, 2.0 / 3, 100.25};
  for (int i = 1; i < 20000; i += 7) {
    values.push_back(i / 10.0);
    values.push_back(i / 1000.0);
    values.push_back(-i / 100.0);
    values.push_back(i * 1.1);
  }
  // A fixed starting state makes every run test the same values. The multiplication wraps modulo
  // 2^64, which unsigned arithmetic defines.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double d = std::bit_cast<double>(state);
    // Random bits can spell infinity or NaN, which have no JSON number text.
    if (std::isfinite(d)) values.push_back(d);
    // The shift leaves 44 bits, so these values run up to about 1.76 million, a range that raw bit
    // patterns seldom hit.
    values.push_back(static_cast<double>(state >> 20) / 1e7);
  }
  // Significant digits of a text: no sign, point, exponent, leading or trailing zeros.
  auto significant = [](std::string_view t) {
    // Without an exponent the search returns npos, and substr then keeps the whole text.
    t = t.substr(0, t.find_first_of("eE"));
    std::string d;
    for (char c : t)
      if (c >= '0' && c <= '9') d.push_back(c);
    // A zero has no nonzero digit, so the search gives npos; min cuts that to the size and the
    // string ends up empty for both texts.
    d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
    while (!d.empty() && d.back() == '0') d.pop_back();
    return d;
  };
  for (double d : values) {
    const std::string text = json_number_text_from_double(d);
    char buf[64];
    // Called without a precision, to_chars writes the fewest digits that read back to the same
    // double, which makes it the reference for length.
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string shortest(buf, r.ptr);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    // Comparing digits alone lets 100.0 match 1e+02, as both reduce to 1. The strtod check above
    // covers the magnitude and sign that this one ignores.
    EXPECT_EQ(significant(text), significant(shortest)) << text << " vs " << shortest;
  }
}

TEST(Jsonb, UnsupportedNumber) {
  EXPECT_EQ(enc(J("1e400")), "error: unsupported number: 1e400");
  EXPECT_EQ(enc(J("[1,-1e400]")), "error: unsupported number: -1e400");
  // A number node can be built from arbitrary text, bypassing the reader, so the encoder has to
  // validate it. The word inf needs refusing too, although common number parsers accept it.
  EXPECT_EQ(enc(JsonValue::number("abc")), "error: unsupported number: abc");
  EXPECT_EQ(enc(JsonValue::number("inf")), "error: unsupported number: inf");
}

TEST(Jsonb, DecodingFormsAndErrors) {
  // Null and booleans ignore their length value but still consume its bytes, so 0C 05 is a
  // complete null. An integer may state its length, 38, or leave it zero. In 72 51 61 the payload
  // ends after the key, so the missing value is reported as empty. When a key repeats, the later
  // value wins.
  struct Case {
    const char* hex;
    const char* result;
  } cases[] = {
      {"38 05 00 00 00 00 00 00 00", "5"},
      {"03", "null"},
      {"0C 05", "null"},
      {"1F 00 00 00 00 00 00 00 00", "true"},
      {"80", "error: invalid JSONB type tag"},
      {"5C", "error: truncated JSONB header"},
      {"5F 01 00", "error: truncated JSONB header"},
      {"53 61 62", "error: JSONB payload truncated"},
      {"71 30", "error: JSONB payload truncated"},
      {"72 10 10", "error: JSONB object key not string"},
      {"72 51 61", "error: empty JSONB"},
      {"00 00", "error: trailing bytes in JSONB"},
      {"", "error: empty JSONB"},
      {"52 C3 28", "error: JSONB string not UTF-8"},
      {"40 00 00 00 00 00 00 F0 7F", "error: non-finite JSONB number"},
      {"40 00 00 00 00 00 00 F8 7F", "error: non-finite JSONB number"},
      {"76 51 62 00 51 61 10", R"({"a":true,"b":null})"},
      {"76 51 61 00 51 61 10", R"({"a":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dec(c.hex), c.result) << c.hex;
  // Unsorted keys decode into key order and re-encode sorted.
  EXPECT_EQ(enc(*decode_jsonb(hex_bytes("76 51 62 00 51 61 10"))), "76 51 61 10 51 62 00");
}

TEST(Jsonb, DepthLimit) {
  // 127 nested arrays round-trip; a 128th level in crafted bytes is refused
  // before the decoder recurses further.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(encode_jsonb_uninterruptible(J(ok), out));
  ASSERT_TRUE(decode_jsonb(out));
  // Starts from an empty array, so 200 wraps make 201 levels.
  std::vector<std::uint8_t> nested = {0x60};
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> outer;
    // A header needs its payload's size, so nesting is built from the inside out.
    write_jsonb_header(JsonbType::Array, nested.size(), outer);
    outer.insert(outer.end(), nested.begin(), nested.end());
    nested.swap(outer);
  }
  EXPECT_EQ(decode_jsonb(nested).error().text_field(), "JSONB nesting exceeds 127 levels");
  JsonValue tree = JsonValue::array();
  // One array plus 127 wraps is 128 levels. The tree is built directly because the reader would
  // refuse such text itself.
  for (int i = 0; i < 127; ++i) tree = JsonValue::array({std::move(tree)});
  // Clears the bytes of the earlier successful encode, so that the emptiness check below shows the
  // refused call left nothing behind.
  out.clear();
  EXPECT_EQ(encode_jsonb_uninterruptible(tree, out).error().text_field(), "JSONB nesting exceeds 127 levels");
  EXPECT_TRUE(out.empty());
}

TEST(Jsonb, RoundTrips) {
  // The numbers are spelled the way the decoder prints them, otherwise the text comparison would
  // fail on spelling alone. The last document has an empty key and a key with a NUL inside, and
  // both must survive.
  const char* docs[] = {
      R"({"name":"Ada","tags":["x","y"],"n":{"deep":[1,2.5,-3,null,true,false]},"empty":{},"e2":[]})",
      R"([1,"two",3.25,{"k":"v"},[[]]])",
      R"("just a string with \"quotes\" and \\ and é")",
      R"(12345678901234567)",
      R"({"":0,"a\u0000b":1})",
  };
  for (const char* d : docs) {
    JsonValue v = J(d);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_jsonb_uninterruptible(v, bytes)) << d;
    auto back = decode_jsonb(bytes);
    ASSERT_TRUE(back) << d;
    EXPECT_EQ(compact(*back), compact(v)) << d;
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(encode_jsonb_uninterruptible(*back, again));
    EXPECT_EQ(again, bytes) << d;
    // The interruptible writer produces the same bytes.
    core::CancelToken token;
    InterruptCheck check(&token);
    std::vector<std::uint8_t> third;
    ASSERT_TRUE(encode_jsonb(v, third, check));
    EXPECT_EQ(third, bytes);
  }
}

TEST(Jsonb, DecodeNodeWithOffsetAndCancellation) {
  // The node sits between two other bytes: it starts at offset 1 and ends at 4. The offset must
  // finish at exactly 4, leaving the neighbours unread.
  auto bytes = hex_bytes("10 62 10 00 20");
  InterruptCheck none;
  std::size_t off = 1;
  auto v = decode_jsonb_node(bytes, 4, off, none);
  ASSERT_TRUE(v);
  EXPECT_EQ(compact(*v), "[true,null]");
  EXPECT_EQ(off, 4u);
  core::CancelToken token;
  token.cancel();
  InterruptCheck dead(&token);
  std::vector<std::uint8_t> big;
  ASSERT_TRUE(encode_jsonb_uninterruptible(JsonValue::string(std::string(9000, 'a')), big));
  off = 0;
  EXPECT_TRUE(decode_jsonb_node(big, big.size(), off, dead).error().is_interrupted());
  std::vector<std::uint8_t> out;
  // The earlier check has already been used, so the encoder gets its own.
  InterruptCheck dead2(&token);
  EXPECT_TRUE(encode_jsonb(J(R"({"a":1})"), out, dead2).error().is_interrupted());
}

TEST(Jsonb, RejectNulInStrings) {
  InterruptCheck c;
  EXPECT_EQ(err(reject_nul_in_json_strings(J(R"({"a":"x\u0000y"})"), c)),
            "invalid value: unsupported Unicode escape sequence \\u0000");
  // Keys are checked as well as values. The encoder accepts NULs, so this function has to be
  // called separately wherever they are not allowed.
  EXPECT_FALSE(reject_nul_in_json_strings(J(R"({"a\u0000":1})"), c));
  EXPECT_TRUE(reject_nul_in_json_strings(J(R"({"a":["x","y"]})"), c));
}

TEST(Jsonb, HeaderReader) {
  auto h = read_jsonb_header(hex_bytes("5D 00 01") /* 256 declared, none present */);
  EXPECT_EQ(err(h), "invalid value: JSONB payload truncated");
  // The 99 lies past the node and must be ignored: one header byte plus two of payload gives a
  // span of 3.
  auto bytes = hex_bytes("62 10 00 99");
  auto ok = read_jsonb_header(bytes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->type, JsonbType::Array);
  EXPECT_EQ(ok->payload_len, 2u);
  EXPECT_EQ(*jsonb_node_span(bytes), 3u);
}

}  // namespace
}  // namespace quorvel::sql
