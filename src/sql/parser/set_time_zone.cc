// SET TIME ZONE / SET timezone values: DEFAULT, LOCAL, a zone name, a number
// of hours or an INTERVAL, with numeric offsets computed exactly to the second.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "sql/parser/convert.h"
#include "sql/parser/convert_expr.h"
#include "sql/parser/placement.h"

namespace quorvel::sql {
namespace {

// The fixed-offset zone range of the date-time code: -15:59:59 .. +15:59:59.
SqlStatus check_fixed_offset(std::int32_t seconds) {
  // Both ends are inclusive: 57599 is 15*3600 + 59*60 + 59. Anything past them falls through to
  // the error text below.
  if (seconds >= -57599 && seconds <= 57599) return {};
  // Widened to 64 bits before negating, since the smallest 32-bit value has no positive
  // counterpart. The sign is printed separately, so -57600 reads "-16:00" and 57661 reads
  // "+16:01:01", with seconds added only when they are not zero.
  std::int64_t a = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  std::string off = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  if (a % 60 != 0) off += fmt::format(":{:02}", a % 60);
  return std::unexpected(SqlError::invalid_timezone(
      fmt::format("UTC offset {} is outside PostgreSQL's -15:59:59..+15:59:59 range", off)));
}

// An empty view counts as all digits, so callers test for emptiness themselves where a digit is
// required.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Exact decimal product of a digit string and a small factor.
std::string multiply_decimal(std::string_view digits, unsigned factor) {
  // Works from the last digit to the first and expects digits only. For "55" times 3600, the right
  // 5 gives 18000 (write 0, carry 1800), the left 5 gives 19800 (write 0, carry 1980), and the
  // remaining carry is put in front, making "198000".
  std::string out(digits.size(), '0');
  unsigned long long carry = 0;
  for (std::size_t i = digits.size(); i-- > 0;) {
    unsigned long long v = static_cast<unsigned long long>(digits[i] - '0') * factor + carry;
    out[i] = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry) {
    out.insert(out.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
  return out;
}

}  // namespace

// Works on decimal text rather than floating point, so no rounding enters. "5.5" becomes digits
// "55" with scale 1; times 3600 that is "198000", and dropping one digit leaves 19800 seconds.
// Fractions of a second are cut off, not rounded.
SqlResult<TimezoneSpec> parse_numeric_offset_hours(std::string_view text) {
  auto invalid = [&] {
    return std::unexpected(SqlError::invalid_timezone(fmt::format("{}: invalid numeric offset", text)));
  };
  auto out_of_range = [&] {
    return std::unexpected(SqlError::invalid_timezone(fmt::format("{}: numeric offset is out of range", text)));
  };
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::int64_t exponent = 0;
  if (std::size_t e = t.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view ex = t.substr(e + 1);
    t = t.substr(0, e);
    bool exp_negative = false;
    if (!ex.empty() && (ex.front() == '+' || ex.front() == '-')) {
      exp_negative = ex.front() == '-';
      ex.remove_prefix(1);
    }
    if (ex.empty() || !all_digits(ex)) return invalid();
    // Accumulated negatively so that the full signed range is reachable.
    std::int64_t v = 0;
    for (char c : ex) {
      int d = c - '0';
      // Tests before multiplying that v * 10 - d still fits. With v at -922337203685477580 a digit
      // 8 lands exactly on the minimum and passes, while 9 is refused.
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return invalid();
      v = v * 10 - d;
    }
    if (!exp_negative) {
      // The minimum has no positive counterpart, so it must be refused before the sign is flipped.
      if (v == std::numeric_limits<std::int64_t>::min()) return invalid();
      v = -v;
    }
    if (v == std::numeric_limits<std::int64_t>::max()) return invalid();
    exponent = v;
  }
  std::string_view int_part = t, frac_part;
  if (std::size_t dot = t.find('.'); dot != std::string_view::npos) {
    int_part = t.substr(0, dot);
    frac_part = t.substr(dot + 1);
  }
  // One side of the point may be empty, so "5." and ".5" pass but "." does not. A second point
  // stays in frac_part and fails the digit test.
  if ((int_part.empty() && frac_part.empty()) || !all_digits(int_part) || !all_digits(frac_part)) return invalid();
  std::string digits = std::string(int_part) + std::string(frac_part);
  std::size_t first = digits.find_first_not_of('0');
  // Zero is settled before the exponent is applied, so "0e99" is offset 0 and not out of range.
  if (first == std::string::npos) return TimezoneSpec{TimezoneSpec::OffsetSeconds{0}};
  // With leading zeros gone the product starts with a nonzero digit, which lets the length test
  // below stand for its magnitude.
  digits.erase(0, first);

  std::int64_t scale = 0;
  // The scale is how many trailing digits of the product lie behind the decimal point. Subtracting
  // a hugely negative exponent can overflow, hence the checked form.
  if (__builtin_sub_overflow(static_cast<std::int64_t>(frac_part.size()), exponent, &scale)) return out_of_range();
  std::string product = multiply_decimal(digits, 3600);
  std::string seconds_digits;
  if (scale <= 0) {
    std::uint64_t zeros = static_cast<std::uint64_t>(-(scale + 1)) + 1;  // |scale| without overflow
    // Ten digits are enough for any 32-bit value. Testing zeros by itself first also keeps a huge
    // exponent from wrapping the sum or allocating a huge string. "1e1" has product "3600" and one
    // zero, giving 36000.
    if (zeros > 10 || product.size() + zeros > 10) return out_of_range();
    seconds_digits = product + std::string(zeros, '0');
  } else {
    std::uint64_t drop = static_cast<std::uint64_t>(scale);
    // Dropping digits truncates the magnitude, and because the sign is applied later, both signs
    // round toward zero. "0.0001" has product "3600" and drops four digits, which leaves "0".
    seconds_digits = drop >= product.size() ? std::string("0") : product.substr(0, product.size() - drop);
  }
  std::int64_t seconds = 0;
  for (char c : seconds_digits) {
    int d = c - '0';
    // A long fraction is not held to ten digits by the branch above, so the accumulation needs its
    // own overflow test.
    if (seconds > (std::numeric_limits<std::int64_t>::max() - d) / 10) return out_of_range();
    seconds = seconds * 10 + d;
  }
  if (negative) seconds = -seconds;
  // Must come before the cast to 32 bits, or a large value could wrap into the accepted zone
  // range.
  if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max())
    return out_of_range();
  if (auto ok = check_fixed_offset(static_cast<std::int32_t>(seconds)); !ok) return std::unexpected(ok.error());
  return TimezoneSpec{TimezoneSpec::OffsetSeconds{static_cast<std::int32_t>(seconds)}};
}

SqlResult<TimezoneSpec> convert_set_time_zone_value(const ast::Expr& value) {
  using K = ast::Expr::Kind;
  switch (value.kind) {
    case K::Identifier: {
      const std::string& name = value.ident.value;
      if (ascii_eq_ignore_case(name, "default")) return TimezoneSpec{TimezoneSpec::Default{}};
      if (ascii_eq_ignore_case(name, "local")) return TimezoneSpec{TimezoneSpec::Local{}};
      // Any other identifier is passed on as a zone name without checking here that such a zone
      // exists.
      return TimezoneSpec{TimezoneSpec::Named{name}};
    }
    case K::Literal:
      if (value.lit.kind == ast::LitKind::Number) return parse_numeric_offset_hours(value.lit.text);
      // Quoted text is always a name: 'default' or '5' in quotes is treated neither as a keyword
      // nor as an hour count.
      if (value.lit.kind == ast::LitKind::SingleQuoted) return TimezoneSpec{TimezoneSpec::Named{value.lit.text}};
      return TimezoneSpec{TimezoneSpec::Named{ast::to_sql(value)}};
    case K::UnaryOp: {
      const ast::Expr& operand = *value.a;
      if (operand.kind == K::Literal && operand.lit.kind == ast::LitKind::Number) {
        if (value.op == "+") return parse_numeric_offset_hours(operand.lit.text);
        // The sign is put back into the text so that the parser applies it and its error messages
        // show it.
        if (value.op == "-") return parse_numeric_offset_hours("-" + operand.lit.text);
        return parse_failure(
            fmt::format("SET TIME ZONE expects a signed numeric offset, got: {}", ast::to_sql(operand)));
      }
      return parse_failure(
          fmt::format("SET TIME ZONE expects a numeric offset after {}, got: {}", value.op, ast::to_sql(operand)));
    }
    case K::Interval: {
      auto lit = convert_interval_expr(value);
      if (!lit) return std::unexpected(lit.error());
      Interval iv = lit->get_if<Expr::Literal>()->value.as_interval();
      // Only the micros part feeds the offset, so an interval with months or days is refused
      // rather than having them ignored.
      if (iv.months != 0 || iv.days != 0)
        return std::unexpected(SqlError::invalid_timezone("time zone intervals cannot contain months or days"));
      std::int64_t seconds = iv.micros / 1000000;  // truncates toward zero
      // Guards the narrowing cast: 4294967296 seconds would otherwise become 0 and pass the zone
      // range check.
      if (seconds < std::numeric_limits<std::int32_t>::min() || seconds > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(SqlError::invalid_timezone("time zone interval is out of range"));
      if (auto ok = check_fixed_offset(static_cast<std::int32_t>(seconds)); !ok) return std::unexpected(ok.error());
      return TimezoneSpec{TimezoneSpec::OffsetSeconds{static_cast<std::int32_t>(seconds)}};
    }
    default:
      return parse_failure(fmt::format(
          "SET TIME ZONE expects DEFAULT, LOCAL, a string literal, or an identifier, got: {}", ast::to_sql(value)));
  }
}

SqlResult<TimezoneSpec> convert_set_time_zone(const ast::Expr& value) { return convert_set_time_zone_value(value); }

}  // namespace quorvel::sql
