// UTF-8 validation and the escaping of invalid bytes in message texts.
#include <gtest/gtest.h>

#include <string>

#include "sql/values/utf8.h"

namespace quorvel::sql {
namespace {

TEST(Utf8, InvalidBytesAreEscapedAndValidTextKept) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"E'\xFF'", "E'\\xFF'"},
      {"a\x80" "b", "a\\x80b"},                          // stray continuation byte
      {"\xC3", "\\xC3"},                                  // sequence cut at the end
      {"\xE2\x82" "x", "\\xE2\\x82x"},                    // cut in the middle
      {"\xC0\xAF", "\\xC0\\xAF"},                         // overlong
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                // surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},       // beyond U+10FFFF
      {"\\xFF", "\\xFF"},                                 // an already escaped text is text
  };
  for (const auto& c : cases) {
    const std::string got = escape_invalid_utf8(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_TRUE(is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()))) << got;
    EXPECT_EQ(is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(c.in.data()), c.in.size())),
              c.in == c.out);
  }
}

}  // namespace
}  // namespace quorvel::sql
