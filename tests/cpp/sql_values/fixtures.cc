/*
 * Provides small fake parsers and renderers for JSON, full-text and date-time values, and installs
 * them for as long as a FakeSeams object lives. The functions are grouped into three constant
 * tables of function pointers; the constructor registers the address of each table and the
 * destructor registers null in its place. Code that reaches these seams therefore has to run
 * between the two. The accepted grammar is deliberately narrow, and expected results in the tests
 * depend on its exact output.
 */
#include "fixtures.h"

#include <charconv>
#include <cstring>

namespace quorvel::sql::testing {

namespace {

// JSON stand-in: accepts texts that start with '{' or '[' and end with the
// matching bracket, or a number. JSONB of a text is 0x70 (empty object) or an
// integer node; the rendering of 0x70 is "{}"; 0x00 is invalid ("trailing").
SqlStatus fake_validate(std::string_view t, const core::CancelToken* cancel) {
  // Cancellation is tested before the text is looked at, so a cancelled call reports that even
  // when the input is also bad.
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  std::string_view s = t;
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // The length test keeps front() and back() off an empty view. Just the outer brackets are
  // examined: "{bad" fails for want of a closing brace, while "{bad}" would pass.
  if (s.size() >= 2 && ((s.front() == '{' && s.back() == '}') || (s.front() == '[' && s.back() == ']'))) return {};
  return fail_invalid("invalid JSON: bad input");
}
// Each accepted text becomes the same byte, so a round trip through fake_jsonb_text gives "{}"
// even for "[]".
SqlResult<Value> fake_to_jsonb(std::string_view t, const core::CancelToken* cancel) {
  if (auto ok = fake_validate(t, cancel); !ok) return std::unexpected(ok.error());
  const std::uint8_t b = 0x70;
  return Value::jsonb(std::span<const std::uint8_t>(&b, 1));
}
SqlResult<std::string> fake_jsonb_text(std::span<const std::uint8_t> b, const core::CancelToken* cancel) {
  if (core::cancelled(cancel)) return sql_fail(SqlError::interrupted());
  if (b.size() == 1 && b[0] == 0x70) return std::string("{}");
  return fail_invalid("trailing bytes in JSONB");
}

// TSVECTOR entries: u8 lexeme length, lexeme, u8 position count, u16 positions.
SqlStatus fake_next_lexeme(std::span<const std::uint8_t> v, std::size_t& off, TsLexemeEntry& e) {
  if (off >= v.size()) return fail_invalid("truncated tsvector entry");
  const std::size_t n = v[off];
  // An entry needs its length byte, n lexeme bytes and a count byte before the count may be read.
  // For 03 63 61 74 01 02 00 at offset 0, n is 3, the count 1 is at index 4, the position reads
  // low byte first as 2, and the offset moves on to 7.
  if (off + 1 + n + 1 > v.size()) return fail_invalid("truncated tsvector entry");
  e.lexeme = v.subspan(off + 1, n);
  std::size_t p = off + 1 + n;
  const std::size_t np = v[p++];
  if (p + 2 * np > v.size()) return fail_invalid("truncated tsvector entry");
  e.positions.clear();
  for (std::size_t i = 0; i < np; ++i) e.positions.push_back(static_cast<std::uint16_t>(v[p + 2 * i] | (v[p + 2 * i + 1] << 8)));
  // The offset advances on success alone, so a failed call leaves it at the start of the bad
  // entry.
  off = p + 2 * np;
  return {};
}
SqlResult<std::string> fake_tsquery(std::span<const std::uint8_t> b, const core::CancelToken*) {
  if (b.size() == 1 && b[0] == 1) return std::string("'cat'");
  return fail_invalid("bad tsquery");
}

// Dates as "YYYY-MM-DD" (days from civil), times as "HH:MM:SS", timestamps as
// a date, intervals as "N days".
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. For 2024-01-01, y becomes 2023,
  // era 5, yoe 23, doy 306 and doe 8706, so the result is 5 * 146097 + 8706 - 719468 = 19723.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
bool num(std::string_view s, int& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // Requiring the parse to end at the end of the text rejects trailing characters such as in "1x".
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
SqlResult<std::int32_t> fake_date(std::string_view s) {
  int y, m, d;
  // The length is tested first, so the fixed indexes that follow stay within the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !num(s.substr(0, 4), y) || !num(s.substr(5, 2), m) ||
      !num(s.substr(8, 2), d)) {
    return sql_fail(SqlError::invalid_date_literal(std::string(s)));
  }
  return static_cast<std::int32_t>(days_from_civil(y, m, d));
}
SqlResult<std::int64_t> fake_time(std::string_view s) {
  int h, m, sec;
  if (s.size() != 8 || !num(s.substr(0, 2), h) || !num(s.substr(3, 2), m) || !num(s.substr(6, 2), sec)) {
    return sql_fail(SqlError::invalid_time_literal(std::string(s)));
  }
  return (static_cast<std::int64_t>(h) * 3600 + m * 60 + sec) * 1000000;
}
SqlResult<std::int64_t> fake_timestamp(std::string_view s) {
  // substr shortens itself when the text is under 10 characters, and fake_date then rejects it.
  auto d = fake_date(s.substr(0, 10));
  if (!d) return sql_fail(SqlError::invalid_timestamp_literal(std::string(s)));
  std::int64_t t = static_cast<std::int64_t>(*d) * 86400000000LL;
  // 19 characters are a date, one separator and an 8-character time.
  if (s.size() == 19) {
    auto tod = fake_time(s.substr(11));
    if (!tod) return sql_fail(SqlError::invalid_timestamp_literal(std::string(s)));
    t += *tod;
  } else if (s.size() != 10) {
    return sql_fail(SqlError::invalid_timestamp_literal(std::string(s)));
  }
  return t;
}
SqlResult<Interval> fake_interval(std::string_view s) {
  int n;
  auto sp = s.find(' ');
  if (sp == std::string_view::npos || s.substr(sp + 1) != "days" || !num(s.substr(0, sp), n)) {
    return sql_fail(SqlError::invalid_interval_literal(std::string(s)));
  }
  return Interval{0, n, 0};
}

// The tables have static storage, so the registered pointers stay valid for the whole life of a
// FakeSeams object.
const JsonSeam kJson{fake_validate, fake_to_jsonb, fake_jsonb_text};
const FullTextSeam kFts{fake_next_lexeme, fake_tsquery};
const DateTimeSeam kDateTime{fake_time, fake_date, fake_timestamp, fake_interval};

}  // namespace

FakeSeams::FakeSeams() {
  register_json_seam(&kJson);
  register_full_text_seam(&kFts);
  register_date_time_seam(&kDateTime);
}
FakeSeams::~FakeSeams() {
  register_json_seam(nullptr);
  register_full_text_seam(nullptr);
  register_date_time_seam(nullptr);
}

}  // namespace quorvel::sql::testing
