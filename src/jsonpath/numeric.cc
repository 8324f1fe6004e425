/*
 * Does exact arithmetic on decimal numbers held as text, and reads integer and double text beside
 * it. Decimal::parse turns text into a digit string, a point position and a display scale; an
 * operation then takes both operands as integer digit strings, computes on those by hand or
 * through GMP, and finish renders the result back to text. Bad text, division by zero and results
 * past the digit or scale limits come back as an error value or nullopt. Decimal::make drops
 * leading zeros and the sign of zero, and the comparison, rounding and division-scale code rely on
 * that form.
 */
#include "jsonpath/numeric.h"

#include <gmp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "jsonpath/chars.h"

namespace quorvel::jsonpath {

namespace {

std::string_view trim_ascii(std::string_view s) noexcept {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// A character that is no digit gives 99, above every radix used here, so callers reject it with
// the same test that rejects a digit too large for the radix.
int digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// An arbitrary-precision integer, released with its scope.
struct Big {
  mpz_t v;
  Big() { mpz_init(v); }
  // Empty or unreadable digits give zero instead of an error, so callers pass digit strings they
  // have already checked.
  explicit Big(const std::string& digits, int base = 10) {
    mpz_init(v);
    if (digits.empty() || mpz_set_str(v, digits.c_str(), base) != 0) mpz_set_ui(v, 0);
  }
  ~Big() { mpz_clear(v); }
  // Copying is deleted because two copies would hold the same GMP storage and clear it twice.
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
  std::string str() const {
    // mpz_sizeinbase may count one digit too many and leaves out the sign and the terminating
    // null, hence the two extra bytes. The string is then cut at the null that GMP wrote.
    std::string s(mpz_sizeinbase(v, 10) + 2, '\0');
    mpz_get_str(s.data(), 10, v);
    s.resize(std::char_traits<char>::length(s.c_str()));
    return s;
  }
};

// Compares two unsigned digit strings.
int compare_magnitudes(std::string_view a, std::string_view b) {
  // find_first_not_of gives npos for an all-zero string, and min turns that into the full length,
  // so such a string becomes empty and equals another zero. With leading zeros gone the longer
  // string is the larger number: "007" against "12" compares "7" with "12" and gives -1.
  const std::size_t ia = std::min(a.find_first_not_of('0'), a.size());
  const std::size_t ib = std::min(b.find_first_not_of('0'), b.size());
  a.remove_prefix(ia);
  b.remove_prefix(ib);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Adds from the last digit backwards and reverses at the end. The loop goes on while a carry is
// left, which makes the extra leading digit: "95" + "7" pushes 2, 0 and 1, and reversed gives
// "102".
std::string add_magnitudes(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(std::max(a.size(), b.size()) + 1);
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int s = carry;
    if (i < a.size()) s += a[a.size() - 1 - i] - '0';
    if (i < b.size()) s += b[b.size() - 1 - i] - '0';
    out.push_back(static_cast<char>('0' + s % 10));
    carry = s / 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// a - b for a >= b.
std::string sub_magnitudes(std::string_view a, std::string_view b) {
  // The result has as many digits as a, so leading zeros can remain for Decimal::make to strip:
  // "102" - "7" gives "095". With a < b the last borrow would be lost and the digits would be
  // wrong, so callers compare the magnitudes first.
  std::string out;
  out.reserve(a.size());
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow;
    if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
    borrow = d < 0;
    if (d < 0) d += 10;
    out.push_back(static_cast<char>('0' + d));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// A decimal digit run with single underscores between digits. Appends the
// digits; false when an underscore is misplaced.
bool read_decimal_run(std::string_view t, std::size_t& pos, std::string& out) {
  // Starting at false refuses a leading underscore. When no digit stands at pos the result is
  // still true with nothing appended, so callers that need a digit check the string themselves.
  bool prev_digit = false;
  while (pos < t.size()) {
    const char c = t[pos];
    if (c >= '0' && c <= '9') {
      out.push_back(c);
      prev_digit = true;
      ++pos;
    } else if (c == '_') {
      if (!prev_digit || pos + 1 >= t.size() || t[pos + 1] < '0' || t[pos + 1] > '9') return false;
      prev_digit = false;
      ++pos;
    } else {
      break;
    }
  }
  return true;
}

std::expected<std::pair<Decimal, Decimal>, NumericError> parse_pair(std::string_view l, std::string_view r) {
  auto a = Decimal::parse(l);
  auto b = Decimal::parse(r);
  if (!a || !b) return std::unexpected(NumericError::InvalidNumber);
  return std::pair<Decimal, Decimal>(std::move(*a), std::move(*b));
}

// Last step of the arithmetic: `digits` is the result as an integer at `scale`, and may carry
// leading zeros. A scale above kMaxScale is tested before the narrowing cast to 32 bits, and an
// integer part that is too long fails in from_digit_values; both are reported as Overflow.
NumericResult finish(bool negative, std::string digits, std::int64_t scale) {
  if (scale > kMaxScale) return std::unexpected(NumericError::Overflow);
  auto d = Decimal::from_digit_values(negative, std::move(digits), static_cast<std::int32_t>(scale));
  if (!d) return std::unexpected(NumericError::Overflow);
  return d->render();
}

}  // namespace

std::optional<std::string> parse_radix_digits(std::string_view text, int radix) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // The next character must be a digit of the radix, so a doubled or trailing underscore
      // fails, while a leading one passes: after a 0x prefix, "_ff" reads as "ff".
      if (i + 1 < text.size() && digit_value(text[i + 1]) < radix) continue;
      return std::nullopt;
    }
    const int v = digit_value(c);
    if (v >= radix) return std::nullopt;
    out.push_back(static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Separates three outcomes: nullopt for text that is not an integer, a value within the bound, or
// `overflow` with the magnitude held at the bound. The digits are checked to the end before any
// are summed, so `overflow` implies well-formed text.
std::optional<IntegerText> parse_integer_text(std::string_view text, std::uint64_t positive_bound,
                                              std::uint64_t negative_bound) {
  std::string_view t = trim_ascii(text);
  if (t.empty()) return std::nullopt;
  IntegerText r;
  if (t.front() == '+' || t.front() == '-') {
    r.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int radix = 10;
  if (t.size() >= 2 && t[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X1F" and "0x1f" take the same branch.
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'b') radix = 2;
    if (p == 'o') radix = 8;
    if (p == 'x') radix = 16;
    if (radix != 10) t.remove_prefix(2);
  }
  auto digits = parse_radix_digits(t, radix);
  if (!digits) return std::nullopt;
  const std::uint64_t bound = r.negative ? negative_bound : positive_bound;
  for (char c : *digits) {
    const std::uint64_t v = static_cast<std::uint64_t>(digit_value(c));
    // The division tests the limit without computing a product that could wrap. For bound
    // 2147483647, magnitude 214748364 and next digit 8, (bound - 8) / 10 is 214748363, so the text
    // overflows; with the negative bound 2147483648 the quotient is 214748364 and the same digits
    // fit.
    if (r.magnitude > (bound - v) / static_cast<std::uint64_t>(radix) ||
        r.magnitude * static_cast<std::uint64_t>(radix) + v > bound) {
      r.overflow = true;
      r.magnitude = bound;
      return r;
    }
    r.magnitude = r.magnitude * static_cast<std::uint64_t>(radix) + v;
  }
  return r;
}

namespace {
std::optional<std::int64_t> bounded_integer(std::string_view text, std::uint64_t pos, std::uint64_t neg) {
  auto r = parse_integer_text(text, pos, neg);
  if (!r || r->overflow) return std::nullopt;
  // The negation is done in unsigned arithmetic, where it wraps: magnitude 9223372036854775808
  // becomes the smallest 64-bit value, which could not be reached by negating a positive signed
  // number.
  if (r->negative) return static_cast<std::int64_t>(0 - r->magnitude);
  return static_cast<std::int64_t>(r->magnitude);
}
}  // namespace

std::optional<std::int64_t> parse_i32_text(std::string_view text) {
  return bounded_integer(text, 2147483647ULL, 2147483648ULL);
}
std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  return bounded_integer(text, 9223372036854775807ULL, 9223372036854775808ULL);
}

// Tries the decimal form first and, if that does not cover the whole text, the hexadecimal form.
// Both scan the text by hand before std::from_chars, which keeps out words such as inf and nan
// that from_chars would accept.
std::optional<double> parse_double_text(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (t.empty()) return std::nullopt;
  // Decimal form: one '+' removed, then sign, digits with an optional point,
  // optional exponent.
  {
    std::string_view d = t;
    if (d.front() == '+') d.remove_prefix(1);
    std::string_view body = d;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      negative = body.front() == '-';
      body.remove_prefix(1);
    }
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
    }
    // Marks where the mantissa ends, so the zero tests below do not look at exponent digits: "0e5"
    // is zero although a 5 stands in it.
    const std::size_t mantissa_end = i;
    bool ok = int_digits + frac_digits > 0;
    if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t n = 0;
      while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++n;
      ok = n > 0;
    }
    if (ok && i == body.size()) {
      // strtod-like reading in the C locale, correctly rounded.
      std::string s(body);
      double x = 0;
      // from_chars does not depend on the locale and takes no leading plus, which is why it gets
      // the body with its sign already removed.
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
      if (p != s.data() + s.size()) return std::nullopt;
      if (ec == std::errc::result_out_of_range) {
        // Overflow, or an underflow: both refused unless the mantissa is zero.
        if (body.substr(0, mantissa_end).find_first_not_of("0.") == std::string_view::npos) {
          return negative ? -0.0 : 0.0;
        }
        return std::nullopt;
      }
      if (ec != std::errc() || !std::isfinite(x)) return std::nullopt;
      // A result of zero from a mantissa with a nonzero digit is an underflow, as for "1e-400",
      // and is refused so that a nonzero text does not turn into zero.
      if (x == 0 && body.substr(0, mantissa_end).find_first_not_of("0.") != std::string_view::npos) {
        return std::nullopt;
      }
      // The sign is put back here; "-0" therefore gives negative zero.
      return negative ? -std::fabs(x) : x;
    }
    // Words (inf, nan) and other texts fall through to the hexadecimal form.
  }
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.size() < 2 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return std::nullopt;
  t.remove_prefix(2);
  std::size_t i = 0, n = 0;
  while (i < t.size() && digit_value(t[i]) < 16) ++i, ++n;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && digit_value(t[i]) < 16) ++i, ++n;
  }
  if (n == 0) return std::nullopt;
  // from_chars with the hex format expects no 0x prefix, so the body is rebuilt without it and
  // with a lower-case 'p', which the underflow test searches for. "0x1.8p1" becomes "1.8p1", that
  // is 1.5 x 2 = 3.
  std::string body(t.substr(0, i));
  if (i < t.size() && (t[i] == 'p' || t[i] == 'P')) {
    ++i;
    std::size_t start = i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t e = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
    if (e == 0) return std::nullopt;
    body += 'p';
    body.append(t.substr(start, i - start));
  }
  if (i != t.size()) return std::nullopt;
  double x = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), x, std::chars_format::hex);
  if (p != body.data() + body.size()) return std::nullopt;
  if (ec != std::errc() || !std::isfinite(x)) return std::nullopt;
  if (x == 0 && body.substr(0, body.find('p')).find_first_not_of("0.") != std::string::npos) return std::nullopt;
  return negative ? -x : x;
}

// ---- Decimal

std::optional<Decimal> Decimal::make(bool negative, std::string digits, std::int64_t point, std::int32_t scale) {
  // Since the value is 0.d1d2... x 10^point, dropping a leading zero must lower point by one:
  // "0050" with point 2 becomes "50" with point 0, both 0.50. The integer limit is tested after
  // that, so leading zeros do not count towards it.
  Decimal d;
  const std::size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) {
    d.digits.assign(1, '0');
    d.point = 0;
    // Zero keeps its scale while losing its sign and position, so "-0.00" renders as "0.00".
    d.scale = scale;
    d.negative = false;
    return d;
  }
  point -= static_cast<std::int64_t>(nz);
  digits.erase(0, nz);
  if (point > kMaxIntegerDigits) return std::nullopt;
  d.digits = std::move(digits);
  d.point = point;
  d.scale = scale;
  d.negative = negative;
  return d;
}

// Reads either a prefixed binary, octal or hexadecimal integer, or a decimal with optional
// fraction and exponent. Surrounding ASCII space and a sign are accepted, and the whole text must
// be used up.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (t.empty()) return std::nullopt;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    const int radix = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
    if (radix != 0) {
      auto digits = parse_radix_digits(t.substr(2), radix);
      if (!digits) return std::nullopt;
      // The radix digits are converted through GMP to decimal ones: "0x1F" gives "31" with point 2
      // and scale 0.
      Big b(*digits, radix);
      std::string dec = b.str();
      if (static_cast<std::int64_t>(dec.size()) > kMaxIntegerDigits) return std::nullopt;
      const auto n = static_cast<std::int64_t>(dec.size());
      return make(negative, std::move(dec), n, 0);
    }
  }
  std::string digits;
  std::size_t pos = 0;
  if (!read_decimal_run(t, pos, digits)) return std::nullopt;
  // Both digit runs go into the same string, so the count taken here is what records where the
  // decimal point stood.
  const std::int64_t int_count = static_cast<std::int64_t>(digits.size());
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    if (!read_decimal_run(t, pos, digits)) return std::nullopt;
  }
  // One side of the point may be empty, as in "5." or ".5", but not both.
  if (digits.empty()) return std::nullopt;
  const std::int64_t frac_count = static_cast<std::int64_t>(digits.size()) - int_count;
  std::int64_t exponent = 0;
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    bool eneg = false;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) eneg = t[pos++] == '-';
    std::string ed;
    if (!read_decimal_run(t, pos, ed) || ed.empty()) return std::nullopt;
    for (char c : ed) {
      exponent = exponent * 10 + (c - '0');
      // Tested after each digit, so the exponent stays far from the 64-bit limit however many
      // digits follow, and the sums below cannot overflow.
      if (exponent >= (std::int64_t{1} << 30)) return std::nullopt;
    }
    if (eneg) exponent = -exponent;
  }
  if (pos != t.size()) return std::nullopt;
  // The display scale is the number of fraction digits left once the exponent has moved the point.
  // "1.25e1" has 2 - 1 = 1 and becomes 12.5 at scale 1; "12e3" has -3, which is raised to 0, and
  // becomes 12000.
  const std::int64_t excess = frac_count - exponent;
  if (excess > kMaxScale) return std::nullopt;
  const auto scale = static_cast<std::int32_t>(std::max<std::int64_t>(excess, 0));
  return make(negative, std::move(digits), int_count + exponent, scale);
}

std::optional<Decimal> Decimal::from_digit_values(bool negative, std::string digits, std::int32_t scale) {
  if (digits.empty()) digits.assign(1, '0');
  const auto n = static_cast<std::int64_t>(digits.size());
  // "125" at scale 2 gets point 3 - 2 = 1, which is 1.25. A coefficient shorter than its scale
  // gives a negative point, meaning zeros right after the decimal point.
  return make(negative, std::move(digits), n - scale, scale);
}

std::string Decimal::render(std::int64_t s) const {
  if (is_zero()) {
    if (s <= 0) return "0";
    return "0." + std::string(static_cast<std::size_t>(s), '0');
  }
  std::string out;
  if (negative) out.push_back('-');
  const auto n = static_cast<std::int64_t>(digits.size());
  if (point < 1) {
    out.push_back('0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(std::min(point, n)));
    // Digits the number does not store are zeros: "12" with point 5 prints as 12000.
    if (point > n) out.append(static_cast<std::size_t>(point - n), '0');
  }
  if (s > 0) {
    out.push_back('.');
    // The index starts at point and may be negative, where zeros are written. Digits "5" with
    // point -1 at scale 2 print '0' for index -1 and '5' for index 0, giving "0.05".
    for (std::int64_t i = point; i < point + s; ++i)
      out.push_back(i >= 0 && i < n ? digits[static_cast<std::size_t>(i)] : '0');
  }
  return out;
}

// Changes the digits and the point but leaves the `scale` field alone, so callers render with an
// explicit scale or set the field themselves.
void Decimal::round_to_scale(std::int64_t s) {
  if (is_zero()) {
    negative = false;
    return;
  }
  // The number of stored digits that survive. 12.345 at scale 2 keeps 2 + 2 = 4 digits, and the
  // fifth, a 5, rounds "1234" up to "1235".
  const std::int64_t keep = point + s;
  if (keep >= static_cast<std::int64_t>(digits.size())) return;
  // The first digit stands at least one place below the rounding digit, so the value is under half
  // a unit and becomes zero. With keep equal to 0 the first digit still decides: 0.6 at scale 0
  // rounds to 1.
  if (keep < 0) {
    digits.assign(1, '0');
    point = 0;
    negative = false;
    return;
  }
  const bool up = digits[static_cast<std::size_t>(keep)] >= '5';
  digits.resize(static_cast<std::size_t>(keep));
  if (up) {
    std::size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    // The carry ran through all the kept digits, so the number gains an integer place: 9.99 at
    // scale 1 turns "99" into "100" and point from 1 to 2, which is 10.0.
    if (i == 0) {
      digits.insert(digits.begin(), '1');
      ++point;
    } else {
      ++digits[i - 1];
    }
  }
  // Rounding down with nothing kept leaves an empty string, which is brought back to the canonical
  // zero here.
  if (digits.find_first_not_of('0') == std::string::npos) {
    digits.assign(1, '0');
    point = 0;
    negative = false;
  }
}

std::optional<std::string> Decimal::to_digit_values_at_scale(std::int64_t s) const {
  if (is_zero()) return std::string("0");
  const std::int64_t len = point + s;
  const auto n = static_cast<std::int64_t>(digits.size());
  const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(len, 0));
  // Digits past the wanted scale may be dropped only if they are zeros. 1.25 at scale 3 gives
  // "1250", while at scale 1 the 5 would be lost and the result is nullopt.
  if (len < n && digits.find_first_not_of('0', kept) != std::string::npos) return std::nullopt;
  if (len <= 0) return std::string("0");
  std::string out = digits.substr(0, static_cast<std::size_t>(std::min(len, n)));
  if (len > n) out.append(static_cast<std::size_t>(len - n), '0');
  return out;
}

std::string Decimal::integer_part_digit_values() const {
  if (is_zero() || point < 1) return "0";
  const auto n = static_cast<std::int64_t>(digits.size());
  std::string out = digits.substr(0, static_cast<std::size_t>(std::min(point, n)));
  if (point > n) out.append(static_cast<std::size_t>(point - n), '0');
  return out;
}

std::string canonical_number_text(std::string_view text) {
  auto d = Decimal::parse(text);
  return d ? d->render() : std::string(text);
}

// Subtraction is addition with the right sign flipped. Equal signs add the magnitudes; otherwise
// the smaller is taken from the larger and the larger one's sign is kept. For 1.5 - 2.25 the scale
// is 2, "225" - "150" gives "075", and the result is -0.75.
NumericResult decimal_add_text(std::string_view left, std::string_view right, bool subtract) {
  auto p = parse_pair(left, right);
  if (!p) return std::unexpected(p.error());
  auto& [a, b] = *p;
  if (subtract && !b.is_zero()) b.negative = !b.negative;
  const std::int64_t s = std::max(a.scale, b.scale);
  auto ca = a.to_digit_values_at_scale(s), cb = b.to_digit_values_at_scale(s);
  if (!ca || !cb) return std::unexpected(NumericError::Overflow);
  if (a.negative == b.negative) return finish(a.negative, add_magnitudes(*ca, *cb), s);
  const int c = compare_magnitudes(*ca, *cb);
  // Equal magnitudes give an unsigned zero that still shows the common scale: 1.50 - 1.5 is
  // "0.00".
  if (c == 0) return finish(false, "0", s);
  if (c > 0) return finish(a.negative, sub_magnitudes(*ca, *cb), s);
  return finish(b.negative, sub_magnitudes(*cb, *ca), s);
}

NumericResult decimal_mul_text(std::string_view left, std::string_view right) {
  auto p = parse_pair(left, right);
  if (!p) return std::unexpected(p.error());
  auto& [a, b] = *p;
  // The exact product has the sum of both scales: 1.5 x 0.25 is 15 x 25 = 375 at scale 3, or
  // 0.375. The sum is taken in 64 bits, and a product with more fraction digits than kMaxScale is
  // rounded to that limit further down.
  const std::int64_t s = std::int64_t{a.scale} + b.scale;
  auto ca = a.to_digit_values_at_scale(a.scale), cb = b.to_digit_values_at_scale(b.scale);
  if (!ca || !cb) return std::unexpected(NumericError::Overflow);
  Big x(*ca), y(*cb), z;
  mpz_mul(z.v, x.v, y.v);
  if (s < kMaxScale + 1) return finish(a.negative != b.negative, z.str(), s);
  const std::string prod = z.str();
  auto d = Decimal::make(a.negative != b.negative, prod, static_cast<std::int64_t>(prod.size()) - s, kMaxScale);
  if (!d) return std::unexpected(NumericError::Overflow);
  d->round_to_scale(kMaxScale);
  d->scale = kMaxScale;
  return d->render();
}

namespace {
// Base-10000 weight and first group of a decimal, for the division scale.
void weight_and_group(const Decimal& d, std::int64_t& w, std::int64_t& g) {
  // Zero has no leading digit to take a group from, so it gets weight and group 0.
  if (d.is_zero()) {
    w = 0;
    g = 0;
    return;
  }
  const std::int64_t e = d.point - 1;
  // This is e / 4 rounded down; C++ division rounds toward zero, so negative values need the
  // second form. For 0.05, e is -2, w is -1 and m is 2, and the group reads 5, 0, 0 as 500, that
  // is 500 / 10000.
  w = e >= 0 ? e / 4 : -((-e + 3) / 4);
  const std::int64_t m = e - 4 * w;  // 0..3
  g = 0;
  for (std::int64_t i = 0; i <= m; ++i) {
    g = g * 10 + (i < static_cast<std::int64_t>(d.digits.size()) ? d.digits[static_cast<std::size_t>(i)] - '0' : 0);
  }
}
}  // namespace

NumericResult decimal_div_text(std::string_view left, std::string_view right) {
  auto p = parse_pair(left, right);
  if (!p) return std::unexpected(p.error());
  auto& [a, b] = *p;
  if (b.is_zero()) return std::unexpected(NumericError::DivisionByZero);
  std::int64_t w1, g1, w2, g2;
  weight_and_group(a, w1, g1);
  weight_and_group(b, w2, g2);
  // Smaller quotients get more fraction digits, so that about 16 significant digits remain. For 1
  // / 3 both weights are 0 and group 3 >= 1 adds one more group, giving 16 + 4 = 20 digits. The
  // result also shows at least the scale of either operand, up to kMaxScale.
  std::int64_t rscale = 16 + 4 * (w2 - w1 + (g2 >= g1 ? 1 : 0));
  rscale = std::max<std::int64_t>({rscale, a.scale, b.scale, 0});
  rscale = std::min<std::int64_t>(rscale, kMaxScale);
  auto ca = a.to_digit_values_at_scale(a.scale), cb = b.to_digit_values_at_scale(b.scale);
  if (!ca || !cb) return std::unexpected(NumericError::Overflow);
  // Appending k zeros to the dividend makes the integer quotient come out at rscale. For 1 / 3 it
  // divides 1 followed by 20 zeros by 3.
  const std::int64_t k = rscale + b.scale - a.scale;
  if (k >= 0) ca->append(static_cast<std::size_t>(k), '0');
  else cb->append(static_cast<std::size_t>(-k), '0');
  Big x(*ca), y(*cb), q, r;
  mpz_tdiv_qr(q.v, r.v, x.v, y.v);
  // Twice the remainder reaching the divisor means the dropped part is at least a half. As the
  // operands are magnitudes, this rounds away from zero: 2 / 3 ends in 7.
  mpz_mul_2exp(r.v, r.v, 1);
  if (mpz_cmp(r.v, y.v) >= 0) mpz_add_ui(q.v, q.v, 1);
  return finish(a.negative != b.negative, q.str(), rscale);
}

// At a common scale the remainder of the coefficients is the remainder of the values: 5.5 % 2 is
// 55 % 20 = 15, or 1.5. The result takes the sign of the dividend, so -7 % 3 is -1. Zero is
// refused first because GMP aborts on a zero divisor.
NumericResult decimal_mod_text(std::string_view left, std::string_view right) {
  auto p = parse_pair(left, right);
  if (!p) return std::unexpected(p.error());
  auto& [a, b] = *p;
  if (b.is_zero()) return std::unexpected(NumericError::DivisionByZero);
  const std::int64_t s = std::max(a.scale, b.scale);
  auto ca = a.to_digit_values_at_scale(s), cb = b.to_digit_values_at_scale(s);
  if (!ca || !cb) return std::unexpected(NumericError::Overflow);
  Big x(*ca), y(*cb), r;
  mpz_tdiv_r(r.v, x.v, y.v);
  return finish(a.negative, r.str(), s);
}

NumericResult decimal_negate_text(std::string_view text) {
  auto d = Decimal::parse(text);
  if (!d) return std::unexpected(NumericError::InvalidNumber);
  // Zero is left unsigned, so negating "0" does not print "-0".
  if (!d->is_zero()) d->negative = !d->negative;
  return d->render();
}

NumericResult decimal_abs_text(std::string_view text) {
  auto d = Decimal::parse(text);
  if (!d) return std::unexpected(NumericError::InvalidNumber);
  d->negative = false;
  return d->render();
}

NumericResult decimal_ceil_floor_text(std::string_view text, bool ceiling) {
  auto d = Decimal::parse(text);
  if (!d) return std::unexpected(NumericError::InvalidNumber);
  std::string ip = d->integer_part_digit_values();
  const std::int64_t from = std::max<std::int64_t>(d->point, 0);
  const bool has_fraction = !d->is_zero() && from < static_cast<std::int64_t>(d->digits.size()) &&
                            d->digits.find_first_not_of('0', static_cast<std::size_t>(from)) != std::string::npos;
  // The truncated integer part grows by one only when rounding goes away from zero, which is
  // ceiling for positive and floor for negative values: floor of -1.5 gives -2, its ceiling -1.
  // The ceiling of -0.5 is a zero, whose sign make removes.
  if (has_fraction && ceiling != d->negative) ip = add_magnitudes(ip, "1");
  auto r = Decimal::from_digit_values(d->negative, std::move(ip), 0);
  if (!r) return std::unexpected(NumericError::Overflow);
  return r->render();
}

// Compares without bringing the operands to one scale. The first stored digit of a nonzero number
// is not zero, so a larger point means a larger magnitude; at equal points the digits are compared
// with missing ones read as 0, which makes 1.5 equal to 1.50.
std::expected<std::strong_ordering, NumericError> compare_decimal_texts(std::string_view left, std::string_view right) {
  auto p = parse_pair(left, right);
  if (!p) return std::unexpected(p.error());
  const auto& [a, b] = *p;
  const bool za = a.is_zero(), zb = b.is_zero();
  if (za && zb) return std::strong_ordering::equal;
  const bool na = !za && a.negative, nb = !zb && b.negative;
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  std::strong_ordering mag = std::strong_ordering::equal;
  if (za || zb) {
    mag = za ? std::strong_ordering::less : std::strong_ordering::greater;
  } else if (a.point != b.point) {
    mag = a.point <=> b.point;
  } else {
    const std::size_t n = std::max(a.digits.size(), b.digits.size());
    for (std::size_t i = 0; i < n && mag == 0; ++i) {
      const char x = i < a.digits.size() ? a.digits[i] : '0';
      const char y = i < b.digits.size() ? b.digits[i] : '0';
      mag = x <=> y;
    }
  }
  // Between two negative numbers the larger magnitude is the smaller value; comparing 0 with the
  // ordering reverses it.
  if (na) return 0 <=> mag;
  return mag;
}

std::optional<std::string> decimal_with_precision(std::string_view text, std::int64_t precision, std::int64_t scale) {
  if (precision < 1 || precision > 1000 || scale < -1000 || scale > 1000) return std::nullopt;
  auto d = Decimal::parse(text);
  if (!d) return std::nullopt;
  // Rounding comes before the range test because a carry can add an integer digit: 99.995 at
  // precision 4 and scale 2 becomes 100.00, whose 3 integer digits exceed 4 - 2, so the result is
  // nullopt.
  d->round_to_scale(scale);
  if (!d->is_zero() && d->point > precision - scale) return std::nullopt;
  return d->render(scale);
}

std::optional<std::int64_t> decimal_text_to_i64(std::string_view text) {
  auto d = Decimal::parse(text);
  if (!d) return std::nullopt;
  d->round_to_scale(0);
  // Keeps a text such as "1e100000" from being written out in full; the exact 64-bit range is then
  // tested by parse_i64_text. Fractions were rounded before, so "2.5" gives 3.
  if (d->point > 20) return std::nullopt;
  return parse_i64_text(d->render(0));
}

}  // namespace quorvel::jsonpath
