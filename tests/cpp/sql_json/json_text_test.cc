/*
 * Fixes the behaviour of the JSON text layer: parsing into a tree, rendering the tree back, and
 * stopping part-way when a cancel flag is set. Parse failures are compared with their full
 * message, line and column, while successful parses are mostly rendered again and compared as
 * text. The interruptible calls take an InterruptCheck wrapped around a token, and the tests make
 * a new check for each call so that no earlier step count affects the outcome.
 */
#include <gtest/gtest.h>

#include <string>

#include "sql/json/json.h"
#include "test_util.h"

namespace quorvel::sql {
namespace {
using testing::compact;
using testing::err;
using testing::J;

TEST(JsonReader, MessagesWithLineAndColumn) {
  // Columns start at 1 and restart after a newline. An unexpected character reports its own
  // column, so "[1 2]" fails at 4, where the 2 stands. Input that ends early reports the last
  // character read, so "[1" gives 2 and empty text gives 0.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, 2] x", "trailing characters at line 1 column 8"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"'a'", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"[-a]", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\ude00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83d\"", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"{\n\"a\" :\n  tx}", "expected ident at line 3 column 4"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_text(c.text);
    // Reading error() needs a failed parse, so an input that is accepted by mistake ends the test
    // here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is(SqlError::Kind::InvalidValue));
    // text_field leaves out the "invalid value: " prefix that the full text has, as the check
    // after the loop shows.
    EXPECT_EQ(r.error().text_field(), std::string("invalid JSON: ") + c.message) << c.text;
  }
  EXPECT_EQ(err(parse_json_text("")), "invalid value: invalid JSON: EOF while parsing a value at line 1 column 0");
}

TEST(JsonReader, NestingLimit) {
  // The limit is 127 open containers. In the deeper text it is the 128th bracket that fails, which
  // is why the column is 128.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json_text(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_json_text(deep).error().text_field(), "invalid JSON: recursion limit exceeded at line 1 column 128");
  // Each level is five characters, so the 128th brace stands at column 636. The text is also
  // unclosed, so getting the limit error proves that it is raised before the end of input is
  // reached.
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_NE(parse_json_text(objs).error().text_field().find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, NumbersKeepTheirText) {
  // The reader keeps digits and exponent as typed, so values beyond 64 bits lose nothing. The one
  // rewrite in the table is the integer -0, which becomes 0; -0.0 keeps its sign.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1.0", "1.0"},
      {"1e2", "1e2"},
      {"1E+02", "1E+02"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"0.000000000000000000000000001", "0.000000000000000000000000001"},
  };
  for (const auto& c : cases) {
    auto v = parse_json_text(c.in);
    ASSERT_TRUE(v) << c.in;
    ASSERT_EQ(v->kind(), JsonValue::Number);
    EXPECT_EQ(v->number_text(), c.out);
    EXPECT_EQ(compact(*v), c.out);
  }
}

TEST(JsonReader, ObjectsSortKeysBytewiseAndLaterDuplicatesWin) {
  // Sorting and duplicates work together: the two a members collapse to the later one, 3, and then
  // come before b.
  EXPECT_EQ(compact(J(R"({"b":1,"a":2,"a":3})")), R"({"a":3,"b":1})");
  // Order goes by byte value, so capital B precedes a, and a shorter key precedes a longer one
  // that starts with it.
  EXPECT_EQ(compact(J(R"({"ab":1,"b":2,"a":3,"B":4})")), R"({"B":4,"a":3,"ab":1,"b":2})");
  // Bytes compare unsigned: a non-ASCII key sorts after every ASCII key.
  EXPECT_EQ(compact(J(R"({"é":1,"z":2})")), R"({"z":2,"é":1})");
  EXPECT_EQ(J(R"({"a":1,"a":2})").as_object().size(), 1u);
}

TEST(JsonReader, StringsAndScalars) {
  // The two escapes are halves of one surrogate pair and must join into a single four-byte UTF-8
  // character, not two separate ones.
  auto pair = J(R"("\ud83d\ude00")");
  EXPECT_EQ(pair.as_string(), "\xF0\x9F\x98\x80");
  auto nul = J(R"("a\u0000b")");
  // The length 3 is passed explicitly because the expected string has a NUL in the middle, where a
  // plain literal would stop.
  EXPECT_EQ(nul.as_string(), std::string("a\0b", 3));
  EXPECT_EQ(J(R"("\"\\\/\b\f\n\r\t")").as_string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(J(" [1, 2] ").as_array().size(), 2u);
  EXPECT_EQ(compact(J("42")), "42");
  EXPECT_EQ(compact(J("null")), "null");
  EXPECT_EQ(compact(J("\"x\"")), "\"x\"");
  EXPECT_EQ(J("\"é\"").as_string(), "é");
}

TEST(JsonReader, CancellationFlag) {
  core::CancelToken token;
  token.cancel();
  // The token is cancelled before the first read, so even this seven-character text must report
  // interruption.
  InterruptCheck check(&token);
  auto r = parse_json_text("[1,2,3]", check);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  // No text is read, so the flag is never looked at.
  InterruptCheck check2(&token);
  EXPECT_EQ(parse_json_text("", check2).error().text_field(), "invalid JSON: EOF while parsing a value at line 1 column 0");
  // Interruption wins over a syntax error further on.
  InterruptCheck check3(&token);
  EXPECT_TRUE(parse_json_text("[1,", check3).error().is_interrupted());

  // An unset flag reads through chunk boundaries unchanged.
  core::CancelToken live;
  InterruptCheck check4(&live);
  // Both the long string and the long run of spaces are meant to span several polls. Lengths add
  // up to 2 + 20000 + 2 + 9000 + 4 = 29008, so an extra bracket at the end is column 29009, which
  // proves that polling does not disturb the position count.
  std::string big = "[\"" + std::string(20000, 'x') + "\"," + std::string(9000, ' ') + "1.5]";
  auto v = parse_json_text(big, check4);
  ASSERT_TRUE(v) << err(v);
  EXPECT_EQ(v->as_array()[0].as_string().size(), 20000u);
  EXPECT_EQ(v->as_array()[1].number_text(), "1.5");
  InterruptCheck check5(&live);
  EXPECT_EQ(parse_json_text(big + "]", check5).error().text_field(),
            "invalid JSON: trailing characters at line 1 column 29009");
}

TEST(JsonRender, CompactAndPretty) {
  // Pretty output indents by two spaces per level but keeps empty containers on one line.
  auto v = J(R"({"b":[],"a":{}})");
  EXPECT_EQ(render_json_text(v, false), R"({"a":{},"b":[]})");
  EXPECT_EQ(render_json_text(v, true), "{\n  \"a\": {},\n  \"b\": []\n}");
  EXPECT_EQ(render_json_text(J(R"({"a":[1,2],"b":{}})"), true),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  // Scalars and empty containers have nothing to indent, so both modes must agree.
  for (const char* s : {"42", "\"x\"", "null", "[]", "{}"}) {
    EXPECT_EQ(render_json_text(J(s), true), s);
    EXPECT_EQ(render_json_text(J(s), false), s);
  }
}

TEST(JsonRender, StringEscapes) {
  // Quotes, backslashes and control characters are escaped. The slash, byte 7F and multi-byte
  // UTF-8 pass through as they are.
  std::string s = "\"\\/\t\x01\x7F\xC3\xA9";
  std::string out;
  write_json_string(out, s);
  EXPECT_EQ(out, "\"\\\"\\\\/\\t\\u0001\x7F\xC3\xA9\"");
  out.clear();
  // The length 6 keeps the trailing NUL in the input. Five of the controls show the two forms: b,
  // f, n and r have short escapes, 1f and 0 take lowercase four-digit hex.
  write_json_string(out, std::string("\b\f\n\r\x1f\0", 6));
  EXPECT_EQ(out, "\"\\b\\f\\n\\r\\u001f\\u0000\"");
}

TEST(JsonRender, CancellationFlag) {
  core::CancelToken token;
  InterruptCheck live(&token);
  auto v = J(R"({"a":[1,"x"]})");
  EXPECT_EQ(*render_json_text(v, false, live), R"({"a":[1,"x"]})");
  token.cancel();
  // A new check after cancelling starts from a clean count, so the result depends on the flag
  // alone.
  InterruptCheck dead(&token);
  EXPECT_TRUE(render_json_text(v, true, dead).error().is_interrupted());
}

TEST(JsonStringCopy, PollsPerChunk) {
  core::CancelToken token;
  InterruptCheck check(&token);
  // Long enough to be copied in more than one piece, so the equality shows that no byte is lost or
  // repeated between pieces.
  std::string big(20000, 'q');
  EXPECT_EQ(*copy_json_string(big, check), big);
  token.cancel();
  InterruptCheck dead(&token);
  EXPECT_EQ(*copy_json_string("", dead), "");  // nothing to copy, no poll
  // One byte is already enough to trigger a poll, unlike the empty string above.
  EXPECT_TRUE(copy_json_string("a", dead).error().is_interrupted());
}

TEST(InterruptCheck, TickReadsTheFlagEvery256Steps) {
  core::CancelToken token;
  token.cancel();
  InterruptCheck check(&token);
  // The token is cancelled from the start, yet the first 255 ticks succeed: a tick counts and
  // looks at the flag on each 256th call. Code that relies on ticks alone may therefore run that
  // many steps after a cancel.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(check.tick()) << i;
  EXPECT_FALSE(check.tick());  // tick 256
  // Without a token there is nothing to read, so the count can pass 256 and beyond without
  // stopping.
  InterruptCheck none;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(none.tick());
}

}  // namespace
}  // namespace quorvel::sql
