#pragma once
// Path numbers: exact decimals held as text and computed in decimal (never in
// floating point), plus the integer and double text readers beside them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jsonpath/error.h"

namespace quorvel::jsonpath {

inline constexpr std::int64_t kMaxIntegerDigits = 131072;
inline constexpr std::int32_t kMaxScale = 16383;

// Digit values of a run of radix 2, 8, 10 or 16 as ASCII digits ('0'-'9',
// then 'a'-'f'); a single '_' may precede any digit. nullopt on failure.
std::optional<std::string> parse_radix_digits(std::string_view text, int radix);

struct IntegerText {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
};
// Integer text with whitespace, sign, 0x/0o/0b prefixes and underscores,
// under the given bounds of magnitude.
std::optional<IntegerText> parse_integer_text(std::string_view text, std::uint64_t positive_bound,
                                              std::uint64_t negative_bound);
// The value within the signed 32- or 64-bit range, or nullopt.
std::optional<std::int64_t> parse_i32_text(std::string_view text);
std::optional<std::int64_t> parse_i64_text(std::string_view text);

// A finite double from decimal or hexadecimal floating text; nullopt for
// infinities, NaN, overflow and underflow to zero.
std::optional<double> parse_double_text(std::string_view text);

// value = 0.d1d2...dn x 10^point; `scale` is the display scale.
struct Decimal {
  std::string digits = "0";
  std::int64_t point = 0;
  std::int32_t scale = 0;
  bool negative = false;

  // Strips leading zeros, makes the canonical zero; nullopt when the integer
  // part has more than 131072 digits.
  static std::optional<Decimal> make(bool negative, std::string digits, std::int64_t point, std::int32_t scale);
  static std::optional<Decimal> parse(std::string_view text);
  // The coefficient `digits` (ASCII) read as an integer at `scale`.
  static std::optional<Decimal> from_digit_values(bool negative, std::string digits, std::int32_t scale);

  bool is_zero() const noexcept { return digits.find_first_not_of('0') == std::string::npos; }
  // Plain positional text with max(scale, 0) fraction digits; never rounds.
  std::string render(std::int64_t scale) const;
  std::string render() const { return render(scale); }
  // Half away from zero; negative scales round to tens, hundreds, ...
  void round_to_scale(std::int64_t scale);
  // value x 10^scale as ASCII digits; nullopt when fraction digits would be lost.
  std::optional<std::string> to_digit_values_at_scale(std::int64_t scale) const;
  // The integer part, truncated toward zero.
  std::string integer_part_digit_values() const;
};

// Text parsed and rendered at its own scale; unchanged when it does not parse.
std::string canonical_number_text(std::string_view text);

using NumericResult = std::expected<std::string, NumericError>;
NumericResult decimal_add_text(std::string_view left, std::string_view right, bool subtract);
NumericResult decimal_mul_text(std::string_view left, std::string_view right);
NumericResult decimal_div_text(std::string_view left, std::string_view right);
NumericResult decimal_mod_text(std::string_view left, std::string_view right);
NumericResult decimal_negate_text(std::string_view text);
NumericResult decimal_abs_text(std::string_view text);
NumericResult decimal_ceil_floor_text(std::string_view text, bool ceiling);
std::expected<std::strong_ordering, NumericError> compare_decimal_texts(std::string_view left, std::string_view right);
std::optional<std::string> decimal_with_precision(std::string_view text, std::int64_t precision, std::int64_t scale);
std::optional<std::int64_t> decimal_text_to_i64(std::string_view text);

}  // namespace quorvel::jsonpath
