// SET work_memory values: DEFAULT, a whole number of bytes, or a size text
// with a unit ('64kB', '64MB', '2GB', '1TB'; units are powers of 1024).
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "sql/parser/convert.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {
namespace {

// Smaller limits would fail nearly every sort; larger than a signed 64-bit
// count would not survive the statistics and the Python layer.
constexpr std::uint64_t kMinWorkMemory = 64 * 1024;
constexpr std::uint64_t kMaxWorkMemory = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::unexpected<SqlError> refuse(std::string_view got) {
  return std::unexpected(SqlError::invalid_value(
      fmt::format("work_memory expects DEFAULT, a whole number of bytes, or a size with a unit kB, MB, GB or TB "
                  "such as '64MB', from 64kB to 9223372036854775807 bytes; got: {}",
                  got)));
}

// Digits as an unsigned count; none on an empty text, a non-digit or overflow.
std::optional<std::uint64_t> parse_digits(std::string_view t) {
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<unsigned>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "<digits>[blanks]<unit>" with a unit of kB, MB, GB or TB in any letter case.
std::optional<std::uint64_t> parse_size_text(std::string_view t) {
  while (!t.empty() && is_blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
  if (t.size() < 3) return std::nullopt;
  std::string_view unit = t.substr(t.size() - 2);
  std::string_view number = t.substr(0, t.size() - 2);
  while (!number.empty() && is_blank(number.back())) number.remove_suffix(1);
  if (unit[1] != 'b' && unit[1] != 'B') return std::nullopt;
  static constexpr std::array<char, 4> kPrefixes = {'k', 'm', 'g', 't'};
  unsigned shift = 0;
  for (std::size_t i = 0; i < kPrefixes.size(); ++i)
    if ((unit[0] | 0x20) == kPrefixes[i]) shift = 10 * static_cast<unsigned>(i + 1);
  if (shift == 0) return std::nullopt;
  auto count = parse_digits(number);
  if (!count || *count > (kMaxWorkMemory >> shift)) return std::nullopt;
  return *count << shift;
}

}  // namespace

SqlResult<std::optional<std::uint64_t>> convert_set_work_memory(const ast::Expr& value) {
  using K = ast::Expr::Kind;
  std::optional<std::uint64_t> bytes;
  if (value.kind == K::Identifier && ascii_eq_ignore_case(value.ident.value, "default"))
    return std::optional<std::uint64_t>{};
  if (value.kind == K::Literal && value.lit.kind == ast::LitKind::Number) bytes = parse_digits(value.lit.text);
  else if (value.kind == K::Literal && value.lit.kind == ast::LitKind::SingleQuoted)
    bytes = parse_size_text(value.lit.text);
  if (!bytes || *bytes < kMinWorkMemory || *bytes > kMaxWorkMemory) return refuse(ast::to_sql(value));
  return bytes;
}

}  // namespace quorvel::sql
